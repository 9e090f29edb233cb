# The simulation engine: finding the simulators and their libraries, the child
# process, netlist rewriting, the runs themselves against Debian's ngspice and
# the LTspice stand-in, and the raw readers.
set(here ${CMAKE_CURRENT_LIST_DIR})

sorvane_add_test(process_tests
  SOURCES ${here}/child/process_test.cpp
  LIBS sorvane_simulator)

sorvane_add_test(discovery_tests
  SOURCES ${here}/discovery/simulators_test.cpp ${here}/discovery/library_files_test.cpp
  LIBS sorvane_simulator
  LABELS discovery)

# An LTspice of our own: runs ngspice and writes LTspice's raw layout.
add_executable(fake_ltspice ${here}/ltspice/fake_ltspice.cpp)

sorvane_add_test(run_text_tests
  SOURCES ${here}/ngspice/text_test.cpp ${here}/ngspice/includes_test.cpp ${here}/ngspice/output_test.cpp
    ${here}/ngspice/data_files_test.cpp ${here}/ltspice/netlist_test.cpp ${here}/files_test.cpp
    ${here}/child/ngspice_reads_test.cpp
  LIBS sorvane_simulator)

sorvane_add_test(run_tests
  SOURCES ${here}/runs_test.cpp ${here}/ltspice/library_lines_test.cpp
  LIBS sorvane_simulator
  LABELS ngspice)
add_dependencies(run_tests fake_ltspice)
target_compile_definitions(run_tests PRIVATE FAKE_LTSPICE="$<TARGET_FILE:fake_ltspice>")

add_library(sorvane_raw_writer STATIC ${here}/raw/raw_writer.cpp)
target_include_directories(sorvane_raw_writer PUBLIC ${here}/raw)
target_link_libraries(sorvane_raw_writer PUBLIC fmt::fmt)

sorvane_add_test(raw_reader_tests
  SOURCES ${here}/raw/ltspice_test.cpp ${here}/raw/ngspice_test.cpp
  LIBS sorvane_simulator sorvane_raw_writer Boost::json
  LABELS simulator)

# Runs the installed ngspice.
sorvane_add_test(ngspice_raw_real_tests
  SOURCES ${here}/raw/ngspice_real_test.cpp
  LIBS sorvane_simulator
  LABELS simulator ngspice)

# A stand-in simulator that tries writes, programs, sockets, signals and
# process groups; and the same tries as native code loaded into ngspice.
add_executable(child_probe ${here}/child/child_probe.cpp)
# It stands in for an outside program, which may read none of what a
# sanitizer runtime reads at exit (/proc/self/maps) once confined.
target_compile_options(child_probe PRIVATE -fno-sanitize=all)
target_link_options(child_probe PRIVATE -fno-sanitize=all)
add_library(native_probe MODULE ${here}/child/native_probe.cpp)
set_target_properties(native_probe PROPERTIES PREFIX "")
# Loaded by Debian's ngspice, which has no sanitizer runtime.
target_compile_options(native_probe PRIVATE -fno-sanitize=all)
target_link_options(native_probe PRIVATE -fno-sanitize=all)

# Runs the installed ngspice confined.
sorvane_add_test(confinement_tests
  SOURCES ${here}/child/confinement_test.cpp
  LIBS sorvane_simulator
  LABELS simulator ngspice)
add_dependencies(confinement_tests child_probe native_probe)
target_compile_definitions(confinement_tests PRIVATE CHILD_PROBE="$<TARGET_FILE:child_probe>"
  NATIVE_PROBE="$<TARGET_FILE:native_probe>")
