#include "panel/instance.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/local_server.hpp"

namespace ostrel::panel {
namespace {

namespace fs = std::filesystem;
using testing::LocalServer;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

TEST(IsLoopbackUrl, OnlyPlainHttpToTheAllowedHostsWithAnOptionalPort) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8766/", true},
      {"http://localhost:8766/", true},
      {"http://[::1]:8766/", true},
      {"http://::1:8766/", true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8766", true},
      {"http://127.0.0.1:8766/panel?x=1#y", true},
      {"https://127.0.0.1:8766/", false},
      {"HTTP://127.0.0.1:8766/", false},
      {"http://192.168.1.20:8766/", false},
      {"http://127.0.0.2:8766/", false},
      {"http://user@127.0.0.1:8766/", false},
      {"http://evil.example@127.0.0.1/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://127.0.0.1:8766@evil.example/", false},
      {"http://localhost:/", false},
      {"http://localhost:87a6/", false},
      {"http://localhost:8766#x", false},
      {"http://LOCALHOST:8766/", false},
      {" http://127.0.0.1:8766/", false},
      {"http://", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.ok) << c.url;
}

TEST(UrlFile, WriteReadAndClearWithOwnership) {
  const fs::path dir = testing::make_temp_dir() / "nested" / "config";
  const fs::path file = url_file_path(dir);
  EXPECT_EQ(file, dir / "panel-url");
  EXPECT_EQ(read_url_file(dir), std::nullopt);  // missing

  write_url_file(dir, "http://127.0.0.1:50123/");  // creates the folders
  EXPECT_EQ(slurp(file), "http://127.0.0.1:50123/\n");
  EXPECT_EQ(read_url_file(dir), "http://127.0.0.1:50123/");

  // Another companion's URL: left alone. Our own: removed.
  clear_url_file(dir, "http://127.0.0.1:8766/");
  EXPECT_TRUE(fs::exists(file));
  clear_url_file(dir, "http://127.0.0.1:50123/");
  EXPECT_FALSE(fs::exists(file));
  clear_url_file(dir, "http://127.0.0.1:50123/");  // missing file: nothing happens

  struct Case {
    const char* what;
    std::string content;
    std::optional<std::string> read;
  } cases[] = {
      {"white space around", " \t\r\n http://127.0.0.1:50123/ \n\n", "http://127.0.0.1:50123/"},
      {"empty", "", std::nullopt},
      {"only white space", " \n\t", std::nullopt},
      {"not loopback", "http://192.168.1.20:8766/\n", std::nullopt},
      {"user part", "http://me@127.0.0.1:8766/\n", std::nullopt},
      {"not utf-8", "http://127.0.0.1:8766/\xff\n", std::nullopt},
      {"utf-8 path", "http://127.0.0.1:8766/\xc3\xa9\n", "http://127.0.0.1:8766/\xc3\xa9"},
  };
  for (const auto& c : cases) {
    put(file, c.content);
    EXPECT_EQ(read_url_file(dir), c.read) << c.what;
  }

  // Without a URL the file goes whatever it holds; with one, a file that does
  // not name it (even an unreadable one) stays.
  put(file, "http://192.168.1.20:8766/\n");
  clear_url_file(dir, "http://192.168.1.20:8766/");
  EXPECT_TRUE(fs::exists(file));
  clear_url_file(dir);
  EXPECT_FALSE(fs::exists(file));
}

TEST(UrlFile, WriteFailureIsIgnored) {
  const fs::path dir = testing::make_temp_dir();
  fs::create_directory(url_file_path(dir));  // a folder where the file should be
  write_url_file(dir, "http://127.0.0.1:8766/");
  EXPECT_EQ(read_url_file(dir), std::nullopt);
}

LocalServer panel_server() {
  return LocalServer({"--server-header", "ostrel-companion-panel/0.2.6"});
}

std::string url_of(const LocalServer& s) { return s.base_url("http") + "/"; }

TEST(ProbePanel, RecognisesThePanelOnlyByItsServerHeader) {
  LocalServer panel = panel_server();
  LocalServer stranger({"--server-header", "nginx/1.22.1"});
  LocalServer bare({"--server-header", ""});
  LocalServer other_header(
      {"--server-header", "nginx", "--header", "X-Server: ostrel-companion-panel"});

  EXPECT_TRUE(probe_panel(url_of(panel)));
  // Whatever path the URL carries, the probe asks for "/" with HEAD.
  EXPECT_TRUE(probe_panel(panel.base_url("http") + "/some/page?x=1"));
  EXPECT_FALSE(probe_panel(url_of(stranger)));
  EXPECT_FALSE(probe_panel(url_of(bare)));
  EXPECT_FALSE(probe_panel(url_of(other_header)));
  EXPECT_TRUE(probe_panel("http://localhost:" + std::to_string(panel.port()) + "/"));

  const auto requests = panel.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.find("method")->as_string(), "HEAD");
    EXPECT_EQ(r.find("path")->as_string(), "/");
  }
  const auto& headers = requests[0].find("headers")->as_array();
  ASSERT_FALSE(headers.empty());
  EXPECT_EQ(headers[0].as_array()[0].as_string(), "Host");
  EXPECT_EQ(headers[0].as_array()[1].as_string(), "127.0.0.1:" + std::to_string(panel.port()));
}

