/*
 * Checks the mDNS advertiser at three levels: name building, repair and label encoding; the
 * records it builds and the answers it picks for parsed questions; and a running advertiser on a
 * real UDP socket. Responses are read back by answers(), a separate record walker that borrows
 * only decode_name for owner names. Queries are built by hand with header, question and query so
 * that malformed packets can be made too. Capture plugs into MdnsOptions: it supplies a settable
 * clock, a fixed fallback address and a single eth0 interface, and its send hook collects every
 * outgoing packet with its interface, waking waiters through a condition variable.
 */
#include "discovery/mdns.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ostrel::discovery {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- a reader of our own responses, independent of the encoder -----------

struct Record {
  std::string owner;
  std::uint16_t type;
  std::uint16_t klass;
  std::uint32_t ttl;
  std::string rdata;
};

// Reads a big-endian 16-bit field, the DNS wire order; at must leave two bytes in p.
std::uint16_t u16(std::string_view p, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(p[at]) << 8) |
                                    static_cast<unsigned char>(p[at + 1]));
}

std::vector<Record> answers(std::string_view p) {
  // The header must have id 0, flags 0x8400, and no question, authority or additional records; the
  // answer count at offset 6 drives the loop below.
  EXPECT_GE(p.size(), 12u);
  EXPECT_EQ(u16(p, 0), 0);
  EXPECT_EQ(u16(p, 2), 0x8400);
  EXPECT_EQ(u16(p, 4), 0);
  EXPECT_EQ(u16(p, 8), 0);
  EXPECT_EQ(u16(p, 10), 0);
  std::vector<Record> out;
  std::size_t pos = 12;
  for (int i = 0; i < u16(p, 6); ++i) {
    Record r;
    // decode_name moves pos past the owner name. The 10 fixed bytes after it are type, class, a
    // 32-bit TTL joined from two halves, and the rdata length.
    r.owner = decode_name(p, pos);
    r.type = u16(p, pos);
    r.klass = u16(p, pos + 2);
    r.ttl = (std::uint32_t{u16(p, pos + 4)} << 16) | u16(p, pos + 6);
    const auto len = u16(p, pos + 8);
    r.rdata = std::string(p.substr(pos + 10, len));
    pos += 10 + len;
    out.push_back(r);
  }
  // Every byte must belong to a record, so trailing data or a wrong answer count fails here.
  EXPECT_EQ(pos, p.size());
  return out;
}

std::vector<std::uint16_t> types_of(const std::vector<Record>& rs) {
  std::vector<std::uint16_t> t;
  for (const auto& r : rs) t.push_back(r.type);
  return t;
}

std::vector<std::string> txt_of(const std::string& rdata) {
  std::vector<std::string> out;
  // TXT rdata is a run of length-prefixed strings: one length byte n, then n bytes.
  for (std::size_t i = 0; i < rdata.size();) {
    const auto n = static_cast<unsigned char>(rdata[i]);
    out.push_back(rdata.substr(i + 1, n));
    i += 1 + n;
  }
  return out;
}

// Only the question count at offsets 4 and 5 is set; id and flags stay zero.
std::string header(std::uint16_t qdcount) {
  std::string h(12, '\0');
  h[4] = static_cast<char>(qdcount >> 8);
  h[5] = static_cast<char>(qdcount & 0xFF);
  return h;
}

std::string question(std::string_view raw_name, std::uint16_t type) {
  std::string q(raw_name);
  q.push_back(static_cast<char>(type >> 8));
  q.push_back(static_cast<char>(type & 0xFF));
  q += std::string("\x80\x01", 2);  // class IN with the unicast-response bit
  return q;
}

// Builds a complete query with one question per pair, each name encoded by encode_name.
std::string query(std::initializer_list<std::pair<std::string, std::uint16_t>> qs) {
  std::string p = header(static_cast<std::uint16_t>(qs.size()));
  for (const auto& [name, type] : qs) p += question(encode_name(name), type);
  return p;
}

