/*
 * Decides which local IPv4 addresses should carry an announcement. enumerate_interfaces gathers
 * candidates from the OS adapter list. When that list is empty or throws, it uses the host name's
 * resolved addresses plus the default-route address instead, and then marks the default-route
 * entry. select_interfaces then either filters each entry through reject_reason and ranks the
 * survivors by score, or, given an override, picks at most the first entry that matches it. Every
 * address test goes through parse_ipv4 and a prefix-mask comparison, so malformed text is never
 * inside any block.
 */
#include "discovery/netif.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "common/text.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace ostrel::discovery {

namespace {

constexpr std::uint32_t ip4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

bool in_block(std::uint32_t a, std::uint32_t base, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (a & mask) == (base & mask);
}

bool test_ip(std::string_view ip, std::uint32_t base, int prefix) {
  auto a = parse_ipv4(ip);
  return a && in_block(*a, base, prefix);
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t out = 0;
  int octets = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
      // i - start counts the digits accepted before this one, so the length check fires on the
      // fourth digit; v > 255 catches "256".
      if (i - start >= 3 || v > 255) return std::nullopt;
      ++i;
    }
    const std::size_t len = i - start;
    if (len == 0 || (len > 1 && text[start] == '0')) return std::nullopt;
    out = (out << 8) | v;
    if (++octets == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

std::optional<std::uint32_t> NetInterface::addr() const { return parse_ipv4(ip); }

bool is_loopback(std::string_view ip) { return test_ip(ip, ip4(127, 0, 0, 0), 8); }
bool is_apipa(std::string_view ip) { return test_ip(ip, ip4(169, 254, 0, 0), 16); }
bool is_cgnat(std::string_view ip) { return test_ip(ip, ip4(100, 64, 0, 0), 10); }

bool is_private(std::string_view ip) {
  auto a = parse_ipv4(ip);
  if (!a) return false;
  // Answering false here keeps is_private from overlapping is_loopback and is_apipa.
  if (in_block(*a, ip4(127, 0, 0, 0), 8) || in_block(*a, ip4(169, 254, 0, 0), 16)) return false;
  if (*a == ip4(192, 0, 0, 9) || *a == ip4(192, 0, 0, 10)) return false;  // globally reachable
  struct Block {
    std::uint32_t base;
    int prefix;
  };
  static constexpr Block blocks[] = {
      {ip4(0, 0, 0, 0), 8},     {ip4(10, 0, 0, 0), 8},        {ip4(172, 16, 0, 0), 12},
      {ip4(192, 0, 0, 0), 24},  {ip4(192, 0, 2, 0), 24},      {ip4(192, 168, 0, 0), 16},
      {ip4(198, 18, 0, 0), 15}, {ip4(198, 51, 100, 0), 24},   {ip4(203, 0, 113, 0), 24},
      {ip4(240, 0, 0, 0), 4},   {ip4(255, 255, 255, 255), 32}};
  for (const auto& b : blocks) {
    if (in_block(*a, b.base, b.prefix)) return true;
  }
  return false;
}

bool looks_virtual(std::string_view name, std::string_view description) {
  // The name and description are joined with a space and passed through to_lower_ascii, so a
  // marker can hit either one. The description "Hyper-V Virtual Ethernet Adapter" hits "hyper-v".
  // Matching is by substring, so any name containing "vpn" or "veth" counts.
  const std::string text = to_lower_ascii(std::string(name) + " " + std::string(description));
  for (const char* marker : VIRTUAL_MARKERS) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

// The first failing check names the reason, so a down adapter reports "link down" even if its
// address is malformed. A tunnel in 100.64/10 reports its link type, because link type is checked
// before the CGNAT block.
std::optional<std::string> reject_reason(const NetInterface& iface) {
  if (!iface.is_up) return "link down";
  if (!parse_ipv4(iface.ip)) return "not an ipv4 address";
  if (is_loopback(iface.ip)) return "loopback";
  if (is_apipa(iface.ip)) return "apipa 169.254/16 (no dhcp lease)";
  switch (iface.if_type) {
    case IF_TYPE_SOFTWARE_LOOPBACK:
    case IF_TYPE_TUNNEL:
    case IF_TYPE_PPP:
    case IF_TYPE_PROP_VIRTUAL:
      return fmt::format("link type {} (loopback/tunnel/ppp/virtual)", iface.if_type);
    default:
      break;
  }
  if (is_cgnat(iface.ip)) return "100.64/10 cgnat (tailscale-style overlay)";
  if (looks_virtual(iface.name, iface.description)) return "virtual adapter";
  return std::nullopt;
}

int score(const NetInterface& iface) {
  int s = 0;
  if (iface.is_default_route) s += 1000;
  if (iface.if_type == IF_TYPE_ETHERNET || iface.if_type == IF_TYPE_IEEE80211) s += 100;
  if (is_private(iface.ip)) s += 50;
  s -= std::min(iface.index, 99);
  return s;
}

std::vector<std::string> Selection::ips() const {
  std::vector<std::string> out;
  for (const auto& i : chosen) out.push_back(i.ip);
  return out;
}

std::string Selection::describe() const {
  if (chosen.empty()) return "no viable interface";
  std::string out;
  for (const auto& i : chosen) {
    if (!out.empty()) out += ", ";
    out += i.name + "=" + i.ip;
  }
  if (override_text) out += " (forced by override " + *override_text + ")";
  return out;
}

Selection select_interfaces(const std::vector<NetInterface>& interfaces,
                            const std::optional<std::string>& override_text) {
  Selection sel;
  // An empty override counts as none.
  if (!override_text || override_text->empty()) {
    for (const auto& iface : interfaces) {
      if (auto why = reject_reason(iface)) {
        sel.rejected.emplace_back(iface, *why);
      } else {
        sel.chosen.push_back(iface);
      }
    }
    std::stable_sort(sel.chosen.begin(), sel.chosen.end(),
                     [](const NetInterface& a, const NetInterface& b) {
                       const int sa = score(a), sb = score(b);
                       if (sa != sb) return sa > sb;
                       return a.ip < b.ip;
                     });
    return sel;
  }
  sel.override_text = override_text;
  const std::string wanted(trim(*override_text));
  const std::string wanted_lower = to_lower_ascii(wanted);
  std::optional<std::size_t> match;
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    // The override matches exact address text, or the adapter name ignoring case. reject_reason is
    // never consulted, so a forced adapter is chosen even when it is down or virtual.
    if (interfaces[i].ip == wanted || to_lower_ascii(interfaces[i].name) == wanted_lower) {
      match = i;
      break;
    }
  }
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    if (match && *match == i) {
      sel.chosen.push_back(interfaces[i]);
    } else {
      // When nothing matched, chosen stays empty and every entry carries that reason.
      sel.rejected.emplace_back(interfaces[i],
                                match ? "not the override" : "override matched nothing");
    }
  }
  return sel;
}

std::optional<std::string> default_route_ip() {
  const auto fd = ::socket(AF_INET, SOCK_DGRAM, 0);
#ifdef _WIN32
  if (fd == INVALID_SOCKET) return std::nullopt;
#else
  if (fd < 0) return std::nullopt;
#endif
  std::optional<std::string> out;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  dst.sin_addr.s_addr = htonl(ip4(8, 8, 8, 8));
  // With no route, connect fails and the result stays absent.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_addr.s_addr != 0) {
      char buf[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) out = buf;
    }
  }
