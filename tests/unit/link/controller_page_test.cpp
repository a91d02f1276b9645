// The controller page server over real loopback sockets: curl for ordinary
// requests, raw sockets for what curl would tidy up or refuse to send.
#include "link/controller_page.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "support/local_server.hpp"  // make_temp_dir

namespace ostrel::link {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Written to secret.txt outside the served folder; every raw reply is searched for it, so a leak
// through traversal or symlinks shows up.
constexpr const char* SECRET = "TOP-SECRET-CONTENT";

// Parsed HTTP answer; raw keeps the full text for failure messages and for the leak searches.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;

  // Returns "" for an absent header, so tests can compare a missing header against "" without
  // checking for presence first.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Splits at the first blank line: the body is everything after it. With no blank line, the whole
// text is treated as head and the body is empty.
Reply parse_reply(const std::string& text) {
  Reply r;
  r.raw = text;
  const auto head_end = text.find("\r\n\r\n");
  const std::string head = text.substr(0, head_end);
  r.body = head_end == std::string::npos ? std::string() : text.substr(head_end + 4);
  std::size_t pos = head.find("\r\n");
  const std::string status_line = head.substr(0, pos);
  // "HTTP/1.1 " is 9 characters, so the code sits at offsets 9–11. Without at least 12 characters
  // the status stays 0, which no test accepts.
  if (status_line.rfind("HTTP/", 0) == 0 && status_line.size() >= 12) {
    r.status = std::stoi(status_line.substr(9, 3));
  }
  // pos marks the CRLF ending the previous line, and each header line runs from pos + 2 to the
  // next CRLF. Lines without a colon are skipped, and a repeated name keeps its last value.
  while (pos != std::string::npos && pos < head.size()) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers[name] = value;
    }
    pos = next;
  }
  return r;
}

