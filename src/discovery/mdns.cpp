#include "discovery/mdns.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "common/text.hpp"
#include "common/thread_name.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace ostrel::discovery {

namespace {

#ifdef _WIN32
using socket_t = SOCKET;
constexpr socket_t NO_SOCKET = INVALID_SOCKET;
void close_socket(socket_t s) { ::closesocket(s); }
int last_error() { return ::WSAGetLastError(); }
bool is_timeout(int e) { return e == WSAETIMEDOUT || e == WSAEWOULDBLOCK || e == WSAEINTR; }
constexpr int SHUT_READ = SD_RECEIVE;
#else
using socket_t = int;
constexpr socket_t NO_SOCKET = -1;
void close_socket(socket_t s) { ::close(s); }
int last_error() { return errno; }
bool is_timeout(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }
constexpr int SHUT_READ = SHUT_RD;
#endif

std::string error_text(int e) { return std::system_category().message(e); }

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

std::uint16_t get16(std::string_view p, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(p[at]) << 8) |
                                    static_cast<unsigned char>(p[at + 1]));
}

bool iequal(std::string_view a, std::string_view b) {
  return to_lower_ascii(a) == to_lower_ascii(b);
}

std::string_view strip_dots(std::string_view name) {
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

std::vector<std::string_view> split_labels(std::string_view name) {
  std::vector<std::string_view> out;
  name = strip_dots(name);
  if (name.empty()) return out;
  std::size_t start = 0;
  while (true) {
    auto dot = name.find('.', start);
    out.push_back(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// One label made encodable: each non-ASCII character (a UTF-8 sequence, or a
// stray byte) becomes "-", then the label is cut to 63 bytes.
std::string repair_label(std::string_view label) {
  std::string out;
  bool prev_non_ascii = false;
  for (char ch : label) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
      prev_non_ascii = false;
    } else {
      const bool continuation = (c & 0xC0) == 0x80;
      if (!(continuation && prev_non_ascii)) out.push_back('-');
      prev_non_ascii = true;
    }
  }
  if (out.size() > 63) out.resize(63);
  return out;
}

std::string repair_name(std::string_view name) {
  std::string out;
  for (auto label : split_labels(name)) {
    auto fixed = repair_label(label);
    if (fixed.empty()) continue;
    if (!out.empty()) out += ".";
    out += fixed;
  }
  return out;
}

std::string os_host_name() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

}  // namespace

// ---- wire format -----------------------------------------------------------

std::string encode_name(std::string_view name) {
  std::string out;
  for (auto label : split_labels(name)) {
    if (label.empty()) throw DnsEncodeError(fmt::format("empty dns label in '{}'", name));
    if (label.size() > 63) throw DnsEncodeError(fmt::format("dns label too long: '{}'", label));
    for (char c : label) {
      if (static_cast<unsigned char>(c) > 127) {
        throw DnsEncodeError(fmt::format("dns label is not ascii: '{}'", label));
      }
    }
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
  }
  out.push_back('\0');
  return out;
}

std::string decode_name(std::string_view packet, std::size_t& pos) {
  std::string out;
  std::size_t at = pos;
  std::optional<std::size_t> after_first_pointer;
  int jumps = 0;
  auto finish = [&](std::size_t end) {
    pos = after_first_pointer ? *after_first_pointer : end;
    return out;
  };
  while (true) {
    if (at >= packet.size()) return finish(packet.size());
    const auto len = static_cast<unsigned char>(packet[at]);
    if (len == 0) return finish(at + 1);
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= packet.size()) return finish(packet.size());
      if (++jumps > 16) return finish(at + 2);
      if (!after_first_pointer) after_first_pointer = at + 2;
      at = (static_cast<std::size_t>(len & 0x3F) << 8) | static_cast<unsigned char>(packet[at + 1]);
      continue;
    }
    if (at + 1 + len > packet.size()) return finish(packet.size());
    if (!out.empty()) out.push_back('.');
    for (std::size_t i = 0; i < len; ++i) {
      const auto c = static_cast<unsigned char>(packet[at + 1 + i]);
      if (c > 127) {
        out += "\xEF\xBF\xBD";  // U+FFFD: such a name matches nothing of ours
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    at += 1 + len;
  }
}

std::vector<Question> parse_questions(std::string_view packet) {
  std::vector<Question> out;
  if (packet.size() < 12) return out;
  const std::uint16_t qdcount = get16(packet, 4);
  std::size_t pos = 12;
  for (std::uint16_t i = 0; i < qdcount; ++i) {
    std::string name = decode_name(packet, pos);
    if (pos + 2 > packet.size()) break;
    const std::uint16_t type = get16(packet, pos);
    pos += 4;  // QTYPE, then QCLASS (not read)
    name = to_lower_ascii(name);
    if (!name.empty() && name.back() == '.') name.pop_back();
    out.push_back({std::move(name), type});
  }
  return out;
}

std::string encode_record(std::string_view owner, std::uint16_t type, bool cache_flush,
                          std::string_view rdata) {
  std::string out = encode_name(owner);
  put16(out, type);
  put16(out, static_cast<std::uint16_t>(CLASS_IN | (cache_flush ? CACHE_FLUSH : 0)));
  put32(out, TTL_S);
  put16(out, static_cast<std::uint16_t>(rdata.size()));
  out.append(rdata);
  return out;
}

std::string response_packet(const std::vector<std::string>& records) {
  std::string out;
  put16(out, 0);
  put16(out, 0x8400);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(records.size()));
  put16(out, 0);
  put16(out, 0);
  for (const auto& r : records) out += r;
  return out;
}

