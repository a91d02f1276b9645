/*
 * Tests the interface-selection logic built on top of strict IPv4 parsing. Parsing and range
 * predicates feed reject_reason and score, and select_interfaces uses those two to keep and rank
 * interfaces, or to force a single one by override. fallback_interfaces and mark_default_route
 * build lists when only bare addresses are known. The last test reads the real host's interfaces,
 * so it depends on the machine it runs on.
 */
#include "discovery/netif.hpp"

#include <gtest/gtest.h>

namespace ostrel::discovery {
namespace {

// Builds a NetInterface fixture whose defaults are an up Ethernet link at index 0 that is not the
// default route, so each case spells out only the fields it varies.
NetInterface iface(std::string name, std::string ip, int type = IF_TYPE_ETHERNET, bool up = true,
                   int index = 0, bool def = false, std::string desc = {}) {
  NetInterface n;
  n.name = std::move(name);
  n.ip = std::move(ip);
  n.if_type = type;
  n.is_up = up;
  n.index = index;
  n.is_default_route = def;
  n.description = std::move(desc);
  return n;
}

TEST(Ipv4, StrictDottedDecimal) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {{"192.168.1.20", true},  {"0.0.0.0", true},    {"255.255.255.255", true},
               {"192.168.01.2", false}, {"256.1.1.1", false}, {"1.2.3", false},
               {"1.2.3.4.5", false},    {"1.2.3.4 ", false},  {"", false},
               {"a.b.c.d", false},      {"1..2.3", false},    {"1234.1.1.1", false}};
  // Every invalid case must fail outright rather than be truncated or coerced: a leading zero
  // ("01"), an octet over 255, three or five octets, trailing space, empty text, letters, an empty
  // octet and a four-digit octet.
  for (const auto& c : cases) EXPECT_EQ(parse_ipv4(c.text).has_value(), c.valid) << c.text;
  EXPECT_EQ(*parse_ipv4("10.0.0.1"), 0x0A000001u);
}

TEST(Ipv4, Predicates) {
  EXPECT_TRUE(is_loopback("127.1.2.3"));
  EXPECT_FALSE(is_loopback("128.0.0.1"));
  EXPECT_TRUE(is_apipa("169.254.10.1"));
  EXPECT_TRUE(is_cgnat("100.64.0.1"));
  EXPECT_TRUE(is_cgnat("100.127.255.255"));
  EXPECT_FALSE(is_cgnat("100.128.0.1"));
  for (const char* p : {"10.1.2.3", "172.16.0.1", "172.31.255.1", "192.168.0.1", "192.0.0.8",
                        "198.18.0.1", "198.19.255.1", "203.0.113.5", "240.0.0.1", "255.255.255.255",
                        "0.1.2.3", "192.0.2.1", "198.51.100.1"}) {
    EXPECT_TRUE(is_private(p)) << p;
  }
  // Loopback, link-local and CGNAT addresses are not counted as private, and text that fails
  // strict parsing makes the predicate false rather than throwing.
  for (const char* p : {"8.8.8.8", "172.32.0.1", "192.0.0.9", "192.0.0.10", "100.64.0.1",
                        "127.0.0.1", "169.254.1.1", "not-an-ip", "192.168.1.010"}) {
    EXPECT_FALSE(is_private(p)) << p;
  }
  // Predicates use the same strict parse, so a leading-zero octet is not loopback even though it
  // would be if read loosely.
  EXPECT_FALSE(is_loopback("127.0.0.01"));
}

TEST(Reject, FirstMatchingRuleInTableOrder) {
  struct Case {
    NetInterface in;
    std::optional<std::string> why;
  } cases[] = {
      {iface("lo", "127.0.0.1", IF_TYPE_ETHERNET, false), "link down"},
      {iface("x", "192.168.1.300"), "not an ipv4 address"},
      {iface("Loopback Pseudo-Interface 1", "127.0.0.1", IF_TYPE_SOFTWARE_LOOPBACK), "loopback"},
      {iface("Ethernet", "169.254.3.4"), "apipa 169.254/16 (no dhcp lease)"},
      {iface("tun0", "10.8.0.2", IF_TYPE_TUNNEL), "link type 131 (loopback/tunnel/ppp/virtual)"},
      {iface("ppp", "10.8.0.3", IF_TYPE_PPP), "link type 23 (loopback/tunnel/ppp/virtual)"},
      {iface("Ethernet", "100.101.102.103"), "100.64/10 cgnat (tailscale-style overlay)"},
      {iface("Ethernet 3", "172.20.0.1", IF_TYPE_ETHERNET, true, 0, false,
             "Hyper-V Virtual Ethernet Adapter"),
       "virtual adapter"},
      {iface("docker0", "172.17.0.1"), "virtual adapter"},
      {iface("Wi-Fi", "192.168.1.7", IF_TYPE_IEEE80211), std::nullopt},
      {iface("eth0", "8.8.4.4", IF_TYPE_OTHER), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reject_reason(c.in), c.why) << c.in.name << " " << c.in.ip;
}

TEST(Score, DefaultRouteTypePrivateIndex) {
  // Nothing earns a bonus here and the index is 0, so the score is 0.
  EXPECT_EQ(score(iface("a", "8.8.8.8", IF_TYPE_OTHER)), 0);
  // The index is subtracted in full below the cap: 1000 + 100 + 50 - 5 = 1145.
  EXPECT_EQ(score(iface("a", "192.168.1.2", IF_TYPE_ETHERNET, true, 5, true)), 1000 + 100 + 50 - 5);
  // The index penalty is capped at 99, so index 250 subtracts only 99, giving 51.
  EXPECT_EQ(score(iface("a", "10.0.0.2", IF_TYPE_IEEE80211, true, 250)), 100 + 50 - 99);
  // Any index of 99 or more costs the same 99, so these two scores tie.
  EXPECT_EQ(score(iface("a", "10.0.0.2", IF_TYPE_IEEE80211, true, 99)),
            score(iface("a", "10.0.0.2", IF_TYPE_IEEE80211, true, 5000)));
}

TEST(Select, EmptyListChoosesNothing) {
  auto s = select_interfaces({}, std::nullopt);
  EXPECT_TRUE(s.chosen.empty());
  EXPECT_TRUE(s.rejected.empty());
  EXPECT_EQ(s.primary(), nullptr);
  EXPECT_EQ(s.describe(), "no viable interface");
}

TEST(Select, RanksAndBreaksTiesByAddressText) {
  std::vector<NetInterface> list = {
      iface("B", "192.168.1.9", IF_TYPE_ETHERNET, true, 3),
      iface("lo", "127.0.0.1", IF_TYPE_SOFTWARE_LOOPBACK),
      iface("A", "192.168.1.10", IF_TYPE_ETHERNET, true, 3),
      iface("Wi-Fi", "10.0.0.5", IF_TYPE_IEEE80211, true, 40, true),
      iface("low", "192.168.5.5", IF_TYPE_ETHERNET, true, 2),
  };
  auto s = select_interfaces(list, std::nullopt);
  EXPECT_EQ(s.ips(),
            (std::vector<std::string>{"10.0.0.5", "192.168.5.5", "192.168.1.10", "192.168.1.9"}));
  ASSERT_EQ(s.rejected.size(), 1u);
  EXPECT_EQ(s.rejected[0].first.name, "lo");
  EXPECT_EQ(s.rejected[0].second, "loopback");
  EXPECT_FALSE(s.override_text.has_value());
  // describe joins name=ip pairs in ranked order, separated by ", ".
  EXPECT_EQ(s.describe(), "Wi-Fi=10.0.0.5, low=192.168.5.5, A=192.168.1.10, B=192.168.1.9");
}

TEST(Select, OverrideByAddressOrNameForcesAnyAdapter) {
  std::vector<NetInterface> list = {
      iface("Ethernet", "192.168.1.20", IF_TYPE_ETHERNET, true, 1, true),
      iface("Wi-Fi", "192.168.1.7", IF_TYPE_IEEE80211),
      iface("vEthernet (WSL)", "172.28.0.1", IF_TYPE_ETHERNET, false),
  };
  struct Case {
    std::string override_text;
    std::string chosen;
  } cases[] = {
      {" 192.168.1.20 ", "Ethernet"}, {"wi-fi", "Wi-Fi"}, {"vethernet (wsl)", "vEthernet (WSL)"}};
  for (const auto& c : cases) {
    // The address is matched after trimming spaces and names case-insensitively. The override wins
    // even for an adapter whose link is down. override_text keeps the text as given, spaces
    // included.
    auto s = select_interfaces(list, c.override_text);
    ASSERT_EQ(s.chosen.size(), 1u) << c.override_text;
    EXPECT_EQ(s.chosen[0].name, c.chosen);
    EXPECT_EQ(s.override_text, c.override_text);
    EXPECT_EQ(s.rejected.size(), 2u);
    for (const auto& r : s.rejected) EXPECT_EQ(r.second, "not the override");
    EXPECT_EQ(s.describe(),
              c.chosen + "=" + s.chosen[0].ip + " (forced by override " + c.override_text + ")");
  }
  // An override that matches nothing does not fall back to ranking: every interface is rejected
  // and nothing is chosen.
  auto none = select_interfaces(list, "10.9.9.9");
  EXPECT_TRUE(none.chosen.empty());
  ASSERT_EQ(none.rejected.size(), 3u);
  for (const auto& r : none.rejected) EXPECT_EQ(r.second, "override matched nothing");
  EXPECT_EQ(none.describe(), "no viable interface");
  // An empty override is no override.
  EXPECT_EQ(select_interfaces(list, "").chosen.front().name, "Ethernet");
}

TEST(Enumerate, FallbackDeduplicatesAndAppendsDefaultRoute) {
  // One interface is made per distinct address, named "if-<ip>". The duplicate collapses, and a
  // default-route address already in the list is not added again.
  auto l = fallback_interfaces({"192.168.1.2", "10.0.0.3", "192.168.1.2"}, "10.0.0.3");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].name, "if-192.168.1.2");
  EXPECT_EQ(l[0].if_type, IF_TYPE_OTHER);
  EXPECT_TRUE(l[0].is_up);
  auto l2 = fallback_interfaces({"127.0.1.1"}, "192.168.7.7");
  ASSERT_EQ(l2.size(), 2u);
  EXPECT_EQ(l2[1].name, "if-192.168.7.7");
  EXPECT_EQ(fallback_interfaces({}, std::nullopt).size(), 0u);

  // Only the entry whose ip equals the given address gets the flag; nullopt flags none.
  auto marked = mark_default_route(l2, "192.168.7.7");
  EXPECT_FALSE(marked[0].is_default_route);
  EXPECT_TRUE(marked[1].is_default_route);
  EXPECT_FALSE(mark_default_route(l2, std::nullopt)[1].is_default_route);
}

TEST(Enumerate, RealHostListsLoopbackWithItsRealName) {
  // getifaddrs on this machine: the loopback adapter is always there.
  auto list = enumerate_interfaces();
  bool saw_lo = false;
  for (const auto& i : list) {
    // Every enumerated address must pass strict parsing, and the loopback must be typed as
    // software loopback so reject_reason drops it.
    EXPECT_TRUE(parse_ipv4(i.ip)) << i.ip;
    if (i.ip == "127.0.0.1") {
      saw_lo = true;
      EXPECT_EQ(i.if_type, IF_TYPE_SOFTWARE_LOOPBACK);
      EXPECT_EQ(reject_reason(i), "loopback");
    }
  }
  EXPECT_TRUE(saw_lo);
}

}  // namespace
}  // namespace ostrel::discovery