MdnsOptions quiet_options(std::string host = "box") {
  MdnsOptions o;
  o.host = std::move(host);
  o.local_ip_fn = [] { return std::string("10.1.2.3"); };
  return o;
}

// ---- names and encoding -----------------------------------------------------

TEST(MdnsNames, DefaultsAndFullNames) {
  // Without an instance name, the host up to its first dot is used, so "box.example" gives "box";
  // an empty name and empty host fall back to "ostrel".
  auto n = make_names(std::nullopt, "box.example");
  EXPECT_EQ(n.instance_name, "box");
  EXPECT_EQ(n.host_name, "box.local");
  EXPECT_EQ(n.instance_fqdn, "box._ostrel._tcp.local");
  EXPECT_EQ(make_names(std::string(""), "").instance_name, "ostrel");
  EXPECT_EQ(make_names(std::nullopt, "").host_name, "ostrel.local");
  EXPECT_EQ(make_names(std::string("Pilot Rig"), "box").instance_fqdn,
            "Pilot Rig._ostrel._tcp.local");
}

TEST(MdnsEncode, NamesAndTheirFailures) {
  // Leading and trailing dots add no empty label: ".ab.c." encodes as length 2, "ab", length 1,
  // "c" and the zero terminator.
  EXPECT_EQ(encode_name(".ab.c."), std::string("\x02"
                                               "ab"
                                               "\x01"
                                               "c"
                                               "\0",
                                               6));
  // 63 bytes is the longest accepted label: one length byte, 63 bytes and the terminator make 65.
  EXPECT_EQ(encode_name(std::string(63, 'x')).size(), 65u);
  try {
    encode_name("a." + std::string(64, 'y') + ".local");
    FAIL() << "no error";
  } catch (const DnsEncodeError& e) {
    EXPECT_EQ(std::string(e.what()), "dns label too long: '" + std::string(64, 'y') + "'");
  }
  // Non-ASCII bytes and an empty label between two dots both throw instead of being encoded.
  EXPECT_THROW(encode_name("J\xC3\xBCrgen.local"), DnsEncodeError);
  EXPECT_THROW(encode_name("a..b"), DnsEncodeError);
}

TEST(MdnsEncode, UnencodableNamesAreRepairedAndReported) {
  struct Case {
    std::optional<std::string> instance;
    std::string host;
    std::string want_instance;
    std::string want_host;
    std::string problem_part;
  } cases[] = {
      {std::string(70, 'n'), "box", std::string(63, 'n'), "box.local", "dns label too long"},
      {std::string("J\xC3\xBCrgen's Rig"), "box", "J-rgen's Rig", "box.local", "not ascii"},
      {std::nullopt, "PC-\xE5\xBC\xA0\xE4\xB8\x89", "PC---", "PC---.local", "not ascii"},
      {std::string("a..b"), "box", "a.b", "box.local", "empty dns label"},
  };
  for (const auto& c : cases) {
    // check_names returns encodable names plus a problem text. A 70-byte label is cut to 63, and
    // each multi-byte character becomes one '-', so one two-byte character gives one dash and two
    // three-byte characters give two. An empty label is dropped, and the repaired host still gets
    // ".local".
    auto checked = check_names(make_names(c.instance, c.host));
    ASSERT_TRUE(checked.problem) << c.want_instance;
    EXPECT_THAT(*checked.problem, HasSubstr(c.problem_part));
    EXPECT_EQ(checked.names.instance_name, c.want_instance);
    EXPECT_EQ(checked.names.host_name, c.want_host);
    EXPECT_NO_THROW(encode_name(checked.names.instance_fqdn));
  }
  // A plain ASCII host and no instance name leave problem empty.
  EXPECT_FALSE(check_names(make_names(std::nullopt, "box")).problem);
}

