# Engine runs against the simulators' own runs, and the cost of confinement.
sorvane_add_bench(bench_runs SOURCES ${CMAKE_CURRENT_LIST_DIR}/runs_bench.cpp LIBS sorvane_simulator)
add_dependencies(bench_runs fake_ltspice)
target_compile_definitions(bench_runs PRIVATE FAKE_LTSPICE="$<TARGET_FILE:fake_ltspice>")

sorvane_add_bench(bench_process SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_bench.cpp LIBS sorvane_simulator)
