/*
 * Turns the companion's gathered inputs into the JSON status map, the link state and reason, the
 * ignored-packet cause, the stick read-out and the periodic report line. build_status is the hub:
 * it walks the clients once to collect ids, per-client detail and the watcher count. It then calls
 * link_state and ignored_cause over that same client list, and client_json and aux_json for the
 * nested parts. Each function builds its result from its arguments and keeps no state of its own.
 */
#include "link/status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "link/companion.hpp"
#include "link/telemetry.hpp"

namespace ostrel::link {

// Only the watch and not_writer causes get their own text; every other cause string, known or not,
// falls through to the last sentence.
std::string ignored_text(std::string_view cause) {
  if (cause == REFUSAL_WATCH) return "it is sending stick input on a watch-only connection";
  if (cause == IGNORED_NOT_WRITER) return "another device holds the control slot";
  return "it is still sending stick input after being refused control";
}

// The checks run in priority order. A held writer slot wins whatever the clients say, and an empty
// list means discovered. Otherwise the state is read_only, and the first non-watch refusal in
// connection order is preferred over any watcher. For example, clients [watch, bad_token] give the
// bad_token text even though the watcher connected first.
std::pair<std::string, std::string> link_state(const std::vector<ClientView>& clients,
                                               bool has_writer) {
  if (has_writer) return {"controlling", "a device holds the control slot"};
  if (clients.empty()) return {"discovered", "nothing has connected yet"};
  const ClientView* first_watch = nullptr;
  for (const auto& c : clients) {
    if (!c.refusal) continue;
    if (*c.refusal != REFUSAL_WATCH) return {"read_only", refusal_text(*c.refusal)};
    // Only whether some watcher exists matters here; the pointer is never dereferenced.
    if (!first_watch) first_watch = &c;
  }
  if (first_watch) return {"read_only", refusal_text(REFUSAL_WATCH)};
  return {"read_only", "connected, but no device has claimed the control slot"};
}

// Picks the client with the most ignored packets. Ties keep the earliest in connection order,
// because the comparison is strict. For example, counts 3 (refusal watch) and 5 (no refusal) pick
// the second, and its missing refusal yields the not_writer text.
std::optional<std::string> ignored_cause(const std::vector<ClientView>& clients,
                                         std::uint64_t ignored_packets) {
  if (ignored_packets == 0) return std::nullopt;
  const ClientView* noisiest = nullptr;
  for (const auto& c : clients) {
    if (c.ignored > 0 && (!noisiest || c.ignored > noisiest->ignored)) noisiest = &c;
  }
  // Also covers a nonzero total with no client showing ignored packets, such as when the sender
  // has since disconnected.
  if (!noisiest || !noisiest->refusal) return ignored_text(IGNORED_NOT_WRITER);
  return ignored_text(*noisiest->refusal);
}

// can_control is true exactly when no refusal is set, so a watcher by choice (refusal "watch")
// reports false. refusal_text stays a default-constructed value when there is no refusal.
json::Value client_json(const ClientView& c) {
  json::Value refusal_text_value;
  if (c.refusal) refusal_text_value = refusal_text(*c.refusal);
  return json::object({{"id", c.id},
                       {"peer", c.peer},
                       {"role", c.role},
                       {"can_control", !c.refusal.has_value()},
                       {"refusal", c.refusal},
                       {"refusal_text", refusal_text_value},
                       {"ignored", static_cast<long long>(c.ignored)}});
}

namespace {
json::Value aux_json(const control::Aux& aux) {
  json::Array out;
  // Each aux entry is cast to int, so the JSON carries plain numbers.
  for (auto a : aux) out.emplace_back(static_cast<int>(a));
  return json::Value(std::move(out));
}
}  // namespace

// Every field comes from the one status struct, so sticks, writer, staleness and packet count
// belong to the same read.
json::Value control_snapshot(const control::ArbiterStatus& st) {
  return json::object({{"throttle", st.state.throttle},
                       {"yaw", st.state.yaw},
                       {"pitch", st.state.pitch},
                       {"roll", st.state.roll},
                       {"aux", aux_json(st.state.aux)},
                       {"writer", st.writer},
                       {"stale", st.stale},
                       {"packets", static_cast<long long>(st.packets)},
                       {"armed", st.state.armed()}});
}

json::Value build_status(const StatusInputs& in) {
  std::vector<std::string> ids;
  json::Array detail;
  long long watchers = 0;
  for (const auto& c : in.clients) {
    ids.push_back(c.id);
    detail.push_back(client_json(c));
    if (c.role == ROLE_WATCH) ++watchers;
  }
  // client_ids is sorted, while clients_detail keeps connection order.
  std::sort(ids.begin(), ids.end());
  json::Array id_list(ids.begin(), ids.end());
  const auto [state, reason] = link_state(in.clients, in.arbiter.writer.has_value());
  json::Object refusals;
  // These four counters always appear, in this order, with 0 for a cause never seen. Other keys in
  // in.refusals are not reported here.
  for (const char* cause :
       {REFUSAL_UNPAIRED, REFUSAL_BAD_TOKEN, REFUSAL_BAD_CODE, REFUSAL_PAIRING_CLOSED}) {
    auto it = in.refusals.find(cause);
    refusals.emplace_back(cause, static_cast<long long>(it == in.refusals.end() ? 0 : it->second));
  }
  json::Value out = json::object({
      {"clients", static_cast<long long>(in.clients.size())},
      {"client_ids", std::move(id_list)},
      {"clients_detail", std::move(detail)},
      {"watchers", watchers},
      {"link_state", state},
      {"link_reason", reason},
      {"refusals", std::move(refusals)},
      {"last_refusal", in.last_refusal},
      {"ignored_reason", ignored_cause(in.clients, in.ignored_packets)},
      {"pair_code", in.pair_code},
      {"pair_code_display", in.pair_code_display},
      {"pair_code_expires_in", in.pair_code_expires_in},
      {"writer", in.arbiter.writer},
      {"control_stale", in.arbiter.stale},
      {"ctrl_packets", static_cast<long long>(in.arbiter.packets)},
      {"ignored_packets", static_cast<long long>(in.ignored_packets)},
      {"pair_token_required", in.pair_token_required},
      {"refused_control", static_cast<long long>(in.refused_control)},
      {"last_eviction", in.last_eviction},
      {"pad_ticks", static_cast<long long>(in.pad_ticks)},
      {"pad_backend", in.pad_backend},
      {"pad_ok", in.pad_ok},
      {"pad_error", in.pad_error},
      {"pad_buttons", in.pad_buttons},
      {"aux", aux_json(in.arbiter.state.aux)},
      {"telem_frames", static_cast<long long>(in.telem_frames)},
      {"telem_rate", round_decimals(in.telem_rate, 1)},
      {"telem_alive", in.telem_alive},
      {"telem_dropped", static_cast<long long>(in.telem_dropped)},
      {"telem_bad_len", in.telem_bad_len},
      {"udp_addr", in.udp_addr},
      {"ws_port", in.ws_port},
      {"http_port", in.http_port},
      {"address", in.address},
  });
  // The mdns keys are spliced into the top level after "address", and only when mdns is an object.
  if (in.mdns.is_object()) {
    for (const auto& [k, v] : in.mdns.as_object()) out.set(k, v);
  }
  // sim, pairing_window and usb are set after the mdns keys, so they come last.
  out.set("sim", in.sim);
  out.set("pairing_window", in.pairing_window);
  out.set("usb", in.usb);
  return out;
}

// When switched off, the port field is the fixed 8767 rather than the argument; the note text
// tells the two cases apart.
json::Value usb_absent_block(bool switched_off, int port) {
  return json::object({{"daemon", "disabled"},
                       {"devices", json::Array{}},
                       {"connected", nullptr},
                       {"port", switched_off ? 8767 : port},
                       {"note", switched_off ? "the cable transport is switched off (--no-usb)"
                                             : "the cable transport is not part of this build"}});
}

std::string report_line(double ctrl_rate, double telem_rate, std::size_t clients,
                        std::size_t watchers, const std::optional<std::string>& writer,
                        const std::string& link, std::uint64_t ignored_packets,
                        const std::optional<std::string>& ignored_reason) {
  // std::nearbyint follows the current rounding mode, by default to nearest with ties to even, so
  // 59.5 and 60.5 both print as 60. A missing writer prints as "-".
  std::string line = fmt::format(
      "[stat] ctrl {}/s  telem_in {}/s  clients {} (watch {})  writer {}  link {}  ignored {}",
      static_cast<long long>(std::nearbyint(ctrl_rate)),
      static_cast<long long>(std::nearbyint(telem_rate)), clients, watchers, writer ? *writer : "-",
      link, ignored_packets);
  // The cause is appended in parentheses only when one exists.
  if (ignored_reason) line += fmt::format(" ({})", *ignored_reason);
  return line;
}

}  // namespace ostrel::link