MdnsNames make_names(const std::optional<std::string>& instance_name, std::string_view host) {
  MdnsNames n;
  n.host_label = std::string(host.substr(0, host.find('.')));
  if (instance_name && !instance_name->empty()) {
    n.instance_name = *instance_name;
  } else {
    n.instance_name = n.host_label.empty() ? "ostrel" : n.host_label;
  }
  n.host_name = (n.host_label.empty() ? std::string("ostrel") : n.host_label) + "." + DOMAIN;
  n.service_name = std::string(SERVICE_TYPE) + "." + DOMAIN;
  n.instance_fqdn = n.instance_name + "." + n.service_name;
  return n;
}

NameCheck check_names(const MdnsNames& names) {
  NameCheck out{names, std::nullopt};
  for (const std::string* name : {&names.instance_fqdn, &names.host_name}) {
    try {
      encode_name(*name);
    } catch (const DnsEncodeError& e) {
      if (!out.problem) out.problem = e.what();
    }
  }
  if (!out.problem) return out;
  std::string instance = repair_name(names.instance_name);
  std::string host = repair_label(names.host_label);
  if (instance.empty()) instance = "ostrel";
  out.names.host_label = host;
  out.names.instance_name = instance;
  out.names.host_name = (host.empty() ? std::string("ostrel") : host) + "." + DOMAIN;
  out.names.instance_fqdn = instance + "." + names.service_name;
  return out;
}

std::vector<std::string> txt_strings(std::uint16_t ws_port, std::optional<std::uint16_t> http_port,
                                     bool pairing) {
  std::vector<std::string> out = {"txtvers=1",
                                  "proto=1",
                                  fmt::format("ws={}", ws_port),
                                  fmt::format("http={}", http_port.value_or(0)),
                                  "aux=5x3",
                                  "auxpos=2,3,3,2,2"};
  if (pairing) out.emplace_back("pairing=1");
  return out;
}

std::vector<std::uint16_t> wanted_types(const std::vector<Question>& questions,
                                        const MdnsNames& names) {
  std::vector<std::uint16_t> out;
  auto add = [&out](std::uint16_t t) {
    for (auto have : out) {
      if (have == t) return;
    }
    out.push_back(t);
  };
  for (const auto& q : questions) {
    const bool any = q.type == TYPE_ANY;
    if (iequal(q.name, names.service_name) && (q.type == TYPE_PTR || any)) {
      for (auto t : {TYPE_PTR, TYPE_SRV, TYPE_TXT, TYPE_A}) add(t);
    }
    if (iequal(q.name, names.instance_fqdn)) {
      if (q.type == TYPE_SRV || any) {
        add(TYPE_SRV);
        add(TYPE_A);
      }
      if (q.type == TYPE_TXT || any) add(TYPE_TXT);
    }
    if (iequal(q.name, names.host_name) && (q.type == TYPE_A || any)) add(TYPE_A);
  }
  return out;
}

std::string local_ip() { return default_route_ip().value_or("127.0.0.1"); }

// ---- the advertiser ---------------------------------------------------------

