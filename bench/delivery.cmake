sorvane_add_bench(bench_delivery SOURCES ${CMAKE_CURRENT_LIST_DIR}/delivery_bench.cpp
  LIBS Boost::headers Boost::json Threads::Threads)
add_dependencies(bench_delivery sorvane-headless)
target_compile_definitions(bench_delivery PRIVATE SORVANE_HEADLESS="$<TARGET_FILE:sorvane-headless>")

sorvane_add_bench(bench_run_overhead SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_overhead_bench.cpp
  LIBS sorvane_simulator sorvane_protocol)