TEST(MdnsRecords, AnnouncementHoldsFourRecordsWithCacheFlushBits) {
  MdnsAdvertiser adv(8765, 8080, std::nullopt, std::nullopt, nullptr, quiet_options());
  // Records come in the order PTR, SRV, TXT, A, all with a 120 s TTL.
  auto rs = answers(adv.announcement());
  ASSERT_EQ(types_of(rs), (std::vector<std::uint16_t>{TYPE_PTR, TYPE_SRV, TYPE_TXT, TYPE_A}));
  for (const auto& r : rs) EXPECT_EQ(r.ttl, 120u);
  EXPECT_EQ(rs[0].owner, "_ostrel._tcp.local");
  EXPECT_EQ(rs[0].klass, 1);  // shared: no cache-flush bit
  std::size_t at = 0;
  EXPECT_EQ(decode_name(rs[0].rdata, at), "box._ostrel._tcp.local");
  EXPECT_EQ(rs[1].owner, "box._ostrel._tcp.local");
  // The other three records carry 0x8001: class 1 with the top cache-flush bit set.
  EXPECT_EQ(rs[1].klass, 0x8001);
  // SRV rdata: priority 0, weight 0, then the first constructor argument 8765 as the port, then
  // the target name from offset 6.
  EXPECT_EQ(u16(rs[1].rdata, 0), 0);
  EXPECT_EQ(u16(rs[1].rdata, 2), 0);
  EXPECT_EQ(u16(rs[1].rdata, 4), 8765);
  at = 6;
  EXPECT_EQ(decode_name(rs[1].rdata, at), "box.local");
  EXPECT_EQ(rs[2].klass, 0x8001);
  // TXT strings come in a fixed order, with ws and http taken from the first two constructor
  // arguments.
  EXPECT_THAT(txt_of(rs[2].rdata), ElementsAre("txtvers=1", "proto=1", "ws=8765", "http=8080",
                                               "aux=5x3", "auxpos=2,3,3,2,2"));
  EXPECT_EQ(rs[3].owner, "box.local");
  EXPECT_EQ(rs[3].klass, 0x8001);
  EXPECT_EQ(rs[3].rdata, std::string("\x0A\x01\x02\x03", 4));  // local_ip() before start
}

TEST(MdnsRecords, HttpOffGivesZero) {
  // Without an HTTP port the entry reads http=0; with the third argument true, "pairing=1" is
  // appended as the last string.
  EXPECT_THAT(
      txt_strings(9000, std::nullopt, false),
      ElementsAre("txtvers=1", "proto=1", "ws=9000", "http=0", "aux=5x3", "auxpos=2,3,3,2,2"));
  EXPECT_EQ(txt_strings(9000, 1, true).back(), "pairing=1");
}

// ---- question parsing and answering -----------------------------------------

TEST(MdnsAnswer, TableOfQuestions) {
  // No HTTP port here; answer() returns nullopt when nothing in the packet concerns this service.
  MdnsAdvertiser adv(8765, std::nullopt, std::nullopt, std::nullopt, nullptr, quiet_options());
  const std::vector<std::uint16_t> all = {TYPE_PTR, TYPE_SRV, TYPE_TXT, TYPE_A};
  struct Case {
    std::string packet;
    std::vector<std::uint16_t> want;  // empty: no answer at all
  } cases[] = {
      {query({{"_OSTREL._Tcp.LOCAL", TYPE_PTR}}), all},
      {query({{"_ostrel._tcp.local.", TYPE_ANY}}), all},
      {query({{"box._ostrel._tcp.local", TYPE_SRV}}), {TYPE_SRV, TYPE_A}},
      {query({{"box._ostrel._tcp.local", TYPE_TXT}}), {TYPE_TXT}},
      {query({{"BOX._ostrel._tcp.local", TYPE_ANY}}), {TYPE_SRV, TYPE_A, TYPE_TXT}},
      {query({{"box.local", TYPE_A}}), {TYPE_A}},
      {query({{"_ostrel._tcp.local", TYPE_PTR}, {"box.local", TYPE_A}}), all},
      {query({{"_other._tcp.local", TYPE_PTR}}), {}},
      {query({{"box.local", TYPE_TXT}}), {}},
      {query({{"box._ostrel._tcp.local", TYPE_A}}), {}},
      {header(0), {}},
      {std::string("\0\0\0\0\0\1\0\0\0\0\0", 11), {}},
  };
  // Matching ignores case and a trailing dot. The service name with PTR or ANY gets all four
  // records; the instance gets SRV plus A for SRV, only TXT for TXT, and SRV, A, TXT for ANY; the
  // host answers only A. Two questions merge into one answer without repeats. Foreign names, types
  // a name does not own, a packet without questions, and an 11-byte packet shorter than a header
  // get no answer.
  for (const auto& c : cases) {
    auto resp = adv.answer(c.packet);
    if (c.want.empty()) {
      EXPECT_FALSE(resp.has_value());
    } else {
      ASSERT_TRUE(resp.has_value());
      EXPECT_EQ(types_of(answers(*resp)), c.want);
    }
  }
}

