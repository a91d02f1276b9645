# The uinput pad in a real kernel: pad_in_vm runs inside a throw-away QEMU VM
# whose kernel has uinput and evdev (shared/tools/uinput-vm, beside the
# repository). The test is skipped only when that tool is absent.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND TARGET ostrel_control)
  add_executable(pad_in_vm ${CMAKE_CURRENT_LIST_DIR}/pad_in_vm.cpp)
  target_link_libraries(pad_in_vm PRIVATE ostrel_control)

  cmake_path(SET _uinput_vm NORMALIZE
             "${PROJECT_SOURCE_DIR}/../shared/tools/uinput-vm/uinput-vm.sh")
  set(OSTREL_UINPUT_VM_CACHE "/tmp/uinput-vm-cache" CACHE PATH
      "Where the uinput VM keeps its downloaded kernel and busybox")
  add_test(NAME uinput_vm
           COMMAND sh -c "if [ -x \"$1\" ]; then exec \"$@\"; fi; echo \"uinput_vm skipped: $1 not found (shared/tools/uinput-vm belongs beside the repository)\"; exit 77"
                   uinput_vm ${_uinput_vm} --cache ${OSTREL_UINPUT_VM_CACHE} --timeout 240
                   $<TARGET_FILE:pad_in_vm>)
  set_tests_properties(uinput_vm PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS vm)
endif()
