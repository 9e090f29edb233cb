# The program's own parts: the detection task and the status command without
# Qt, the shell in-process on Qt's offscreen platform, the status page in
# headless Chromium, and the real program under its own Xvfb with trayer as
# tray host.
set(here ${CMAKE_CURRENT_LIST_DIR})

sorvane_add_test(detection_tests
  SOURCES ${here}/detection_test.cpp
  LIBS sorvane_app
  LABELS discovery)

sorvane_add_test(status_command_tests
  SOURCES ${here}/status_command_test.cpp
  LIBS sorvane_app Boost::json)

# The status page on its own (Debian's chromium package).
add_test(NAME status_page_browser
  COMMAND /usr/bin/python3 ${here}/status_page_test.py ${PROJECT_SOURCE_DIR}/ui/index.html)
set_tests_properties(status_page_browser PROPERTIES LABELS browser TIMEOUT 180)

if(TARGET sorvane_program)
  sorvane_add_test(shell_tests SOURCES ${here}/shell_test.cpp LIBS sorvane_program LABELS shell)
endif()

if(TARGET sorvane-agent)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  # Drags an address onto the window from another program, for the drop tests.
  add_executable(sorvane-drag-source ${here}/drag_source.cpp)
  target_link_libraries(sorvane-drag-source PRIVATE Qt6::Widgets)

  foreach(scenario WindowAndTray CloseKeepsServing OnlyItsOwnPage PortTakenAndQuietLog QuitDuringRun
          SignalsDuringRun)
    add_test(NAME gui.${scenario}
      COMMAND /usr/bin/python3 ${here}/gui_test.py $<TARGET_FILE:sorvane-agent> ${scenario})
    # Without a network namespace of their own they share port 9347.
    set_tests_properties(gui.${scenario} PROPERTIES LABELS gui TIMEOUT 180 RESOURCE_LOCK port_9347
      ENVIRONMENT SORVANE_DRAG_SOURCE=$<TARGET_FILE:sorvane-drag-source>)
  endforeach()

  # The live status page, and a screenshot to look at (build/status-window.png).
  # The agent's port is fixed, so these never run beside another test that
  # starts the program.
  add_test(NAME status_window_gui
    COMMAND /usr/bin/python3 ${here}/status_window_test.py $<TARGET_FILE:sorvane-agent>)
  add_test(NAME status_window_screenshot
    COMMAND /usr/bin/python3 ${here}/screenshot_status_window.py $<TARGET_FILE:sorvane-agent>
            ${PROJECT_BINARY_DIR}/status-window.png)
  set_tests_properties(status_window_gui status_window_screenshot PROPERTIES
    LABELS gui TIMEOUT 300 RESOURCE_LOCK port_9347)
endif()
