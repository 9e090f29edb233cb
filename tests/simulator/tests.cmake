add_library(sorvane_raw_writer STATIC ${CMAKE_CURRENT_LIST_DIR}/raw_writer.cpp)
target_include_directories(sorvane_raw_writer PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(sorvane_raw_writer PUBLIC fmt::fmt)

sorvane_add_test(raw_reader_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ltspice_raw_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ngspice_raw_test.cpp
  LIBS sorvane_simulator sorvane_raw_writer Boost::json
  LABELS simulator)

# Runs the installed ngspice.
sorvane_add_test(ngspice_raw_real_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ngspice_raw_real_test.cpp
  LIBS sorvane_simulator
  LABELS simulator ngspice)

# A stand-in simulator that tries writes, programs, sockets and signals.
add_executable(child_probe ${CMAKE_CURRENT_LIST_DIR}/child_probe.cpp)

# Runs the installed ngspice confined.
sorvane_add_test(confinement_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/confinement_test.cpp
  LIBS sorvane_simulator
  LABELS simulator ngspice)
add_dependencies(confinement_tests child_probe)
target_compile_definitions(confinement_tests PRIVATE CHILD_PROBE="$<TARGET_FILE:child_probe>")
