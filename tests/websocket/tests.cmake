# The WebSocket server through in-process clients, an independent Python
# client and a real browser.

sorvane_add_test(websocket_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp ${CMAKE_CURRENT_LIST_DIR}/dispatcher_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cancel_race_test.cpp
  LIBS sorvane_websocket Boost::json
  LABELS websocket ngspice)
add_dependencies(websocket_tests fake_ltspice child_probe)
target_compile_definitions(websocket_tests PRIVATE FAKE_LTSPICE="$<TARGET_FILE:fake_ltspice>"
  CHILD_PROBE="$<TARGET_FILE:child_probe>")

# The agent without the desktop shell, for the script-driven tests.
add_executable(sorvane-headless ${CMAKE_CURRENT_LIST_DIR}/headless_main.cpp)
target_link_libraries(sorvane-headless PRIVATE sorvane_app sorvane_websocket)

add_test(NAME websocket_python_client
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/python_client_test.py $<TARGET_FILE:sorvane-headless>)
set_tests_properties(websocket_python_client PROPERTIES LABELS "websocket;ngspice;slow" TIMEOUT 180)

# The agent ended by SIGINT, SIGTERM, SIGHUP and SIGKILL during a long run.
add_test(NAME agent_exit_signals
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/exit_signals_test.py $<TARGET_FILE:sorvane-headless>)
set_tests_properties(agent_exit_signals PROPERTIES LABELS "websocket;ngspice;slow" TIMEOUT 180)

# Hostile local load: the agent keeps serving.
# Not under the sanitizers: their runtime needs descriptors of its own to
# check pointers (it reports false faults once none are left), and their
# memory would hide what the busy flood measures.
set(hostile_scenarios stalled_upgrades)
if(NOT SORVANE_SANITIZE)
  list(APPEND hostile_scenarios descriptor_flood busy_flood)
endif()
foreach(scenario ${hostile_scenarios})
  add_test(NAME websocket_hostile_${scenario}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/hostile_load_test.py $<TARGET_FILE:sorvane-headless> ${scenario})
  set_tests_properties(websocket_hostile_${scenario} PROPERTIES LABELS "websocket;slow" TIMEOUT 180)
endforeach()

# The page and the agent use the fixed ports 3000 and 9347.
add_test(NAME websocket_browser
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/browser_test.py $<TARGET_FILE:sorvane-headless>)
set_tests_properties(websocket_browser PROPERTIES LABELS "websocket;ngspice;browser;slow" TIMEOUT 240
  RESOURCE_LOCK "port_9347;port_3000")

# The streamed reply writer against a client that reads the frames themselves.
sorvane_add_test(stream_writer_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_writer_test.cpp
  LIBS sorvane_websocket Boost::json
  LABELS websocket ngspice)
