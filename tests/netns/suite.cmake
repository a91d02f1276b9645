# Real mDNS peers across a veth link between two network namespaces: the
# advertiser in one, python3-zeroconf and avahi-browse (with its own avahi and
# D-Bus daemons) in the other. Needs root and `ip netns`; skipped (77) when
# namespaces cannot be made. The program under test is a parameter
# (--subject); by default the advertiser's own driver, mdns_probe.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND TARGET ostrel_discovery)
  add_executable(mdns_probe ${CMAKE_CURRENT_LIST_DIR}/mdns_probe.cpp)
  target_link_libraries(mdns_probe PRIVATE ostrel_discovery)
  add_test(NAME netns.mdns_peers
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/mdns_peers.py
                   --subject "$<TARGET_FILE:mdns_probe> --ws-port {ws_port} --http-port {http_port} --interface {ip}")
  set_tests_properties(netns.mdns_peers PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180
                       LABELS netns RUN_SERIAL TRUE)
endif()
