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
