sorvane_add_test(protocol_tests
  SOURCES protocol/decode_test.cpp protocol/write_test.cpp protocol/stamp_test.cpp
    protocol/reply_pieces_test.cpp
  LIBS sorvane_protocol
  LABELS protocol)
