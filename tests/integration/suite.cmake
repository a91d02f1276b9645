# Black-box tests of the built binary through its real ports, with Python's
# websockets as the phone (Debian's /usr/bin/python3 sees python3-websockets).
file(GLOB _itests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test_*.py)
foreach(_t IN LISTS _itests)
  get_filename_component(_name ${_t} NAME_WE)
  add_test(NAME integration.${_name}
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${_t}
            --binary=$<TARGET_FILE:ostrel-companion>
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(integration.${_name} PROPERTIES LABELS integration TIMEOUT 300)
endforeach()
