find_package(nlohmann_json REQUIRED)
sorvane_add_bench(bench_protocol SOURCES protocol_bench.cpp
  LIBS sorvane_protocol nlohmann_json::nlohmann_json Boost::json)
