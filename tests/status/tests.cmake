sorvane_add_test(status_command_tests
  SOURCES status/status_command_test.cpp
  LIBS sorvane_app Boost::json)
