sorvane_add_bench(bench_websocket SOURCES websocket_bench.cpp LIBS Boost::headers Boost::json Threads::Threads)
add_dependencies(bench_websocket sorvane-headless)
target_compile_definitions(bench_websocket PRIVATE SORVANE_HEADLESS="$<TARGET_FILE:sorvane-headless>")
