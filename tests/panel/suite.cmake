# The control panel on its own, with made-up collaborators, for trying the
# page by hand (panel_demo --help). The browser tests of the page, against
# the real companion and against this driver, are in tests/browser/suite.cmake.
if(TARGET ostrel_panel)
  add_executable(panel_demo ${CMAKE_CURRENT_LIST_DIR}/panel_demo.cpp)
  target_link_libraries(panel_demo PRIVATE ostrel_panel)
  target_compile_definitions(panel_demo PRIVATE OSTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
