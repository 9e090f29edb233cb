sorvane_add_test(core_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logging_test.cpp ${CMAKE_CURRENT_LIST_DIR}/app_state_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp
  LIBS sorvane_core)
