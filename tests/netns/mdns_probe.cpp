// A small driver that runs only the mDNS advertiser, for tests against real
// peers (tests/netns/mdns_peers.py).
//
//   mdns_probe --ws-port N [--http-port N] [--name TEXT] [--interface TEXT]
//              [--seconds N]
//
// Log lines go to standard output. Commands on standard input, one a line:
//   pairing 1 | pairing 0   set or clear the TXT pairing key
//   status                  print "STATUS " + the status map's mDNS block
//                           (plus "mdns_rejected") as one JSON line
//   quit                    stop and exit
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "common/log.hpp"
#include "discovery/mdns.hpp"

using namespace ostrel;

int main(int argc, char** argv) {
  std::uint16_t ws_port = 8765;
  std::optional<std::uint16_t> http_port;
  std::optional<std::string> name, iface;
  double seconds = 120;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--ws-port")
      ws_port = static_cast<std::uint16_t>(std::stoi(v));
    else if (k == "--http-port")
      http_port = static_cast<std::uint16_t>(std::stoi(v));
    else if (k == "--name")
      name = v;
    else if (k == "--interface")
      iface = v;
    else if (k == "--seconds")
      seconds = std::stod(v);
    else {
      std::cerr << "unknown option " << k << "\n";
      return 2;
    }
  }
  discovery::MdnsAdvertiser adv(ws_port, http_port, name, iface, stdout_log());
  const bool ok = adv.start();
  log_line(ok ? "PROBE started" : "PROBE failed");
  // A watchdog so a forgotten probe never outlives its test.
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::_Exit(3);
  }).detach();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "pairing 1" || line == "pairing 0") {
      const bool changed = adv.set_pairing(line == "pairing 1");
      log_line(std::string("PROBE pairing changed=") + (changed ? "1" : "0"));
    } else if (line == "status") {
      json::Value v(discovery::mdns_status_block(&adv));
      v.set("mdns_rejected", discovery::mdns_rejected_json(&adv));
      log_line("STATUS " + json::dump(v));
    } else if (line == "quit") {
      break;
    }
  }
  adv.stop();
  log_line("PROBE stopped");
  return ok ? 0 : 1;
}