TEST(MdnsParse, CompressionPointersLoopsAndTruncation) {
  // Question 1 spells the service name at offset 12; question 2 is "box"
  // followed by a pointer to it.
  std::string p = header(2);
  // The first question's name starts at offset 12, right after the header, which is where pointer
  // 0xC00C leads.
  p += question(encode_name("_ostrel._tcp.local"), TYPE_PTR);
  p += question(std::string("\x03"
                            "box"
                            "\xC0\x0C",
                            6),
                TYPE_TXT);
  EXPECT_EQ(parse_questions(p), (std::vector<Question>{{"_ostrel._tcp.local", TYPE_PTR},
                                                       {"box._ostrel._tcp.local", TYPE_TXT}}));

  // A pointer to itself: decoding stops after 16 jumps, the question's type is
  // read after the first pointer.
  std::string loop = header(1) + question(std::string("\xC0\x0C", 2), TYPE_A);
  // The name at offset 12 is itself the pointer, so every jump lands on the same pointer; the name
  // stays empty, and the type comes from the two bytes after that first pointer.
  auto qs = parse_questions(loop);
  ASSERT_EQ(qs.size(), 1u);
  EXPECT_EQ(qs[0].name, "");
  EXPECT_EQ(qs[0].type, TYPE_A);

  // A label that points back to itself grows the name until the guard ends it.
  std::string grow = header(1) + question(std::string("\x01"
                                                      "a"
                                                      "\xC0\x0C",
                                                      4),
                                          TYPE_A);
  // Each jump back to offset 12 reads label "a" again: the first read plus one per jump over 16
  // jumps gives 17 labels.
  qs = parse_questions(grow);
  ASSERT_EQ(qs.size(), 1u);
  EXPECT_EQ(qs[0].name, "a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a");

  // The packet ends inside the second question: the first one still counts.
  std::string cut = header(2) + question(encode_name("box.local"), TYPE_A) + encode_name("x");
  // The second name ends the packet with no type or class after it, so that question is dropped
  // and the first is kept.
  EXPECT_EQ(parse_questions(cut), (std::vector<Question>{{"box.local", TYPE_A}}));

  // A label running past the end, and a byte above 127 that matches nothing.
  EXPECT_TRUE(parse_questions(header(1) + std::string("\x09"
                                                      "abc",
                                                      4))
                  .empty());
  // A length byte of 9 with only three bytes after it yields no question at all. Here the lone
  // byte 0xF0 is not valid UTF-8, so decoding replaces it with U+FFFD, written as EF BF BD.
  auto odd = parse_questions(header(1) + question(std::string("\x03"
                                                              "b\xF0x"
                                                              "\x05"
                                                              "local\0",
                                                              12),
                                                  TYPE_A));
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].name, "b\xEF\xBF\xBDx.local");
}

// ---- the running advertiser on a real socket ---------------------------------

std::uint16_t free_udp_port() {
  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reports; the
  // socket is then closed so the advertiser can bind that port.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void send_to(std::uint16_t port, const std::string& packet) {
  // An unconnected UDP socket sends one datagram to the loopback port and closes at once; replies
  // are seen through the send hook, not read here.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
}

