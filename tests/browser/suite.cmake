# Browser tests of the controller page: Playwright (npm playwright-core,
# installed by run.sh) driving Debian's Chromium as a phone, against the
# built companion. One browser at a time: they are heavy on a small machine.
add_test(NAME browser_controller
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run.sh ${PROJECT_BINARY_DIR} controller.test.mjs)
set_tests_properties(browser_controller PROPERTIES
  LABELS browser TIMEOUT 300 RESOURCE_LOCK chromium)

# The page's pure logic (attitude, pairing keys, switch layout) under node:test.
add_test(NAME browser_controller_logic
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run.sh ${PROJECT_BINARY_DIR} --test logic.test.mjs)
set_tests_properties(browser_controller_logic PROPERTIES LABELS browser TIMEOUT 120)

# The control panel page against the real companion: render, QR, live sticks
# under a flying Python client, pairing window, settings problems, and a
# phone-emulated controller page from the panel's demo link followed through
# /api/sticks.
add_test(NAME browser_panel
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run.sh ${PROJECT_BINARY_DIR} panel.test.mjs)
set_tests_properties(browser_panel PROPERTIES
  LABELS browser TIMEOUT 300 RESOURCE_LOCK chromium)

# The same page checks against the stand-alone demo driver (PANEL_COMMAND),
# so the driver people try the page with keeps working.
if(TARGET ostrel_panel)
  add_test(NAME browser_panel_demo
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/run.sh ${PROJECT_BINARY_DIR} panel.test.mjs)
  set_tests_properties(browser_panel_demo PROPERTIES
    LABELS browser TIMEOUT 300 RESOURCE_LOCK chromium
    ENVIRONMENT "PANEL_COMMAND=[\"$<TARGET_FILE:panel_demo>\",\"--assets\",\"${PROJECT_SOURCE_DIR}/web/panel\"]")
endif()