#ifdef _WIN32
  ::closesocket(fd);
#else
  ::close(fd);
#endif
  return out;
}

std::vector<NetInterface> fallback_interfaces(const std::vector<std::string>& resolved,
                                              const std::optional<std::string>& default_ip) {
  std::vector<NetInterface> out;
  auto add = [&out](const std::string& ip) {
    for (const auto& i : out) {
      if (i.ip == ip) return;
    }
    NetInterface n;
    n.name = "if-" + ip;
    n.ip = ip;
    out.push_back(std::move(n));
  };
  for (const auto& ip : resolved) add(ip);
  if (default_ip) add(*default_ip);
  return out;
}

std::vector<NetInterface> mark_default_route(std::vector<NetInterface> list,
                                             const std::optional<std::string>& default_ip) {
  if (!default_ip) return list;
  // Every flag is overwritten, so a stale mark on a non-matching entry is cleared.
  for (auto& i : list) i.is_default_route = (i.ip == *default_ip);
  return list;
}

std::vector<std::string> resolve_host_addresses() {
  std::vector<std::string> out;
  char host[256] = {};
  // Passing one less than the buffer size keeps the zeroed last byte as a terminator if the name
  // is truncated.
  if (::gethostname(host, sizeof host - 1) != 0) return out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

std::vector<NetInterface> enumerate_interfaces() {
  std::vector<NetInterface> list;
  // A throwing platform_interfaces counts as an empty list, which triggers the host-name fallback.
  try {
    list = platform_interfaces();
  } catch (...) {
    list.clear();
  }
  // Looked up once and used both to seed the fallback and to mark the default route.
  const auto default_ip = default_route_ip();
  if (list.empty()) list = fallback_interfaces(resolve_host_addresses(), default_ip);
  return mark_default_route(std::move(list), default_ip);
}

Selection select(const std::optional<std::string>& override_text) {
  return select_interfaces(enumerate_interfaces(), override_text);
}

}  // namespace ostrel::discovery