// Captures what the advertiser sends instead of multicasting it.
struct Capture {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> sent;  // packet, interface
  // Atomic because the advertiser's thread reads it through the clock hook while the test changes
  // it.
  std::atomic<double> now{0.0};
  // Log lines, guarded by mu because the log callback takes the same mutex as the send hook.
  std::vector<std::string> lines;

  MdnsOptions options(std::uint16_t port, std::optional<std::string> host = "box") {
    MdnsOptions o;
    o.host = std::move(host);
    o.port = port;
    // The advertiser sees only this clock, so its announcement timers move only when the test sets
    // now.
    o.clock = [this] { return now.load(); };
    o.local_ip_fn = [] { return std::string("10.1.2.3"); };
    o.select_fn = [](const std::optional<std::string>& ov) {
      // The host's real LAN address, so the group join succeeds; nothing is
      // multicast, the send hook takes every packet.
      NetInterface n;
      n.name = "eth0";
      n.ip = local_ip();
      return select_interfaces({n}, ov);
    };
    // Every outgoing packet lands here with its interface name, and any waiter in wait_for is
    // woken.
    o.send_hook = [this](const std::string& p, const std::string& iface) {
      std::lock_guard l(mu);
      sent.emplace_back(p, iface);
      cv.notify_all();
    };
    return o;
  }
  LogFn log() {
    return [this](std::string_view l) {
      std::lock_guard g(mu);
      lines.emplace_back(l);
    };
  }
  // Packets with this many answers.
  int count(int ancount) {
    std::lock_guard l(mu);
    int n = 0;
    // Announcements and full answers carry 4 records, while a lone A answer carries 1, so the
    // answer count at offset 6 tells them apart.
    for (const auto& [p, _] : sent) n += u16(p, 6) == ancount;
    return n;
  }
  bool wait_for(int ancount, int n) {
    std::unique_lock l(mu);
    // Gives up after 5 s and returns false, so a missing packet fails the test instead of hanging
    // it.
    return cv.wait_for(l, std::chrono::seconds(5), [&] {
      int k = 0;
      for (const auto& [p, _] : sent) k += u16(p, 6) == ancount;
      return k >= n;
    });
  }
};

TEST(MdnsAdvertiser, PortHeldExclusivelyFailsStartWithReason) {
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);  // no SO_REUSEADDR / SO_REUSEPORT
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Bound to port 0 on all addresses; the chosen port is read back and handed to the advertiser,
  // whose own bind then fails.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);

  Capture cap;
  MdnsAdvertiser adv(8765, 8080, std::nullopt, std::nullopt, cap.log(), cap.options(port));
  // start reports the failure by returning false and setting reason to the system's error text; it
  // does not throw.
  EXPECT_FALSE(adv.start());
  EXPECT_FALSE(adv.active());
  ASSERT_TRUE(adv.reason());
  EXPECT_THAT(*adv.reason(), HasSubstr("Address already in use"));
  EXPECT_FALSE(adv.selection().has_value());
  EXPECT_EQ(adv.interface_detail(), "not started");
  // Exactly one log line, which points the user to manual entry.
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0],
            "[mdns] unavailable: " + *adv.reason() + " -- use manual host:port entry");
  adv.announce_now();  // no socket: nothing goes out
  EXPECT_TRUE(cap.sent.empty());
  auto block = json::Value(mdns_status_block(&adv));
  // The status block shows the failure: inactive, the reason, no name, no interfaces and "not
  // started".
  EXPECT_EQ(json::dump(block),
            "{\"mdns_active\": false, \"mdns_reason\": " + json::dump(json::Value(*adv.reason())) +
                ", \"mdns_name\": null, \"mdns_interfaces\": [], \"mdns_interface_detail\": \"not "
                "started\"}");
  ::close(holder);
}

