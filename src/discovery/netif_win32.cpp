// The adapter list on Windows, through GetAdaptersAddresses (iphlpapi).
// Any failure gives an empty list, and enumerate_interfaces() then falls back
// to the addresses of the host name.
//
// Not compiled on the Linux build machine; written against the documented
// iphlpapi interface.
#include <iphlpapi.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>
#include <vector>

#include "discovery/netif.hpp"

namespace ostrel::discovery {

namespace {

std::string utf8(const wchar_t* w) {
  if (!w) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::vector<NetInterface> platform_interfaces() {
  std::vector<NetInterface> out;
  const ULONG flags = 0x2 | 0x4 | 0x8;  // skip anycast, multicast, dns servers
  ULONG size = 16384;
  std::vector<unsigned char> buf(size);
  ULONG rc = ::GetAdaptersAddresses(AF_INET, flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  if (rc == ERROR_BUFFER_OVERFLOW) {
    buf.assign(size, 0);
    rc = ::GetAdaptersAddresses(AF_INET, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != 0) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET) continue;
      const auto* b = reinterpret_cast<const unsigned char*>(sa) + 4;
      NetInterface n;
      n.name = utf8(a->FriendlyName);
      n.ip = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
             std::to_string(b[3]);
      n.description = utf8(a->Description);
      n.if_type = static_cast<int>(a->IfType);
      n.is_up = a->OperStatus == 1;
      n.index = static_cast<int>(a->IfIndex);
      out.push_back(std::move(n));
    }
  }
  return out;
}

}  // namespace ostrel::discovery
