// The adapter list on POSIX systems, through getifaddrs(3).
//
// The link type comes from the interface flags (loopback, point-to-point) and,
// on Linux, from the ARP hardware type and the wireless marker in sysfs, mapped
// onto the IANA numbers the selection rules speak.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "discovery/netif.hpp"

namespace ostrel::discovery {

namespace {

#ifdef __linux__
// ARPHRD_* values from <linux/if_arp.h>.
int linux_if_type(const std::string& name) {
  std::ifstream in("/sys/class/net/" + name + "/type");
  int arphrd = -1;
  if (!(in >> arphrd)) return IF_TYPE_OTHER;
  struct stat st {};
  switch (arphrd) {
    case 1:  // ARPHRD_ETHER
      return ::stat(("/sys/class/net/" + name + "/wireless").c_str(), &st) == 0 ? IF_TYPE_IEEE80211
                                                                                : IF_TYPE_ETHERNET;
    case 772:  // ARPHRD_LOOPBACK
      return IF_TYPE_SOFTWARE_LOOPBACK;
    case 512:  // ARPHRD_PPP
      return IF_TYPE_PPP;
    case 768:    // ARPHRD_TUNNEL (ipip)
    case 769:    // ARPHRD_TUNNEL6
    case 776:    // ARPHRD_SIT
    case 778:    // ARPHRD_IPGRE
    case 65534:  // ARPHRD_NONE (tun, wireguard)
      return IF_TYPE_TUNNEL;
    default:
      return IF_TYPE_OTHER;
  }
}
#endif

int if_type_of(const ifaddrs& ifa) {
  if (ifa.ifa_flags & IFF_LOOPBACK) return IF_TYPE_SOFTWARE_LOOPBACK;
#ifdef __linux__
  const int t = linux_if_type(ifa.ifa_name);
  if (t != IF_TYPE_OTHER) return t;
#endif
  if (ifa.ifa_flags & IFF_POINTOPOINT) {
    return std::string(ifa.ifa_name).rfind("ppp", 0) == 0 ? IF_TYPE_PPP : IF_TYPE_TUNNEL;
  }
  return IF_TYPE_OTHER;
}

}  // namespace

std::vector<NetInterface> platform_interfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !p->ifa_name) continue;
    char buf[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
    if (!::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) continue;
    NetInterface n;
    n.name = p->ifa_name;
    n.ip = buf;
    n.if_type = if_type_of(*p);
    n.is_up = (p->ifa_flags & IFF_UP) && (p->ifa_flags & IFF_RUNNING);
    n.index = static_cast<int>(::if_nametoindex(p->ifa_name));
    out.push_back(std::move(n));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace ostrel::discovery
