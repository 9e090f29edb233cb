# The real program under its own Xvfb with trayer as tray host.
if(TARGET sorvane-agent)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  # Drags an address onto the window from another program, for the drop tests.
  add_executable(sorvane-drag-source gui/drag_source.cpp)
  target_link_libraries(sorvane-drag-source PRIVATE Qt6::Widgets)

  foreach(scenario WindowAndTray CloseKeepsServing OnlyItsOwnPage PortTakenAndQuietLog QuitDuringRun)
    add_test(NAME gui.${scenario}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/gui_test.py $<TARGET_FILE:sorvane-agent> ${scenario})
    # Without a network namespace of their own they share port 9347.
    set_tests_properties(gui.${scenario} PROPERTIES LABELS gui TIMEOUT 180 RESOURCE_LOCK port_9347
      ENVIRONMENT SORVANE_DRAG_SOURCE=$<TARGET_FILE:sorvane-drag-source>)
  endforeach()
endif()
