// The companion's account of itself: the status map, the link state, the
// ignored-packet cause, the stick read-out and the periodic "[stat]" line.
//
// Pure functions over plain inputs: the `Companion` gathers the inputs on
// its event loop (where the client table and counters live) and publishes
// the map as an immutable snapshot for the panel and tray threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "control/control.hpp"

namespace ostrel::link {

inline constexpr double REPORT_INTERVAL_S = 5.0;
inline constexpr double SNAPSHOT_HZ = 2.0;
inline constexpr const char* IGNORED_NOT_WRITER = "not_writer";

// One connected client as the status sees it.
struct ClientView {
  std::string id;
  std::string peer;
  std::string role;                    // "control" or "watch"
  std::optional<std::string> refusal;  // a refusal cause, "watch" for a watcher by choice
  std::uint64_t ignored = 0;           // packets the arbiter refused from it
};

// The text for an ignored-packet cause ("unpaired", ..., "watch", "not_writer").
std::string ignored_text(std::string_view cause);

// ("controlling" | "discovered" | "read_only", reason) for the clients in
// connection order and whether a writer holds the slot.
std::pair<std::string, std::string> link_state(const std::vector<ClientView>& clients,
                                               bool has_writer);

// Why packets are being ignored, or absent when none has been.
std::optional<std::string> ignored_cause(const std::vector<ClientView>& clients,
                                         std::uint64_t ignored_packets);

// {"id", "peer", "role", "can_control", "refusal", "refusal_text", "ignored"}.
json::Value client_json(const ClientView& client);

// The stick read-out: what the pad holds now, from one arbiter status read.
json::Value control_snapshot(const control::ArbiterStatus& status);

// Everything the status map reports, gathered by the companion.
struct StatusInputs {
  std::vector<ClientView> clients;  // connection order
  control::ArbiterStatus arbiter;
  std::map<std::string, std::uint64_t> refusals;
  json::Value last_refusal;  // {"id", "peer", "cause", "text"} or null
  std::uint64_t ignored_packets = 0;
  std::uint64_t refused_control = 0;
  json::Value pair_code;             // digits or null
  json::Value pair_code_display;     // display form or null
  json::Value pair_code_expires_in;  // whole seconds or null
  bool pair_token_required = false;
  json::Value last_eviction;  // text or null
  std::uint64_t pad_ticks = 0;
  std::string pad_backend;
  bool pad_ok = true;
  json::Value pad_error;  // text or null
  bool pad_buttons = false;
  std::int64_t telem_frames = 0;
  double telem_rate = 0.0;
  bool telem_alive = false;
  std::int64_t telem_dropped = 0;
  json::Value telem_bad_len;  // integer or null
  json::Value udp_addr;       // [host, port] or null
  int ws_port = 0;
  json::Value http_port;  // integer or null
  std::string address;
  json::Value mdns;            // {"mdns_active", "mdns_reason", "mdns_name", "mdns_interfaces",
                               //  "mdns_interface_detail", "mdns_rejected"}, in that order
  json::Value sim;             // the detector's status (null: none detected)
  json::Value pairing_window;  // {"open", "seconds_left", "paired"}
  json::Value usb;             // the cable transport's status
};

// The status map, keys in their fixed order.
json::Value build_status(const StatusInputs& in);

// The cable block of a companion without the cable transport; `switched_off`
// when --no-usb was given.
json::Value usb_absent_block(bool switched_off, int port);

// "[stat] ctrl {rate}/s  telem_in {rate}/s  clients {n} (watch {w})  writer {id}  link
// {state}  ignored {n}" and " ({reason})" when there is one; rates as whole
// numbers rounded half to even.
std::string report_line(double ctrl_rate, double telem_rate, std::size_t clients,
                        std::size_t watchers, const std::optional<std::string>& writer,
                        const std::string& link, std::uint64_t ignored_packets,
                        const std::optional<std::string>& ignored_reason);

}  // namespace ostrel::link
