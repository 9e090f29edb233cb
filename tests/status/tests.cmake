sorvane_add_test(status_command_tests
  SOURCES status/status_command_test.cpp
  LIBS sorvane_app Boost::json)

# The status page on its own in headless Chromium (Debian's chromium package).
add_test(NAME status_page_browser
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/status_page_test.py ${PROJECT_SOURCE_DIR}/ui/index.html)
set_tests_properties(status_page_browser PROPERTIES LABELS browser TIMEOUT 180)

# The real program under Xvfb: the live status page, and a screenshot to look
# at (build/status-window.png). The agent's port is fixed, so these never run
# beside another test that starts the program.
if(TARGET sorvane-agent)
  add_test(NAME status_window_gui
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/status_window_test.py $<TARGET_FILE:sorvane-agent>)
  add_test(NAME status_window_screenshot
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/screenshot_status_window.py $<TARGET_FILE:sorvane-agent>
            ${PROJECT_BINARY_DIR}/status-window.png)
  set_tests_properties(status_window_gui status_window_screenshot PROPERTIES
    LABELS gui TIMEOUT 300 RESOURCE_LOCK port_9347)
endif()