TEST(MdnsAdvertiser, AnnouncesAnswersAndTracksPairing) {
  const std::string ip = local_ip();
  // Joining the group needs a routed address; with only loopback the test cannot run.
  if (ip == "127.0.0.1") GTEST_SKIP() << "no routed interface to join the group on";
  Capture cap;
  const auto port = free_udp_port();
  MdnsAdvertiser adv(8765, std::nullopt, std::nullopt, std::nullopt, cap.log(), cap.options(port));
  ASSERT_TRUE(adv.start());
  EXPECT_TRUE(adv.active());
  EXPECT_FALSE(adv.reason());
  EXPECT_EQ(adv.interfaces(), (std::vector<std::string>{ip}));
  EXPECT_EQ(adv.address(), ip);
  EXPECT_EQ(adv.interface_detail(), "eth0=" + ip);
  EXPECT_EQ(cap.lines.at(0), "[mdns] advertising box._ostrel._tcp.local on " + ip);
  EXPECT_EQ(cap.lines.at(1), "[mdns] interface: eth0=" + ip);

  // First pass announces at once; the next two need 0.25 s each on the clock.
  ASSERT_TRUE(cap.wait_for(4, 1));
  // Sends an A query and waits for the nth one-record answer, pacing each check on the
  // advertiser's loop after a clock change.
  auto sync = [&](int answers_of_a) {
    send_to(port, query({{"box.local", TYPE_A}}));
    ASSERT_TRUE(cap.wait_for(1, answers_of_a));
  };
  sync(1);
  EXPECT_EQ(cap.count(4), 1);
  // 0.3 s is past the 0.25 s gap, so the second announcement goes out; 0.6 s is 0.3 s later, which
  // gives the third.
  cap.now = 0.3;
  sync(2);
  EXPECT_EQ(cap.count(4), 2);
  cap.now = 0.6;
  sync(3);
  EXPECT_EQ(cap.count(4), 3);
  // With the third announcement at 0.6 s, the periodic one is due at 60.6 s: 30.0 sends nothing
  // and 60.7 sends the fourth.
  cap.now = 30.0;
  sync(4);
  EXPECT_EQ(cap.count(4), 3);  // the periodic one is 60 s after the third
  cap.now = 60.7;
  sync(5);
  EXPECT_EQ(cap.count(4), 4);

  // A PTR query is answered with all four records, on the send-list address.
  send_to(port, query({{"_ostrel._tcp.local", TYPE_PTR}}));
  // The PTR answer is the fifth four-record packet, sent on the selected interface's address.
  ASSERT_TRUE(cap.wait_for(4, 5));
  {
    std::lock_guard l(cap.mu);
    EXPECT_EQ(cap.sent.back().second, ip);
    auto rs = answers(cap.sent.back().first);
    // parse_ipv4 puts the first octet in the top byte, so shifts by 24, 16, 8 and 0 give the A
    // rdata in wire order.
    const auto a = *parse_ipv4(ip);  // the advertised address
    EXPECT_EQ(rs[3].rdata, std::string({static_cast<char>(a >> 24), static_cast<char>(a >> 16),
                                        static_cast<char>(a >> 8), static_cast<char>(a)}));
  }

  // Pairing: one announcement per change, none for a repeat.
  EXPECT_TRUE(adv.set_pairing(true));
  // The count is checked without waiting, so set_pairing has sent its announcement before
  // returning; repeating the same value returns false and sends nothing.
  EXPECT_EQ(cap.count(4), 6);
  EXPECT_FALSE(adv.set_pairing(true));
  EXPECT_EQ(cap.count(4), 6);
  {
    std::lock_guard l(cap.mu);
    EXPECT_EQ(txt_of(answers(cap.sent.back().first)[2].rdata).back(), "pairing=1");
  }
  EXPECT_TRUE(adv.set_pairing(false));
  {
    std::lock_guard l(cap.mu);
    // After pairing is switched off, the TXT strings end with auxpos again: the pairing entry is
    // gone.
    EXPECT_EQ(txt_of(answers(cap.sent.back().first)[2].rdata).back(), "auxpos=2,3,3,2,2");
  }

  auto block = json::Value(mdns_status_block(&adv));
  EXPECT_EQ(json::dump(block),
            "{\"mdns_active\": true, \"mdns_reason\": null, \"mdns_name\": "
            "\"box._ostrel._tcp.local\", \"mdns_interfaces\": [\"" +
                ip + "\"], \"mdns_interface_detail\": \"eth0=" + ip + "\"}");

  const auto before = std::chrono::steady_clock::now();
  adv.stop();
  // stop must return within 900 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
  EXPECT_FALSE(adv.active());
  EXPECT_TRUE(adv.interfaces().empty());
  // With no interfaces left, address falls back to the local_ip_fn value.
  EXPECT_EQ(adv.address(), "10.1.2.3");
  EXPECT_TRUE(adv.selection().has_value());  // kept after stop
  const int sent_at_stop = cap.count(4);
  adv.announce_now();  // no socket any more
  EXPECT_EQ(cap.count(4), sent_at_stop);
}

