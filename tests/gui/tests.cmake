# The real program under its own Xvfb with trayer as tray host.
if(TARGET sorvane-agent)
  foreach(scenario WindowAndTray CloseKeepsServing PortTakenAndQuietLog QuitDuringRun)
    add_test(NAME gui.${scenario}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/gui_test.py $<TARGET_FILE:sorvane-agent> ${scenario})
    # Without a network namespace of their own they share port 9347.
    set_tests_properties(gui.${scenario} PROPERTIES LABELS gui TIMEOUT 180 RESOURCE_LOCK port_9347)
  endforeach()
endif()