// State shared with the responder thread. Held by shared_ptr so a thread that
// outlives stop()'s wait never touches a destroyed advertiser.
struct MdnsAdvertiser::Core {
  MdnsNames names;
  std::uint16_t ws_port = 0;
  std::optional<std::uint16_t> http_port;
  std::uint16_t port = MDNS_PORT;
  ClockFn clock;
  std::function<std::string()> local_ip_fn;
  std::function<void(const std::string&, const std::string&)> send_hook;

  std::atomic<bool> pairing{false};
  std::atomic<bool> stop_flag{false};

  std::mutex send_mu;  // fd, send list, advertised address, every send
  socket_t fd = NO_SOCKET;
  std::vector<std::string> send_list;
  std::optional<std::string> advertised;

  std::thread thread;
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;

  ~Core() {
    if (fd != NO_SOCKET) close_socket(fd);
  }

  // The records of these types, built afresh (pairing flag, local_ip()).
  std::string build(const std::vector<std::uint16_t>& types) {
    std::vector<std::string> records;
    for (auto t : types) {
      std::string rdata;
      switch (t) {
        case TYPE_PTR:
          records.push_back(
              encode_record(names.service_name, TYPE_PTR, false, encode_name(names.instance_fqdn)));
          break;
        case TYPE_SRV:
          put16(rdata, 0);
          put16(rdata, 0);
          put16(rdata, ws_port);
          rdata += encode_name(names.host_name);
          records.push_back(encode_record(names.instance_fqdn, TYPE_SRV, true, rdata));
          break;
        case TYPE_TXT:
          for (const auto& s : txt_strings(ws_port, http_port, pairing.load())) {
            if (s.size() > 255) {
              throw DnsEncodeError(fmt::format("txt entry too long: {}", s.substr(0, s.find('='))));
            }
            rdata.push_back(static_cast<char>(s.size()));
            rdata += s;
          }
          records.push_back(encode_record(names.instance_fqdn, TYPE_TXT, true, rdata));
          break;
        case TYPE_A: {
          std::optional<std::string> adv;
          {
            std::lock_guard lock(send_mu);  // builders never run under it
            adv = advertised;
          }
          const std::string ip = adv ? *adv : local_ip_fn();
          auto a = parse_ipv4(ip).value_or(0x7F000001);
          put32(rdata, a);
          records.push_back(encode_record(names.host_name, TYPE_A, true, rdata));
          break;
        }
        default:
          break;
      }
    }
    return response_packet(records);
  }

  std::string announcement() { return build({TYPE_PTR, TYPE_SRV, TYPE_TXT, TYPE_A}); }

  // Multicast to the group on every send-list address (or once by OS
  // routing when the list is empty). Errors are ignored per address.
  void send(const std::string& packet) {
    std::lock_guard lock(send_mu);
    if (fd == NO_SOCKET) return;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    ::inet_pton(AF_INET, MDNS_ADDR, &dst.sin_addr);
    auto send_one = [&](const std::string& iface) {
      if (send_hook) {
        send_hook(packet, iface);
        return;
      }
      ::sendto(fd, packet.data(), static_cast<int>(packet.size()), 0,
               reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
    };
    if (send_list.empty()) {
      send_one("");
      return;
    }
    for (const auto& ip : send_list) {
      in_addr a{};
      if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) continue;
      if (!send_hook && ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF,
                                     reinterpret_cast<const char*>(&a), sizeof a) != 0) {
        continue;
      }
      send_one(ip);
    }
  }

  void run() {
    set_thread_name("mdns");
    double next = 0.0;
    int initial_left = INITIAL_ANNOUNCEMENTS;
    std::string buf(4096, '\0');
    while (!stop_flag.load()) {
      try {
        const double now = clock();
        if (now >= next) {
          send(announcement());
          if (initial_left > 1) {
            --initial_left;
            next = now + INITIAL_ANNOUNCE_GAP_S;
          } else {
            next = now + ANNOUNCE_INTERVAL_S;
          }
        }
      } catch (const std::exception&) {
        // names are checked before start; nothing here may end the thread
      }
      const auto n = ::recv(fd, buf.data(), static_cast<int>(buf.size()), 0);
      if (stop_flag.load()) break;
      if (n < 0) {
        if (is_timeout(last_error())) continue;
        break;
      }
      const auto questions =
          parse_questions(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      if (questions.empty()) continue;
      const auto types = wanted_types(questions, names);
      if (types.empty()) continue;
      try {
        send(build(types));
      } catch (const std::exception&) {
      }
    }
    std::lock_guard lock(done_mu);
    done = true;
    done_cv.notify_all();
  }
};