TEST(MdnsAdvertiser, OverrideMatchingNothingFallsBackToOsDefault) {
  Capture cap;
  // The override "wlan9" matches no interface, so eth0 is rejected and the advertiser still starts
  // on the OS default route.
  MdnsAdvertiser adv(8765, 8080, std::nullopt, std::string("wlan9"), cap.log(),
                     cap.options(free_udp_port()));
  ASSERT_TRUE(adv.start());
  EXPECT_TRUE(adv.interfaces().empty());
  EXPECT_EQ(adv.interface_detail(), "os default (no viable interface found)");
  EXPECT_EQ(adv.address(), "10.1.2.3");
  EXPECT_THAT(cap.lines, ::testing::Contains("[mdns]   skipped eth0 " + local_ip() +
                                             ": override matched nothing"));
  // mdns_rejected_json lists each rejected interface with its name, address and reason.
  auto rejected = json::Value(mdns_rejected_json(&adv));
  EXPECT_EQ(json::dump(rejected), "[{\"name\": \"eth0\", \"ip\": \"" + local_ip() +
                                      "\", \"reason\": \"override matched nothing\"}]");
  ASSERT_TRUE(cap.wait_for(4, 1));
  std::lock_guard l(cap.mu);
  EXPECT_EQ(cap.sent.front().second, "");  // one send, by OS routing
}

TEST(MdnsAdvertiser, RepairedNameIsLoggedAndInTheReason) {
  Capture cap;
  // A 70-byte instance name is repaired to 63 bytes; start still succeeds, and reason describes
  // the repair rather than a failure.
  MdnsAdvertiser adv(8765, 8080, std::string(70, 'r'), std::nullopt, cap.log(),
                     cap.options(free_udp_port()));
  ASSERT_TRUE(adv.start());
  EXPECT_TRUE(adv.active());
  const std::string label(63, 'r');
  EXPECT_EQ(adv.instance_fqdn(), label + "._ostrel._tcp.local");
  ASSERT_TRUE(adv.reason());
  EXPECT_EQ(*adv.reason(), "name repaired: dns label too long: '" + std::string(70, 'r') +
                               "' -- advertising as '" + label + "'");
  EXPECT_THAT(cap.lines.at(0), HasSubstr("[mdns] name cannot be advertised as given"));
  EXPECT_TRUE(adv.set_pairing(true));  // builds records without throwing
  ASSERT_TRUE(cap.wait_for(4, 1));
}

TEST(MdnsStatus, SwitchedOff) {
  // A null advertiser stands for mDNS switched off, which the block shows in both reason and
  // detail.
  EXPECT_EQ(json::dump(json::Value(mdns_status_block(nullptr))),
            "{\"mdns_active\": false, \"mdns_reason\": \"disabled (--no-mdns)\", \"mdns_name\": "
            "null, \"mdns_interfaces\": [], \"mdns_interface_detail\": \"disabled\"}");
}

TEST(LocalIp, IsAnAddress) { EXPECT_TRUE(parse_ipv4(local_ip())); }

}  // namespace
}  // namespace ostrel::discovery
