sorvane_add_test(discovery_tests
  SOURCES discovery/discovery_test.cpp discovery/library_files_test.cpp
  LIBS sorvane_simulator
  LABELS discovery)

sorvane_add_test(detection_tests
  SOURCES discovery/detection_test.cpp
  LIBS sorvane_app
  LABELS discovery)
