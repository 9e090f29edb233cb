sorvane_add_test(status_command_tests
  SOURCES status/status_command_test.cpp
  LIBS sorvane_app Boost::json)

# The status page on its own in headless Chromium (Debian's chromium package).
add_test(NAME status_page_browser
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/status_page_test.py ${PROJECT_SOURCE_DIR}/ui/index.html)
set_tests_properties(status_page_browser PROPERTIES LABELS browser TIMEOUT 180)
