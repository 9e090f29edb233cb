# A big netlist through the real agent: its peak memory and the time from the
# message to the simulator's start.
add_executable(bench_started_stub ${CMAKE_CURRENT_LIST_DIR}/started_stub.cpp)
sorvane_add_bench(bench_big_netlist SOURCES ${CMAKE_CURRENT_LIST_DIR}/big_netlist_bench.cpp
  LIBS Boost::headers Boost::json Threads::Threads)
add_dependencies(bench_big_netlist sorvane-headless bench_started_stub)
target_compile_definitions(bench_big_netlist PRIVATE SORVANE_HEADLESS="$<TARGET_FILE:sorvane-headless>"
  STARTED_STUB="$<TARGET_FILE:bench_started_stub>")
