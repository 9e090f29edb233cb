# The shell layer and the program's parts around it, in-process on Qt's
# offscreen platform.
if(TARGET sorvane_program)
  sorvane_add_test(shell_tests SOURCES shell/shell_test.cpp LIBS sorvane_program LABELS shell)
endif()
