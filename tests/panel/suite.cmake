# PANEL_COMMAND (a JSON array) points the browser test at another program;
# by default it runs panel_demo against web/panel.
# The control panel on its own, with made-up collaborators: for the browser
# test of the page (and for trying it by hand).
if(TARGET ostrel_panel)
  add_executable(panel_demo ${CMAKE_CURRENT_LIST_DIR}/panel_demo.cpp)
  target_link_libraries(panel_demo PRIVATE ostrel_panel)
  target_compile_definitions(panel_demo PRIVATE OSTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_test(NAME browser_panel
    COMMAND ${PROJECT_SOURCE_DIR}/tests/browser/run.sh ${PROJECT_BINARY_DIR} panel.test.mjs)
  set_tests_properties(browser_panel PROPERTIES LABELS browser TIMEOUT 300 RESOURCE_LOCK chromium)
endif()
