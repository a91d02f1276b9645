// The multicast DNS advertiser: makes the companion findable on the local
// network as one `_ostrel._tcp.local` service instance (PTR, SRV, TXT, A).
//
// A deliberately small responder: it announces three times after start and
// then every 60 s, and answers questions for its own four records by
// multicast. No probing, conflict resolution, known-answer suppression,
// unicast replies or goodbye packets.
//
// Threads: `start` and `stop` are called from one owner thread (the
// companion's event loop). The responder runs on its own thread "mdns" and
// owns the socket's receive side. `set_pairing`, `announce_now` and every
// read-out are safe from any thread; every send (interface option + sendto)
// is serialised by one send lock. The pad path never waits on any of this.
//
// Ownership: the advertiser owns its socket and thread; `stop` (or the
// destructor) ends both. Plain POSIX sockets; nothing here needs an event
// loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "discovery/netif.hpp"

namespace ostrel::discovery {

inline constexpr const char* MDNS_ADDR = "224.0.0.251";
inline constexpr std::uint16_t MDNS_PORT = 5353;
inline constexpr const char* SERVICE_TYPE = "_ostrel._tcp";
inline constexpr const char* DOMAIN = "local";
inline constexpr std::uint32_t TTL_S = 120;
inline constexpr double ANNOUNCE_INTERVAL_S = 60.0;
inline constexpr int INITIAL_ANNOUNCEMENTS = 3;
inline constexpr double INITIAL_ANNOUNCE_GAP_S = 0.25;

inline constexpr std::uint16_t TYPE_A = 1;
inline constexpr std::uint16_t TYPE_PTR = 12;
inline constexpr std::uint16_t TYPE_TXT = 16;
inline constexpr std::uint16_t TYPE_SRV = 33;
inline constexpr std::uint16_t TYPE_ANY = 255;
inline constexpr std::uint16_t CLASS_IN = 1;
inline constexpr std::uint16_t CACHE_FLUSH = 0x8000;

// A name or TXT string that cannot be put on the wire.
class DnsEncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- wire format -----------------------------------------------------------

// Length-prefixed labels ending in a zero byte; dots at both ends stripped.
// Throws DnsEncodeError: "dns label too long: '{label}'", "dns label is not
// ascii: '{label}'", "empty dns label in '{name}'".
std::string encode_name(std::string_view name);

// Decodes a (possibly compressed) name at `pos`; `pos` moves past it (past
// the first pointer when there is one). Never throws: a loop of more than 16
// pointers or the packet's end stops decoding with what was read.
std::string decode_name(std::string_view packet, std::size_t& pos);

struct Question {
  std::string name;  // lower case, no trailing dot
  std::uint16_t type = 0;
  bool operator==(const Question&) const = default;
};
// The question section, best effort: what was read before any damage.
std::vector<Question> parse_questions(std::string_view packet);

// One resource record: owner, type, class (+ cache-flush), TTL, RDATA.
std::string encode_record(std::string_view owner, std::uint16_t type, bool cache_flush,
                          std::string_view rdata);
// A response (ID 0, flags 0x8400) with every record in the answer section.
std::string response_packet(const std::vector<std::string>& records);

// The names one advertiser holds, fixed at construction.
struct MdnsNames {
  std::string host_label;     // OS host name up to its first dot
  std::string instance_name;  // e.g. "box"
  std::string host_name;      // e.g. "box.local"
  std::string service_name;   // "_ostrel._tcp.local"
  std::string instance_fqdn;  // e.g. "box._ostrel._tcp.local"
};
// The names as configured, exactly as given (not checked).
MdnsNames make_names(const std::optional<std::string>& instance_name, std::string_view host);

// A name that cannot be encoded is repaired, never refused: each non-ASCII
// character becomes "-", a label is cut to 63 bytes, empty labels are
// dropped, and an instance or host label that ends up empty becomes "ostrel".
// `problem` is the first encoding error of the names as given, absent when
// they needed no repair.
struct NameCheck {
  MdnsNames names;
  std::optional<std::string> problem;
};
NameCheck check_names(const MdnsNames& names);

// The TXT strings, in wire order ("pairing=1" last, only while open).
std::vector<std::string> txt_strings(std::uint16_t ws_port, std::optional<std::uint16_t> http_port,
                                     bool pairing);

// Record types wanted by these questions, in order, without repeats.
std::vector<std::uint16_t> wanted_types(const std::vector<Question>& questions,
                                        const MdnsNames& names);

// The address the routing table would use to reach the internet, or
// "127.0.0.1" when there is none. Sends nothing.
std::string local_ip();

// ---- the advertiser ---------------------------------------------------------

// Collaborators and test seams; the defaults are the real ones.
struct MdnsOptions {
  std::optional<std::string> host;  // host label source; default the OS host name
  std::uint16_t port = MDNS_PORT;   // the group port (tests use a free one)
  ClockFn clock = monotonic_clock();
  std::function<Selection(const std::optional<std::string>&)> select_fn = discovery::select;
  std::function<std::string()> local_ip_fn = discovery::local_ip;
  // When set, packets go here instead of the socket: (packet, interface ip or
  // empty for the OS default). Called under the send lock.
  std::function<void(const std::string&, const std::string&)> send_hook;
};

class MdnsAdvertiser {
 public:
  MdnsAdvertiser(std::uint16_t ws_port, std::optional<std::uint16_t> http_port,
                 std::optional<std::string> instance_name = std::nullopt,
                 std::optional<std::string> interface_override = std::nullopt,
                 LogFn log = stdout_log(), MdnsOptions options = {});
  ~MdnsAdvertiser();
  MdnsAdvertiser(const MdnsAdvertiser&) = delete;
  MdnsAdvertiser& operator=(const MdnsAdvertiser&) = delete;

