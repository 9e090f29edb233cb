sorvane_add_test(protocol_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_test.cpp ${CMAKE_CURRENT_LIST_DIR}/write_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stamp_test.cpp ${CMAKE_CURRENT_LIST_DIR}/reply_pieces_test.cpp
  LIBS sorvane_protocol
  LABELS protocol)