TEST(ProbePanel, ServerThatNeverAnswersCostsOnlyTheProbeTimeOut) {
  LocalServer silent({"--mode", "silent"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_panel(url_of(silent)));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(elapsed, 0.55);
  EXPECT_LT(elapsed, 1.2);
}

TEST(FindRunningPanel, PrefersTheRecordedUrlThenTriesThePort) {
  const fs::path dir = testing::make_temp_dir();
  LocalServer recorded = panel_server();
  LocalServer on_port = panel_server();
  LocalServer stranger({"--server-header", "nginx"});

  // The file's URL (white space around it) wins, and the port is not tried.
  put(url_file_path(dir), "  " + url_of(recorded) + " \n");
  EXPECT_EQ(find_running_panel(dir, on_port.port()), url_of(recorded));
  EXPECT_TRUE(on_port.requests().empty());

  // A stale file naming a stranger: the port's panel is found.
  put(url_file_path(dir), url_of(stranger) + "\n");
  EXPECT_EQ(find_running_panel(dir, on_port.port()), url_of(on_port));
  EXPECT_EQ(stranger.requests().size(), 1u);

  // The port's own server is a stranger and there is no file: nothing.
  fs::remove(url_file_path(dir));
  EXPECT_EQ(find_running_panel(dir, stranger.port()), std::nullopt);
  // The file names the port's URL: probed once, not twice.
  put(url_file_path(dir), url_of(stranger));
  EXPECT_EQ(find_running_panel(dir, stranger.port()), std::nullopt);
  EXPECT_EQ(stranger.requests().size(), 3u);
}

// A TCP listener that never accepts: a connection attempt would sit in its
// backlog and make it readable.
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(const char* address) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
      throw std::runtime_error(std::string("cannot listen on ") + address);
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  bool connection_pending() const {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 100) > 0;
  }
};

TEST(FindRunningPanel, NeverConnectsToAUrlThatIsNotLoopback) {
  const fs::path dir = testing::make_temp_dir();
  // 127.0.0.2 is a loopback address to the kernel but not an allowed host,
  // and a user part hides what the host really is.
  Listener other_loopback("127.0.0.2");
  Listener behind_user("127.0.0.1");
  for (const std::string& url : {"http://127.0.0.2:" + std::to_string(other_loopback.port) + "/",
                                 "http://me@127.0.0.1:" + std::to_string(behind_user.port) + "/",
                                 std::string("http://192.168.1.20:8766/")}) {
    put(url_file_path(dir), url + "\n");
    EXPECT_EQ(find_running_panel(dir, 0), std::nullopt) << url;
    EXPECT_FALSE(probe_panel(url)) << url;
    EXPECT_FALSE(open_url(url)) << url;
  }
  EXPECT_FALSE(other_loopback.connection_pending());
  EXPECT_FALSE(behind_user.connection_pending());

  // The listener itself works: a loopback URL does reach it.
  EXPECT_FALSE(probe_panel("http://127.0.0.1:" + std::to_string(behind_user.port) + "/", 0.2));
  EXPECT_TRUE(behind_user.connection_pending());
}

// Runs open_url with PATH pointing at a folder holding a fake opener.
class OpenUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir();
    saved_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  void install_opener(int exit_code) {
    const fs::path script = dir_ / "xdg-open";
    put(script, "#!/bin/sh\nprintf '%s' \"$#\" > '" + (dir_ / "argc").string() +
                    "'\nprintf '%s' \"$1\" > '" + (dir_ / "argv1").string() + "'\nexit " +
                    std::to_string(exit_code) + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }

  fs::path dir_;
  std::string saved_path_;
};

