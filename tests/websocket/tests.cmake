# The WebSocket server through in-process clients, an independent Python
# client and a real browser.

sorvane_add_test(websocket_tests
  SOURCES websocket/server_test.cpp
  LIBS sorvane_websocket Boost::json
  LABELS websocket ngspice)
add_dependencies(websocket_tests fake_ltspice)
target_compile_definitions(websocket_tests PRIVATE FAKE_LTSPICE="$<TARGET_FILE:fake_ltspice>")