MdnsAdvertiser::MdnsAdvertiser(std::uint16_t ws_port, std::optional<std::uint16_t> http_port,
                               std::optional<std::string> instance_name,
                               std::optional<std::string> interface_override, LogFn log,
                               MdnsOptions options)
    : log_(log ? std::move(log) : LogFn([](std::string_view) {})),
      interface_override_(std::move(interface_override)),
      options_(std::move(options)),
      core_(std::make_shared<Core>()) {
  const std::string host = options_.host ? *options_.host : os_host_name();
  auto checked = check_names(make_names(instance_name, host));
  names_ = checked.names;
  name_problem_ = checked.problem;
  core_->names = names_;
  core_->ws_port = ws_port;
  core_->http_port = http_port;
  core_->port = options_.port;
  core_->clock = options_.clock ? options_.clock : monotonic_clock();
  core_->local_ip_fn = options_.local_ip_fn ? options_.local_ip_fn : discovery::local_ip;
  core_->send_hook = options_.send_hook;
}

MdnsAdvertiser::~MdnsAdvertiser() { stop(); }

bool MdnsAdvertiser::start() {
  {
    std::lock_guard lock(state_mu_);
    if (active_) return true;
  }
  auto fail = [this](socket_t fd, const std::string& step, int err) {
    if (fd != NO_SOCKET) close_socket(fd);
    const std::string why = fmt::format("socket error: {}: {}", step, error_text(err));
    {
      std::lock_guard lock(state_mu_);
      active_ = false;
      reason_ = why;
    }
    log_(fmt::format("[mdns] unavailable: {} -- use manual host:port entry", why));
    return false;
  };

  socket_t fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd == NO_SOCKET) return fail(fd, "socket", last_error());
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one) !=
      0) {
    return fail(fd, "SO_REUSEADDR", last_error());
  }
#ifdef SO_REUSEPORT
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, reinterpret_cast<const char*>(&one), sizeof one);
#endif
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(options_.port);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return fail(fd, fmt::format("bind to port {}", options_.port), last_error());
  }
  const unsigned char ttl = 255;
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&ttl),
                   sizeof ttl) != 0) {
    return fail(fd, "IP_MULTICAST_TTL", last_error());
  }
#ifdef _WIN32
  const DWORD timeout_ms = 1000;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
                   sizeof timeout_ms) != 0) {
#else
  timeval tv{1, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
#endif
    return fail(fd, "SO_RCVTIMEO", last_error());
  }

  Selection sel;
  try {
    sel = options_.select_fn ? options_.select_fn(interface_override_)
                             : discovery::select(interface_override_);
  } catch (...) {
    sel = Selection{};
  }

  std::vector<std::string> joined;
  auto join = [fd](std::uint32_t iface_net) {
    ip_mreq req{};
    ::inet_pton(AF_INET, MDNS_ADDR, &req.imr_multiaddr);
    req.imr_interface.s_addr = iface_net;
    return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&req),
                        sizeof req) == 0;
  };
  for (const auto& ip : sel.ips()) {
    in_addr a{};
    if (::inet_pton(AF_INET, ip.c_str(), &a) == 1 && join(a.s_addr)) joined.push_back(ip);
  }
  if (joined.empty()) join(htonl(INADDR_ANY));

  {
    std::lock_guard lock(core_->send_mu);
    core_->fd = fd;
    core_->send_list = joined;
    core_->advertised = joined.empty() ? std::nullopt : std::optional<std::string>(joined.front());
  }
  core_->stop_flag = false;
  {
    std::lock_guard lock(core_->done_mu);
    core_->done = false;
  }
  {
    std::lock_guard lock(state_mu_);
    selection_ = sel;
    active_ = true;
    reason_.reset();
    if (name_problem_) {
      reason_ = fmt::format("name repaired: {} -- advertising as '{}'", *name_problem_,
                            names_.instance_name);
    }
  }
  auto core = core_;
  core_->thread = std::thread([core] { core->run(); });

  if (name_problem_) {
    log_(fmt::format("[mdns] name cannot be advertised as given ({}) -- advertising as '{}' on {}",
                     *name_problem_, names_.instance_name, names_.host_name));
  }
  log_(fmt::format("[mdns] advertising {} on {}", names_.instance_fqdn, address()));
  log_(fmt::format("[mdns] interface: {}", interface_detail()));
  for (const auto& [iface, why] : sel.rejected) {
    log_(fmt::format("[mdns]   skipped {} {}: {}", iface.name, iface.ip, why));
  }
  return true;
}