  // Opens the socket, selects interfaces, joins the group and starts the
  // responder. Logs "[mdns] advertising ...", "[mdns] interface: ..." and one
  // "[mdns]   skipped ..." line per rejected interface; on failure logs
  // "[mdns] unavailable: {reason} -- use manual host:port entry" and gives
  // false. Never throws. Call once.
  bool start();
  // Ends the responder (waits up to 2 s) and closes the socket. No goodbye.
  void stop();
  // Sets or clears the TXT "pairing" key; true (and one announcement) when
  // the value changed, false (nothing sent) when it already had it.
  bool set_pairing(bool is_open);
  // Sends the announcement once, now; nothing when there is no socket.
  void announce_now();

  bool active() const;
  // Why the advertiser is not running; while running, a note when the names
  // had to be repaired; else absent.
  std::optional<std::string> reason() const;
  std::optional<Selection> selection() const;
  std::string service_type() const { return SERVICE_TYPE; }
  std::string instance_fqdn() const { return names_.instance_fqdn; }
  const MdnsNames& names() const { return names_; }
  // The advertised address, or local_ip() when there is none.
  std::string address() const;
  std::vector<std::string> interfaces() const;
  std::string interface_detail() const;
  bool pairing() const;

  // The announcement packet (PTR, SRV, TXT, A) as it would go out now.
  std::string announcement() const;
  // The response to an incoming packet, or absent when it asks for nothing
  // of ours.
  std::optional<std::string> answer(std::string_view packet) const;

 private:
  struct Core;
  LogFn log_;
  std::optional<std::string> interface_override_;
  MdnsNames names_;
  std::optional<std::string> name_problem_;
  MdnsOptions options_;
  std::shared_ptr<Core> core_;
  mutable std::mutex state_mu_;  // active, reason, selection
  bool active_ = false;
  std::optional<std::string> reason_;
  std::optional<Selection> selection_;
};

// The status map's mDNS read-outs, keys in status order: "mdns_active",
// "mdns_reason", "mdns_name", "mdns_interfaces", "mdns_interface_detail".
// `adv` null means mDNS is switched off.
json::Object mdns_status_block(const MdnsAdvertiser* adv);
// The interfaces the selection passed over, each {"name", "ip", "reason"};
// empty before start or when off.
json::Array mdns_rejected_json(const MdnsAdvertiser* adv);

}  // namespace ostrel::discovery
