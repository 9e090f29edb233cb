# The simulation runs: netlist rewriting and output reading (pure), then the
# runs themselves against Debian's ngspice and the LTspice stand-in.

add_executable(fake_ltspice ${CMAKE_CURRENT_LIST_DIR}/fake_ltspice.cpp)

sorvane_add_test(run_text_tests
  SOURCES runs/ngspice_text_test.cpp runs/ltspice_netlist_test.cpp runs/ngspice_includes_test.cpp
  LIBS sorvane_simulator)

sorvane_add_test(run_tests
  SOURCES runs/runs_test.cpp runs/library_lines_test.cpp
  LIBS sorvane_simulator
  LABELS ngspice)
add_dependencies(run_tests fake_ltspice)
target_compile_definitions(run_tests PRIVATE FAKE_LTSPICE="$<TARGET_FILE:fake_ltspice>")
