sorvane_add_bench(bench_raw SOURCES ${CMAKE_CURRENT_LIST_DIR}/raw_bench.cpp LIBS sorvane_simulator)
