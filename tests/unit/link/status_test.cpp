/*
 * Checks the helpers that turn client and arbiter state into the link's status report. link_state
 * takes the connected client views and whether a writer holds control, and returns a state name
 * with a reason. ignored_cause picks the text that explains dropped stick input. build_status
 * assembles the full status object from StatusInputs in a fixed key order. control_snapshot and
 * report_line render the control state and the one-line periodic stat.
 */
#include "link/status.hpp"

#include <gtest/gtest.h>

#include "link/companion.hpp"

namespace ostrel::link {
namespace {

// Every test client gets the same peer address; an empty refusal means the client was not refused,
// and ignored counts that client's dropped packets.
ClientView client(std::string id, std::string role, std::optional<std::string> refusal,
                  std::uint64_t ignored = 0) {
  return {std::move(id), "10.0.0.5", std::move(role), std::move(refusal), ignored};
}

TEST(Status, LinkStates) {
  // A held writer alone gives "controlling". A refusal other than "watch" supplies the reason
  // wherever it sits in connection order. A lone "watch" refusal gives the watch text, and a
  // control client with no writer is read-only with the unclaimed reason.
  const struct {
    const char* name;
    std::vector<ClientView> clients;
    bool writer;
    std::string state;
    std::string reason;
  } cases[] = {
      {"fresh", {}, false, "discovered", "nothing has connected yet"},
      {"writer", {client("c1", "control", {})}, true, "controlling",
       "a device holds the control slot"},
      {"refused before watcher",
       {client("c1", "watch", "bad_token"), client("c2", "watch", "watch")}, false, "read_only",
       refusal_text("bad_token")},
      {"watcher before refused",
       {client("c1", "watch", "watch"), client("c2", "watch", "bad_token")}, false, "read_only",
       refusal_text("bad_token")},
      {"only a watcher", {client("c1", "watch", "watch")}, false, "read_only",
       refusal_text("watch")},
      {"connected, unclaimed", {client("c1", "control", {})}, false, "read_only",
       "connected, but no device has claimed the control slot"},
  };
  for (const auto& c : cases) {
    // Each failure is tagged with the case name, so the table row that broke shows up in the
    // output.
    auto [state, reason] = link_state(c.clients, c.writer);
    EXPECT_EQ(state, c.state) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

TEST(Status, IgnoredCause) {
  // A zero total gives no cause, even when a watch client is connected.
  EXPECT_EQ(ignored_cause({client("c1", "watch", "watch", 0)}, 0), std::nullopt);
  // The noisiest client decides; the first in connection order on a tie.
  EXPECT_EQ(ignored_cause({client("c1", "watch", "bad_code", 3), client("c2", "watch", "watch", 40)},
                          43),
            "it is sending stick input on a watch-only connection");
  // The tie at 5 and 5 goes to c1, the earlier client, so its "unpaired" refusal picks the
  // refused-control text.
  EXPECT_EQ(ignored_cause({client("c1", "watch", "unpaired", 5), client("c2", "watch", "watch", 5)},
                          10),
            "it is still sending stick input after being refused control");
  // A control client with no refusal maps to the slot-held text. The last check below shows that
  // this still holds when no client reports any ignored packets but the total is 7.
  EXPECT_EQ(ignored_cause({client("c1", "control", {}, 2)}, 2),
            "another device holds the control slot");
  // The noisy clients have gone.
  EXPECT_EQ(ignored_cause({client("c3", "control", {}, 0)}, 7),
            "another device holds the control slot");
}

TEST(Status, MapKeysOrderAndSortedIds) {
  StatusInputs in;
  // The clients go in as c2 then c10. That makes it visible whether a field keeps connection order
  // or sorts.
  in.clients = {client("c2", "control", {}), client("c10", "watch", "watch")};
  in.arbiter.writer = "c2";
  in.arbiter.stale = false;
  // The mDNS fields are copied into the status under these six keys, in this order.
  in.mdns = json::object({{"mdns_active", false}, {"mdns_reason", "disabled (--no-mdns)"},
                          {"mdns_name", nullptr}, {"mdns_interfaces", json::Array{}},
                          {"mdns_interface_detail", "disabled"}, {"mdns_rejected", json::Array{}}});
  in.usb = usb_absent_block(true, 9999);
  const json::Value st = build_status(in);
  std::vector<std::string> keys;
  for (const auto& [k, v] : st.as_object()) keys.push_back(k);
  const std::vector<std::string> want = {
      "clients", "client_ids", "clients_detail", "watchers", "link_state", "link_reason",
      "refusals", "last_refusal", "ignored_reason", "pair_code", "pair_code_display",
      "pair_code_expires_in", "writer", "control_stale", "ctrl_packets", "ignored_packets",
      "pair_token_required", "refused_control", "last_eviction", "pad_ticks", "pad_backend",
      "pad_ok", "pad_error", "pad_buttons", "aux", "telem_frames", "telem_rate", "telem_alive",
      "telem_dropped", "telem_bad_len", "udp_addr", "ws_port", "http_port", "address",
      "mdns_active", "mdns_reason", "mdns_name", "mdns_interfaces", "mdns_interface_detail", "mdns_rejected", "sim",
      "pairing_window", "usb"};
  // The comparison covers the full key sequence, so adding, dropping or reordering a key fails the
  // test.
  EXPECT_EQ(keys, want);
  // client_ids is sorted as text, so "c10" comes before "c2" because '1' sorts before '2'.
  EXPECT_EQ(json::dump(*st.find("client_ids")), R"(["c10", "c2"])");
  EXPECT_EQ(st.find("watchers")->as_int(), 1);
  // All four refusal counters are present even at zero, in this fixed order.
  EXPECT_EQ(json::dump(*st.find("refusals")),
            R"({"unpaired": 0, "bad_token": 0, "bad_code": 0, "pairing_closed": 0})");
  EXPECT_EQ(json::dump(*st.find("usb")),
            R"({"daemon": "disabled", "devices": [], "connected": null, "port": 8767, )"
            R"x("note": "the cable transport is switched off (--no-usb)"})x");
  // clients_detail keeps connection order, so index 1 is c10. A watch-role client reports
  // can_control false.
  EXPECT_EQ(json::dump(st.find("clients_detail")->as_array()[1]),
            R"({"id": "c10", "peer": "10.0.0.5", "role": "watch", "can_control": false, )"
            R"("refusal": "watch", "refusal_text": ")" +
                refusal_text("watch") + R"(", "ignored": 0})");
}

TEST(Status, StickReadOutShowsWhatThePadHolds) {
  control::ArbiterStatus st;
  st.state = control::NEUTRAL;
  st.writer = "c1";
  st.stale = false;
  st.packets = 12;
  // NEUTRAL means half throttle, centred axes, five zero aux channels and disarmed.
  EXPECT_EQ(json::dump(control_snapshot(st)),
            R"({"throttle": 0.5, "yaw": 0.0, "pitch": 0.0, "roll": 0.0, "aux": [0, 0, 0, 0, 0], )"
            R"("writer": "c1", "stale": false, "packets": 12, "armed": false})");
}

TEST(Status, ReportLine) {
  // Rates are rounded to whole numbers with ties going to even: 100.4 gives 100 and 59.5 gives 60,
  // while below 0.5 gives 0 and 2.5 gives 2.
  EXPECT_EQ(report_line(100.4, 59.5, 2, 1, "c3", "controlling", 412,
                        "it is sending stick input on a watch-only connection"),
            "[stat] ctrl 100/s  telem_in 60/s  clients 2 (watch 1)  writer c3  link controlling  "
            "ignored 412 (it is sending stick input on a watch-only connection)");
  // A missing writer prints "-", and a missing ignored reason drops the parenthesised text
  // entirely.
  EXPECT_EQ(report_line(0.5, 2.5, 0, 0, std::nullopt, "discovered", 0, std::nullopt),
            "[stat] ctrl 0/s  telem_in 2/s  clients 0 (watch 0)  writer -  link discovered  "
            "ignored 0");
}

}  // namespace
}  // namespace ostrel::link