void MdnsAdvertiser::stop() {
  auto& core = *core_;
  if (core.thread.joinable()) {
    core.stop_flag = true;
    {
      std::lock_guard lock(core.send_mu);
      if (core.fd != NO_SOCKET) ::shutdown(core.fd, SHUT_READ);  // wakes the receive at once
    }
    bool ended;
    {
      std::unique_lock lock(core.done_mu);
      ended = core.done_cv.wait_for(lock, std::chrono::seconds(2), [&] { return core.done; });
    }
    if (ended) {
      core.thread.join();
    } else {
      core.thread.detach();  // it still holds the core; the socket closes with it
    }
    std::lock_guard lock(core.send_mu);
    if (ended && core.fd != NO_SOCKET) {
      close_socket(core.fd);
      core.fd = NO_SOCKET;
    }
    core.send_list.clear();
    core.advertised.reset();
  }
  std::lock_guard lock(state_mu_);
  active_ = false;
}

bool MdnsAdvertiser::set_pairing(bool is_open) {
  if (core_->pairing.exchange(is_open) == is_open) return false;
  announce_now();
  return true;
}

void MdnsAdvertiser::announce_now() {
  try {
    core_->send(core_->announcement());
  } catch (const std::exception&) {
  }
}

bool MdnsAdvertiser::pairing() const { return core_->pairing.load(); }

bool MdnsAdvertiser::active() const {
  std::lock_guard lock(state_mu_);
  return active_;
}

std::optional<std::string> MdnsAdvertiser::reason() const {
  std::lock_guard lock(state_mu_);
  return reason_;
}

std::optional<Selection> MdnsAdvertiser::selection() const {
  std::lock_guard lock(state_mu_);
  return selection_;
}

std::string MdnsAdvertiser::address() const {
  std::optional<std::string> adv;
  {
    std::lock_guard lock(core_->send_mu);
    adv = core_->advertised;
  }
  return adv ? *adv : core_->local_ip_fn();
}

std::vector<std::string> MdnsAdvertiser::interfaces() const {
  std::lock_guard lock(core_->send_mu);
  return core_->send_list;
}

std::string MdnsAdvertiser::interface_detail() const {
  std::optional<Selection> sel = selection();
  if (!sel) return "not started";
  if (interfaces().empty()) return "os default (no viable interface found)";
  return sel->describe();
}

std::string MdnsAdvertiser::announcement() const { return core_->announcement(); }

std::optional<std::string> MdnsAdvertiser::answer(std::string_view packet) const {
  const auto types = wanted_types(parse_questions(packet), names_);
  if (types.empty()) return std::nullopt;
  return core_->build(types);
}

json::Object mdns_status_block(const MdnsAdvertiser* adv) {
  if (!adv) {
    return {{"mdns_active", false},
            {"mdns_reason", "disabled (--no-mdns)"},
            {"mdns_name", nullptr},
            {"mdns_interfaces", json::Array{}},
            {"mdns_interface_detail", "disabled"}};
  }
  json::Array ifaces;
  for (const auto& ip : adv->interfaces()) ifaces.emplace_back(ip);
  const bool active = adv->active();
  return {{"mdns_active", active},
          {"mdns_reason", json::Value(adv->reason())},
          {"mdns_name", active ? json::Value(adv->instance_fqdn()) : json::Value()},
          {"mdns_interfaces", std::move(ifaces)},
          {"mdns_interface_detail", adv->interface_detail()}};
}

json::Array mdns_rejected_json(const MdnsAdvertiser* adv) {
  json::Array out;
  if (!adv) return out;
  auto sel = adv->selection();
  if (!sel) return out;
  for (const auto& [iface, why] : sel->rejected) {
    out.push_back(json::object({{"name", iface.name}, {"ip", iface.ip}, {"reason", why}}));
  }
  return out;
}

}  // namespace ostrel::discovery
