# Real mDNS peers across a veth link between two network namespaces: the
# advertiser in one, python3-zeroconf and avahi-browse (with its own avahi and
# D-Bus daemons) in the other. Needs root and `ip netns`; skipped (77) when
# namespaces cannot be made.
#   netns.mdns_peers        the companion program itself, its pairing window
#                           opened through the panel and redeemed by a phone
#   netns.mdns_port_held    the companion with UDP 5353 held by another socket
#   netns.mdns_peers_probe  the advertiser alone, through its driver mdns_probe
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND TARGET ostrel_discovery)
  set(_mdns_peers /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/mdns_peers.py)
  add_executable(mdns_probe ${CMAKE_CURRENT_LIST_DIR}/mdns_probe.cpp)
  target_link_libraries(mdns_probe PRIVATE ostrel_discovery)
  add_test(NAME netns.mdns_peers_probe
           COMMAND ${_mdns_peers}
                   --subject "$<TARGET_FILE:mdns_probe> --ws-port {ws_port} --http-port {http_port} --interface {ip}")
  set(_netns_tests netns.mdns_peers_probe)
  if(TARGET ostrel-companion)
    add_test(NAME netns.mdns_peers
             COMMAND ${_mdns_peers} --companion $<TARGET_FILE:ostrel-companion>)
    add_test(NAME netns.mdns_port_held
             COMMAND ${_mdns_peers} --companion $<TARGET_FILE:ostrel-companion>
                     --scenario port-held)
    list(APPEND _netns_tests netns.mdns_peers netns.mdns_port_held)
  endif()
  set_tests_properties(${_netns_tests} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180
                       LABELS netns RUN_SERIAL TRUE)
endif()