TEST_F(OpenUrl, HandsTheUrlToTheOpenerAsOneArgumentWithoutAShell) {
  install_opener(0);
  const std::string url =
      "http://127.0.0.1:8766/?a=1&b=$(touch " + (dir_ / "pwned").string() + ");echo 'x' \"y\"";
  EXPECT_TRUE(open_url(url));
  EXPECT_EQ(slurp(dir_ / "argc"), "1");
  EXPECT_EQ(slurp(dir_ / "argv1"), url);
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(OpenUrl, FalseWhenTheOpenerFailsIsMissingOrTheUrlIsNotLoopback) {
  EXPECT_FALSE(open_url("http://127.0.0.1:8766/"));  // no opener on PATH
  install_opener(3);
  EXPECT_FALSE(open_url("http://127.0.0.1:8766/"));
  install_opener(0);
  fs::remove(dir_ / "argv1");
  EXPECT_FALSE(open_url("https://127.0.0.1:8766/"));
  EXPECT_FALSE(open_url("http://192.168.1.20:8766/"));
  EXPECT_FALSE(fs::exists(dir_ / "argv1"));  // never started
}

TEST(IsATerminal, OnlyARealTerminalCounts) {
  EXPECT_FALSE(is_a_terminal(-1));
  EXPECT_FALSE(is_a_terminal(static_cast<std::FILE*>(nullptr)));

  const fs::path dir = testing::make_temp_dir();
  std::FILE* file = std::fopen((dir / "out.log").c_str(), "w");
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(is_a_terminal(file));
  std::fclose(file);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(is_a_terminal(fds[1]));
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(is_a_terminal(fds[1]));  // closed

  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int follower = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(follower, 0);
  EXPECT_TRUE(is_a_terminal(follower));
  close(follower);
  close(master);
}

TEST(SecretsMayBeWritten, FollowsWhereStandardOutputGoes) {
  // Point standard output at a file, then at a terminal, and restore it.
  const int saved = dup(STDOUT_FILENO);
  const fs::path dir = testing::make_temp_dir();
  const int file = open((dir / "out.log").c_str(), O_WRONLY | O_CREAT, 0600);
  dup2(file, STDOUT_FILENO);
  const bool to_file = secrets_may_be_written();
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  grantpt(master);
  unlockpt(master);
  const int follower = open(ptsname(master), O_RDWR | O_NOCTTY);
  dup2(follower, STDOUT_FILENO);
  const bool to_terminal = secrets_may_be_written();
  dup2(saved, STDOUT_FILENO);
  for (int fd : {saved, file, follower, master}) close(fd);
  EXPECT_FALSE(to_file);
  EXPECT_TRUE(to_terminal);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

pairing::PairingInfo sample_info() {
  pairing::PairingInfo info;
  info.host = "192.168.1.20";
  info.ws_port = 8765;
  info.name = "Sim PC";
  info.token = "Zx9_k2LmQp4Rt7Vw0Yb3cA";
  return info;
}

TEST(HeadlessPairingReport, WithheldWhenOutputIsNotATerminal) {
  const std::string report = headless_pairing_report(sample_info(), "004 112 900", false);
  EXPECT_EQ(report,
            "  pair:        (withheld -- this output is being written to a file)\n"
            "  open the control panel to see the pairing link, code and QR.");
  EXPECT_EQ(report.find("Zx9_k2LmQp4Rt7Vw0Yb3cA"), std::string::npos);
  EXPECT_EQ(report.find("004"), std::string::npos);
}

TEST(HeadlessPairingReport, TerminalGetsLinkCodeAndQr) {
  const auto info = sample_info();
  const std::string link = info.url();
  const std::string qr = pairing::qr_ascii(link, 2);

  const auto lines = lines_of(headless_pairing_report(info, "004 112 900", true));
  ASSERT_GT(lines.size(), 4u);
  EXPECT_EQ(lines[0], "  pair:        " + link);
  EXPECT_EQ(lines[1], "  or type:     004 112 900");
  EXPECT_EQ(lines[2], "");
  std::vector<std::string> expected_qr;
  for (const auto& l : lines_of(qr)) {
    if (!l.empty()) expected_qr.push_back("  " + l);
  }
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), expected_qr);

  // No code (absent or empty): no "or type" line.
  for (const std::optional<std::string>& code :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto plain = lines_of(headless_pairing_report(info, code, true));
    EXPECT_EQ(plain[0], "  pair:        " + link);
    EXPECT_EQ(plain[1], "");
    EXPECT_EQ(plain.size(), expected_qr.size() + 2);
  }
}

TEST(HeadlessPairingReport, WithoutAQrEncoderTheTypedLinkRemains) {
  const auto info = sample_info();
  const std::string why = pairing::QrUnavailable().what();
  EXPECT_EQ(headless_pairing_report(info, "004 112 900", true, nullptr),
            "  pair:        " + info.url() + "\n  or type:     004 112 900\n" +
                "  qr:          unavailable (" + why + ")");
  EXPECT_EQ(headless_pairing_report(info, std::nullopt, true, nullptr),
            "  pair:        " + info.url() + "\n  qr:          unavailable (" + why + ")");
}

}  // namespace
}  // namespace ostrel::panel