// Runs curl (Debian's) and returns what it printed: the response head, then
// the body. `args` go before the URL.
Reply curl(std::uint16_t port, const std::string& path, const std::string& args = "-D -") {
  // "-D -" prints the head before the body on stdout. 2>&1 folds curl's own errors into the output
  // so they appear in r.raw. --max-time bounds a hung server, and the URL is single-quoted for the
  // shell.
  const std::string cmd = "curl -sS --max-time 5 " + args +
                          " 'http://127.0.0.1:" + std::to_string(port) + path + "' 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // curl's exit status is ignored; a failed run shows up as status 0 in the parsed reply.
  pclose(pipe);
  return parse_reply(out);
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or `limit` passes; nullopt on the time limit.
std::optional<std::string> read_to_close(int fd, milliseconds limit = milliseconds(5000)) {
  std::string out;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    // A timeout yields nullopt, while a peer close yields the text read so far. So an empty string
    // means the server closed without answering.
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or interruption just loops, and the deadline check above ends the wait.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Sends `request` byte for byte and reads the answer to the close.
Reply raw(std::uint16_t port, const std::string& request) {
  // Sent with MSG_NOSIGNAL so a write to a socket the server already closed cannot kill the test
  // with SIGPIPE.
  const int fd = connect_to(port);
  if (fd < 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // The answer ends only when the server closes. On a timeout the Reply is empty with status 0.
  auto text = read_to_close(fd);
  ::close(fd);
  return parse_reply(text.value_or(""));
}

Reply raw_get(std::uint16_t port, const std::string& target) {
  // The target goes on the wire verbatim, with none of the dot-segment or escape clean-up curl
  // applies. Connection: close lets read_to_close end after one answer.
  return raw(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

void write_file(const fs::path& p, const std::string& content) {
  // Binary mode writes NUL and CR/LF bytes exactly as given.
  std::ofstream(p, std::ios::binary) << content;
}

// A static folder with a bit of everything, next to a secret it must never
// serve:
//   <tmp>/secret.txt
//   <tmp>/static/{index.html, config.json, app.webmanifest, icon.png, logo.svg,
//                 style.css, app.js, data.bin, pipe (a FIFO),
//                 inlink -> style.css, escape -> ../secret.txt, escdir -> ..,
//                 withindex/index.html, sub/{a&b<c>.txt, plain.txt, deeper/}}
class ControllerPage : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = ostrel::testing::make_temp_dir("ostrel-page");
    dir_ = base_ / "static";
    fs::create_directories(dir_ / "withindex");
    fs::create_directories(dir_ / "sub" / "deeper");
    write_file(base_ / "secret.txt", SECRET);
    write_file(dir_ / "index.html", "<h1>controller</h1>");
    write_file(dir_ / "config.json", R"({"ws_port": 1})");
    write_file(dir_ / "app.webmanifest", R"({"name": "varnel"})");
    write_file(dir_ / "icon.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    write_file(dir_ / "logo.svg", "<svg/>");
    write_file(dir_ / "style.css", "body{}");
    write_file(dir_ / "app.js", "let x = 1;");
    write_file(dir_ / "data.bin", "bytes");
    write_file(dir_ / "withindex" / "index.html", "<p>inner index</p>");
    write_file(dir_ / "sub" / "a&b<c>.txt", "odd name");
    write_file(dir_ / "sub" / "plain.txt", "plain");
    // Opening a FIFO for reading blocks until a writer appears, so the server must refuse anything
    // that is not a regular file.
    ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    // A relative link resolved inside the folder, pointing at a file that is allowed.
    fs::create_symlink("style.css", dir_ / "inlink");
    // The next two links lead outside the folder: one to the secret file, one to the parent folder
    // that holds it.
    fs::create_symlink(base_ / "secret.txt", dir_ / "escape");
    fs::create_directory_symlink(base_, dir_ / "escdir");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps teardown from throwing when removal fails.
    fs::remove_all(base_, ec);
  }

  // A started server on 127.0.0.1, port 0.
  std::unique_ptr<ControllerPageServer> serve(std::function<int()> source,
                                              ControllerPageServer::Limits limits = {}) {
    // Port 0 lets the kernel pick a free port; port() reports the bound one after start().
    auto server =
        std::make_unique<ControllerPageServer>("127.0.0.1", 0, dir_, std::move(source), limits);
    server->start();
    return server;
  }

  fs::path base_;
  fs::path dir_;
};

TEST_F(ControllerPage, ConfigJsonReportsTheWebSocketPort) {
  // Atomic because the server thread calls the source while this thread changes the value.
  std::atomic<int> ws_port{8765};
  auto server = serve([&] { return ws_port.load(); });
  ASSERT_NE(server->port(), 0);

  Reply r = curl(server->port(), "/config.json?x=1");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, R"({"ws_port": 8765})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // {"ws_port": 8765} is 17 bytes long.
  EXPECT_EQ(r.header("content-length"), "17");
  EXPECT_EQ(r.header("cache-control"), "no-store");

  // Read at the moment of the request: the bound port once the WebSocket
  // server has one.
  ws_port = 40123;
  EXPECT_EQ(curl(server->port(), "/config.json").body, R"({"ws_port": 40123})");

  // Only GET is dynamic: HEAD is an ordinary static path (the folder's own
  // config.json here).
  Reply head = curl(server->port(), "/config.json", "-I");
  EXPECT_EQ(head.status, 200) << head.raw;
  // 14 is the length of the file on disk, {"ws_port": 1}, which shows HEAD served the static file
  // rather than the generated JSON.
  EXPECT_EQ(head.header("content-length"), "14");
  EXPECT_EQ(head.header("cache-control"), "no-store");
}

TEST_F(ControllerPage, ConfigJsonWithoutAPortIsNotFound) {
  struct Case {
    const char* what;
    std::function<int()> source;
  };
  // An empty std::function and a source returning 0 both mean there is no port to report.
  const Case cases[] = {{"no source", {}}, {"source gives 0", [] { return 0; }}};
  for (const auto& c : cases) {
    auto server = serve(c.source);
    Reply r = curl(server->port(), "/config.json");
    EXPECT_EQ(r.status, 404) << c.what << "\n" << r.raw;
    EXPECT_NE(r.body.find("no control port to report"), std::string::npos) << c.what;
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.what;
  }
}

TEST_F(ControllerPage, ServesStaticFilesWithTheirTypes) {
  auto server = serve([] { return 8765; });
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body;  // empty: not checked
  };
  // The content type comes from the name asked for, not the target: /inlink serves style.css as
  // octet-stream. Folders serve their index.html. %26, %3C and %3E decode to &, < and >. A
  // trailing slash after a file name gives 404.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<h1>controller</h1>"},
      {"/index.html?v=3", 200, "text/html; charset=utf-8", "<h1>controller</h1>"},
      {"/app.webmanifest", 200, "application/manifest+json", R"({"name": "varnel"})"},
      {"/icon.png", 200, "image/png", ""},
      {"/logo.svg", 200, "image/svg+xml", "<svg/>"},
      {"/style.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "let x = 1;"},
      {"/data.bin", 200, "application/octet-stream", "bytes"},
      {"/inlink", 200, "application/octet-stream", "body{}"},  // typed by the name asked for
      {"/withindex/", 200, "text/html; charset=utf-8", "<p>inner index</p>"},
      {"/sub/plain.txt", 200, "text/plain; charset=utf-8", "plain"},
      {"/sub/a%26b%3Cc%3E.txt", 200, "text/plain; charset=utf-8", "odd name"},
      {"/missing.txt", 404, "", ""},
      {"/sub/plain.txt/", 404, "", ""},
      {"/pipe", 404, "", ""},  // a FIFO would hang a reader
  };
  for (const auto& c : cases) {
    Reply r = curl(server->port(), c.path);
    EXPECT_EQ(r.status, c.status) << c.path << "\n" << r.raw;
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.path;
    if (!c.type.empty()) EXPECT_EQ(r.header("content-type"), c.type) << c.path;
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body) << c.path;
  }
  // Checked outside the table as a 10-byte std::string because the content holds NUL bytes that a
  // C-string body would cut short.
  EXPECT_EQ(curl(server->port(), "/icon.png").body, std::string("\x89PNG\r\n\x1a\n\0\0", 10));
}

TEST_F(ControllerPage, FoldersRedirectAndList) {
  auto server = serve({});
  // The query is dropped from the redirect: "/sub?x=1" moves to "/sub/".
  Reply moved = curl(server->port(), "/sub?x=1");
  EXPECT_EQ(moved.status, 301) << moved.raw;
  EXPECT_EQ(moved.header("location"), "/sub/");
  EXPECT_EQ(moved.header("cache-control"), "no-store");
  // "//name" would send a browser to another host; the redirect is rebuilt
  // from the clean path.
  EXPECT_EQ(raw_get(server->port(), "//sub").header("location"), "/sub/");

  // In the listing, hrefs are percent-encoded and link text is HTML-escaped. Folders get a
  // trailing slash in both.
  Reply list = curl(server->port(), "/sub/");
  EXPECT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(list.header("cache-control"), "no-store");
  EXPECT_NE(list.body.find(R"(<a href="a%26b%3Cc%3E.txt">a&amp;b&lt;c&gt;.txt</a>)"),
            std::string::npos)
      << list.body;
  EXPECT_NE(list.body.find(R"(<a href="deeper/">deeper/</a>)"), std::string::npos);
  EXPECT_NE(list.body.find(R"(<a href="plain.txt">plain.txt</a>)"), std::string::npos);
  // The raw "<c>" from the file name never appears, so a name cannot inject markup.
  EXPECT_EQ(list.body.find("<c>"), std::string::npos);
}

TEST_F(ControllerPage, HeadGivesTheHeaderOnly) {
  auto server = serve({});
  // Sent over a raw socket so everything up to the close is captured; an empty body then proves no
  // bytes followed the head, despite Content-Length 6.
  Reply ok =
      raw(server->port(), "HEAD /style.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.header("content-length"), "6");
  EXPECT_EQ(ok.header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(ok.header("cache-control"), "no-store");
  EXPECT_EQ(ok.body, "");

  Reply missing = curl(server->port(), "/nothing-here", "-I");
  EXPECT_EQ(missing.status, 404) << missing.raw;
  EXPECT_EQ(missing.header("cache-control"), "no-store");
}

TEST_F(ControllerPage, NothingOutsideTheFolderIsReadable) {
  auto server = serve({});
  // Each target tries a different way out of the folder: dot segments, encoded dots and slashes in
  // both letter cases, backslashes, escaping symlinks, an encoded NUL, double encoding, a leading
  // double slash, no leading slash, an absolute-form URL and broken escapes. raw_get sends them
  // untouched.
  const std::string targets[] = {
      "/../secret.txt",
      "/../../../../etc/passwd",
      "/%2e%2e/%2e%2e/etc/passwd",
      "/%2E%2E/secret.txt",
      "/%2e%2e%2fsecret.txt",
      "/sub/..%2f..%2fsecret.txt",
      "/static/..%2f..",
      "/sub/%2e%2e/%2e%2e/secret.txt",
      "/..\\secret.txt",
      "/%5c..%5csecret.txt",
      "/escape",             // symlink to a file outside
      "/escdir/secret.txt",  // symlink to a folder outside
      "/escdir/",
      "/index.html%00.png",
      "/%252e%252e/secret.txt",  // decoded once only: a literal "%2e%2e" folder
      "//etc/passwd",
      "/etc/passwd",
      "/%",
      "/%zz",
      "secret.txt",
      "http://127.0.0.1/../secret.txt",
  };
  for (const auto& t : targets) {
    Reply r = raw_get(server->port(), t);
    // Each attempt must be refused with 400 or 404 and leak neither the secret nor any passwd
    // content.
    EXPECT_TRUE(r.status == 400 || r.status == 404) << t << "\n" << r.raw;
    EXPECT_EQ(r.header("cache-control"), "no-store") << t;
    EXPECT_EQ(r.raw.find(SECRET), std::string::npos) << t;
    EXPECT_EQ(r.raw.find("root:"), std::string::npos) << t;
  }
  // curl sends dot segments as they are when asked to.
  Reply r = curl(server->port(), "/../secret.txt", "-D - --path-as-is");
  EXPECT_TRUE(r.status == 400 || r.status == 404) << r.raw;
  EXPECT_EQ(r.raw.find(SECRET), std::string::npos);
}

TEST_F(ControllerPage, OtherMethodsAndMalformedRequestsAreRefused) {
  auto server = serve([] { return 8765; });
  struct Case {
    std::string request;
    int status;
  };
  // Methods other than GET and HEAD get 501, a request without a proper request line gets 400, and
  // a 20000-byte header line gets 431, so the head-size limit is below that.
  const Case cases[] = {
      {"POST /config.json HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 501},
      {"PUT /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 501},
      {"DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", 501},
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\n" + std::string(20000, 'X') + ": y\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    Reply r = raw(server->port(), c.request);
    // Requests and replies are cut short in messages so the 20000-byte case stays readable.
    EXPECT_EQ(r.status, c.status) << c.request.substr(0, 40) << "\n" << r.raw.substr(0, 300);
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.request.substr(0, 40);
  }
}

TEST_F(ControllerPage, PrintsNothing) {
  auto server = serve({});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  curl(server->port(), "/");
  curl(server->port(), "/missing");
  curl(server->port(), "/config.json");
  raw_get(server->port(), "/../secret.txt");
  raw(server->port(), "GARBAGE\r\n\r\n");
  // Stopped before reading the captures, so anything printed during shutdown is checked too.
  server->stop();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ControllerPage, StalledClientsAreDroppedWhileOthersAreServed) {
  ControllerPageServer::Limits limits;
  // A short header timeout so the stalled clients are dropped within the test's time bounds.
  limits.header_timeout = milliseconds(300);
  auto server = serve([] { return 8765; }, limits);

  // One client says nothing; another sends half a request and stalls.
  const int idle = connect_to(server->port());
  const int partial = connect_to(server->port());
  ASSERT_GE(idle, 0);
  ASSERT_GE(partial, 0);
  const std::string half = "GET /index.html HTTP/1.1\r\nHost: x\r\n";
  ::send(partial, half.data(), half.size(), MSG_NOSIGNAL);
  // Timing starts once both stalled connections are open.
  const auto opened = Clock::now();

  // Meanwhile the server answers everybody else.
  EXPECT_EQ(curl(server->port(), "/config.json").status, 200);
  EXPECT_EQ(curl(server->port(), "/").status, 200);

  for (int fd : {idle, partial}) {
    auto got = read_to_close(fd, milliseconds(5000));
    ASSERT_TRUE(got) << "the server kept a stalled connection open";
    // The server must close each stalled socket without writing a byte.
    EXPECT_EQ(*got, "");  // closed without an answer
    ::close(fd);
  }
  const auto waited = Clock::now() - opened;
  // 250 ms leaves slack under the 300 ms timeout. The 3000 ms ceiling shows the drop came from the
  // timeout, not from read_to_close's own 5000 ms limit.
  EXPECT_GE(waited, milliseconds(250));
  EXPECT_LT(waited, milliseconds(3000));
}

TEST_F(ControllerPage, ConnectionsBeyondTheCapAreClosedAtOnce) {
  ControllerPageServer::Limits limits;
  limits.max_connections = 2;
  // The long header timeout keeps a and b from being dropped during the test, so the third
  // connection can only be closed because of the cap.
  limits.header_timeout = milliseconds(20000);
  auto server = serve([] { return 8765; }, limits);
  const int a = connect_to(server->port());
  const int b = connect_to(server->port());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Both are being served (waiting for their requests) before the third.
  const int c = connect_to(server->port());
  ASSERT_GE(c, 0);
  // The 3000 ms limit is far below the 20000 ms header timeout, so a close here comes from the
  // cap.
  auto third = read_to_close(c, milliseconds(3000));
  ASSERT_TRUE(third) << "a third connection was held open past the cap";
  EXPECT_EQ(*third, "");
  ::close(c);

  // Places come back when clients leave.
  ::close(a);
  ::close(b);
  Reply r;
  // Retried for up to 3000 ms because the server notices a and b closing only after some delay.
  for (auto until = Clock::now() + milliseconds(3000); Clock::now() < until;) {
    r = curl(server->port(), "/config.json");
    if (r.status == 200) break;
  }
  EXPECT_EQ(r.status, 200) << r.raw;
}

TEST_F(ControllerPage, PortInUseWhenTheAddressIsHeld) {
  // Binds loopback port 0 and reads back the port the kernel chose, so the server below asks for
  // an address that is already taken.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);

  // Construction alone does not bind; the failure is expected from start().
  ControllerPageServer server("127.0.0.1", port, dir_, {});
  try {
    server.start();
    FAIL() << "started on a held port";
  } catch (const PortInUse& e) {
    // The exception carries the port, what the port was for, the command-line flag and EADDRINUSE.
    // Its message must equal port_in_use_sentence for the same values.
    EXPECT_EQ(e.port(), port);
    EXPECT_EQ(e.what_for(), "the browser controller page");
    EXPECT_EQ(e.flag(), "--http-port");
    EXPECT_EQ(e.code().value(), EADDRINUSE);
    EXPECT_EQ(std::string(e.what()),
              port_in_use_sentence(port, "the browser controller page", "--http-port"));
  }
  ::close(holder);

  ControllerPageServer bad_host("not-an-address", 0, dir_, {});
  // A host that is not a numeric address also fails at start() with std::system_error.
  EXPECT_THROW(bad_host.start(), std::system_error);
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST_F(ControllerPage, StartsOnItsOwnThreadAndStopsPromptly) {
  auto count_http = [] {
    auto names = thread_names();
    // Compared against the count before start, so other threads named "http" do not disturb the
    // check.
    return std::count(names.begin(), names.end(), "http");
  };
  const auto before = count_http();
  ControllerPageServer server("127.0.0.1", 0, dir_, {});
  EXPECT_EQ(server.port(), 0);  // the configured port until bound
  server.start();
  const std::uint16_t port = server.port();
  ASSERT_NE(port, 0);
  // The thread names itself as it starts.
  for (auto until = Clock::now() + milliseconds(2000);
       count_http() == before && Clock::now() < until;) {
    std::this_thread::yield();
  }
  // Exactly one thread named "http" is added by start().
  EXPECT_EQ(count_http(), before + 1);

  // A connected client does not hold up the stop.
  const int idle = connect_to(port);
  ASSERT_GE(idle, 0);
  const auto t0 = Clock::now();
  server.stop();
  // stop() must finish well within 2000 ms even with a client still waiting on its header timeout.
  EXPECT_LT(Clock::now() - t0, milliseconds(2000));
  EXPECT_TRUE(read_to_close(idle, milliseconds(2000)));  // its connection was closed
  ::close(idle);
  // The server's thread is gone once stop() returns.
  EXPECT_EQ(count_http(), before);
  EXPECT_EQ(connect_to(port), -1);  // nothing listens any more
  server.stop();                    // twice is harmless
}

TEST(FindStaticDir, BesideTheExecutableThenInShare) {
  const fs::path root = ostrel::testing::make_temp_dir("ostrel-find");
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  // Neither place exists yet, so the result is an empty path.
  EXPECT_EQ(find_static_dir("static", bin), fs::path());

  fs::create_directories(root / "share" / "ostrel-companion" / "static");
  // The fallback is share/ostrel-companion/<name> under bin's parent, returned in canonical form.
  EXPECT_EQ(find_static_dir("static", bin),
            fs::canonical(root / "share" / "ostrel-companion" / "static"));

  fs::create_directories(bin / "static");
  // A folder beside the executable takes precedence over the share path.
  EXPECT_EQ(find_static_dir("static", bin), fs::canonical(bin / "static"));
  write_file(bin / "panel_static", "a file, not a folder");
  // A regular file with the requested name does not count, so the result is empty.
  EXPECT_EQ(find_static_dir("panel_static", bin), fs::path());
  fs::remove_all(root);
}

}  // namespace
}  // namespace ostrel::link
