// Which local IPv4 addresses carry the mDNS announcement.
//
// Three layers:
//   - enumeration (`enumerate_interfaces`), the only layer that asks the OS:
//     the adapter list (getifaddrs on POSIX systems, GetAdaptersAddresses on
//     Windows), else the addresses the host name resolves to, plus which
//     address the kernel would use to reach the internet;
//   - the pure selection (`select_interfaces`, `reject_reason`, `score` and
//     the address predicates): list in, ranked selection out, no I/O;
//   - `select`, which chains the two; the advertiser calls it once at start.
//
// Nothing here reports an error: every failure degrades to fewer records.
// No shared state: every function is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::discovery {

// Interface type numbers (IANA ifType, as Windows reports them).
inline constexpr int IF_TYPE_OTHER = 1;
inline constexpr int IF_TYPE_ETHERNET = 6;
inline constexpr int IF_TYPE_PPP = 23;
inline constexpr int IF_TYPE_SOFTWARE_LOOPBACK = 24;
inline constexpr int IF_TYPE_PROP_VIRTUAL = 53;
inline constexpr int IF_TYPE_IEEE80211 = 71;
inline constexpr int IF_TYPE_TUNNEL = 131;

// Lower-case substrings of an adapter's name or description that mark it as
// virtual (hypervisor switches, containers, VPN and overlay adapters).
inline constexpr const char* VIRTUAL_MARKERS[] = {"loopback",
                                                  "vethernet",
                                                  "hyper-v",
                                                  "wsl",
                                                  "docker",
                                                  "virtualbox",
                                                  "vmware",
                                                  "vmnet",
                                                  "veth",
                                                  "tailscale",
                                                  "zerotier",
                                                  "wireguard",
                                                  "nordlynx",
                                                  "openvpn",
                                                  "tap-windows",
                                                  "tap adapter",
                                                  "tun adapter",
                                                  "parsec",
                                                  "sudomaker",
                                                  "bluetooth",
                                                  "teredo",
                                                  "isatap",
                                                  "6to4",
                                                  "pseudo-interface",
                                                  "virtual ethernet",
                                                  "vpn"};

// One IPv4 address on one adapter.
struct NetInterface {
  std::string name;         // the adapter's name ("if-<ip>" in the host-name fallback)
  std::string ip;           // dotted-decimal
  std::string description;  // Windows only
  int if_type = IF_TYPE_OTHER;
  bool is_up = true;
  int index = 0;
  bool is_default_route = false;

  // The parsed address (host order), absent when `ip` is not strict IPv4.
  std::optional<std::uint32_t> addr() const;
  bool operator==(const NetInterface&) const = default;
};

// What the selection decided, kept for logs and status.
struct Selection {
  std::vector<NetInterface> chosen;                            // best first
  std::vector<std::pair<NetInterface, std::string>> rejected;  // enumeration order
  std::optional<std::string> override_text;                    // exactly as given

  std::vector<std::string> ips() const;
  const NetInterface* primary() const { return chosen.empty() ? nullptr : &chosen.front(); }
  // "no viable interface", or "Ethernet=192.168.68.20, Wi-Fi=192.168.1.7",
  // followed by " (forced by override X)" when an override was given.
  std::string describe() const;
};

// Strict dotted-decimal: four octets 0..255, no leading zeros. Host order.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

// Address predicates; each is false for text that is not a valid address.
bool is_loopback(std::string_view ip);  // 127.0.0.0/8
bool is_apipa(std::string_view ip);     // 169.254.0.0/16
bool is_cgnat(std::string_view ip);     // 100.64.0.0/10
// Not globally reachable per the IANA special-purpose registry, excluding
// loopback and link-local.
bool is_private(std::string_view ip);

bool looks_virtual(std::string_view name, std::string_view description = {});

// Why this interface must not carry the announcement, or absent when viable.
std::optional<std::string> reject_reason(const NetInterface& iface);
// Rank; higher is better.
int score(const NetInterface& iface);

// Pure: the ranked choice among `interfaces`, or the override's one match.
Selection select_interfaces(const std::vector<NetInterface>& interfaces,
                            const std::optional<std::string>& override_text);

// The local address the kernel would use to reach the internet (a datagram
// connect to 8.8.8.8:80, which sends nothing), or absent.
std::optional<std::string> default_route_ip();

// Pure pieces of the enumeration, kept apart so they can be tested:
// the host-name fallback (each resolved address once, then the default-route
// address when it is new), and the default-route marking.
std::vector<NetInterface> fallback_interfaces(const std::vector<std::string>& resolved,
                                              const std::optional<std::string>& default_ip);
std::vector<NetInterface> mark_default_route(std::vector<NetInterface> list,
                                             const std::optional<std::string>& default_ip);

// The OS's adapter list: getifaddrs on POSIX systems (netif_posix.cpp),
// GetAdaptersAddresses on Windows (netif_win32.cpp). Empty on any failure.
std::vector<NetInterface> platform_interfaces();
// The IPv4 addresses the host's own name resolves to, in resolver order.
std::vector<std::string> resolve_host_addresses();

// Every IPv4 address the host can see, with `is_default_route` filled in.
std::vector<NetInterface> enumerate_interfaces();
// enumerate_interfaces() then select_interfaces().
Selection select(const std::optional<std::string>& override_text);

}  // namespace ostrel::discovery
