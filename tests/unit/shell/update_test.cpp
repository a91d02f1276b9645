/*
 * Tests the update check from version comparison up to real HTTPS fetches. `fetch_manifest_from`
 * yields an optional JSON value, and `read_manifest` turns that value, the current version and an
 * OS key into an `UpdateCheck`. A missing or unusable manifest always reads as the default,
 * not-checked result. A manifest with a good version but no usable URL reads as checked without a
 * URL. The `ManifestFetch` fixture makes one TLS directory per suite, and every HTTPS server it
 * starts shares it, so one CA file trusts them all.
 */
#include "shell/update.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/local_server.hpp"

namespace ostrel::shell {
namespace {

using testing::LocalServer;

// The table pins the rule: both sides must be exactly three dot-separated digit runs, compared
// numerically run by run. Any other shape on either side gives false. The 23-digit case shows the
// runs are not squeezed into a 64-bit integer, and the "dev" rows show a development build never
// reports an update.
TEST(IsNewer, ComparesThreeIntegerRunsAndRefusesAnythingElse) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"0.3.0", "0.2.6", true},
      {"0.2.7", "0.2.6", true},
      {"1.0.0", "0.99.99", true},
      {"0.10.0", "0.9.9", true},  // integers, not text
      {"0.2.6", "0.2.6", false},
      {"0.2.5", "0.2.6", false},
      {"0.9.9", "0.10.0", false},
      {"00.2.7", "0.2.6", true},  // leading zeros are still digits
      {"12345678901234567890123.0.0", "12345678901234567890122.9.9", true},  // beyond 64 bits
      {"1.0", "0.2.6", false},
      {"1.0.0-rc1", "0.2.6", false},
      {"v1.0.0", "0.2.6", false},
      {" 1.0.0", "0.2.6", false},
      {"1.0.0 ", "0.2.6", false},
      {"1..0", "0.2.6", false},
      {"1.0.0.0", "0.2.6", false},
      {"", "0.2.6", false},
      {"9.9.9", "dev", false},  // a development label never sees an update
      {"9.9.9", "0.2.6-dev", false},
  };
  for (const auto& c : cases) {
    // The streamed pair names the failing case, since a loop failure otherwise points only at this
    // line.
    EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

TEST(UpdateCheck, JsonFormAndRequestIdentity) {
  // The default value is the not-checked result: both strings null, both flags false, dumped in
  // the key order latest, url, is_newer, checked.
  EXPECT_EQ(json::dump(UpdateCheck{}.to_json()),
            R"({"latest": null, "url": null, "is_newer": false, "checked": false})");
  EXPECT_EQ(json::dump(UpdateCheck{"0.3.0", "https://x/y", true, true}.to_json()),
            R"({"latest": "0.3.0", "url": "https://x/y", "is_newer": true, "checked": true})");
  EXPECT_EQ(user_agent("0.2.6"), "Varnel-Companion/0.2.6");
  // The manifest address must be HTTPS, end in the fixed path and carry no query string, so the
  // request itself sends nothing beyond the path.
  EXPECT_EQ(MANIFEST_URL.substr(0, 8), "https://");
  EXPECT_TRUE(MANIFEST_URL.ends_with("/varnel/manifest.json"));
  EXPECT_EQ(MANIFEST_URL.find('?'), std::string_view::npos);
}

// Every text handed to this helper is valid JSON, so the parse result is dereferenced directly.
json::Value manifest(const char* text) { return *json::parse_value(text); }

// The OS key picks the entry under "platforms"; unknown members are ignored. A null key or a
// missing entry still gives a checked result with the URL empty. With current "0.3.0" or "dev",
// is_newer is false but latest and url are still filled in.
TEST(ReadManifest, TakesOnlyThisSystemsEntry) {
  const auto both = manifest(
      R"({"latest": "0.3.0", "extra": 1, "platforms": {"windows": {"url": "https://w"},
          "macos": {"url": "https://m"}}})");
  const auto windows_only =
      manifest(R"({"latest": "0.3.0", "platforms": {"windows": {"url": "https://w"}}})");
  const std::optional<std::string> win = "windows", mac = "macos", none;

  EXPECT_EQ(read_manifest(both, "0.2.6", win), (UpdateCheck{"0.3.0", "https://w", true, true}));
  EXPECT_EQ(read_manifest(both, "0.2.6", mac), (UpdateCheck{"0.3.0", "https://m", true, true}));
  EXPECT_EQ(read_manifest(both, "0.2.6", none), (UpdateCheck{"0.3.0", {}, true, true}));
  EXPECT_EQ(read_manifest(windows_only, "0.2.6", mac), (UpdateCheck{"0.3.0", {}, true, true}));
  EXPECT_EQ(read_manifest(windows_only, "0.3.0", win),
            (UpdateCheck{"0.3.0", "https://w", false, true}));
  EXPECT_EQ(read_manifest(windows_only, "dev", win),
            (UpdateCheck{"0.3.0", "https://w", false, true}));

  // Checked, but no usable url.
  for (const char* text : {
           R"({"latest": "0.3.0"})",
           R"({"latest": "0.3.0", "platforms": ["windows"]})",
           R"({"latest": "0.3.0", "platforms": {"windows": "https://w"}})",
           R"({"latest": "0.3.0", "platforms": {"windows": {"url": 5}}})",
       }) {
    // "platforms" missing, a list, an entry that is not an object, or a non-string url: each one
    // only drops the URL.
    EXPECT_EQ(read_manifest(manifest(text), "0.2.6", win), (UpdateCheck{"0.3.0", {}, true, true}))
        << text;
  }
  // Not checked at all.
  EXPECT_EQ(read_manifest(std::nullopt, "0.2.6", win), UpdateCheck{});
  for (const char* text : {
           R"([{"latest": "0.3.0"}])",
           R"({"latest": "1.0", "platforms": {"windows": {"url": "https://w"}}})",
           R"({"latest": "1.0.0-rc1"})",
           R"({"latest": 3})",
           R"({"latest": null})",
           R"({"platforms": {"windows": {"url": "https://w"}}})",
       }) {
    // A non-object top level, or a latest that is not a three-run version string, discards the
    // whole manifest, even when a valid URL is present.
    EXPECT_EQ(read_manifest(manifest(text), "0.2.6", win), UpdateCheck{}) << text;
  }
}

// Real HTTPS servers on 127.0.0.1 with a self-signed certificate for that
// address. The certificate is made once per test binary run.
class ManifestFetch : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so each server started by `https()` reuses the same
  // certificate directory.
  static void SetUpTestSuite() { tls_dir_ = new std::filesystem::path(testing::make_temp_dir()); }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*tls_dir_);
    delete tls_dir_;
  }

  static LocalServer https(std::vector<std::string> args) {
    // Prepending keeps the caller's own flags after the shared `--tls-dir`.
    args.insert(args.begin(), {"--tls-dir", tls_dir_->string()});
    return LocalServer(std::move(args));
  }
  static std::string manifest_at(const LocalServer& s) {
    return s.base_url("https") + "/varnel/manifest.json";
  }
  // The server's certificate file, passed to the fetch as its only trust anchor.
  static std::string ca() { return LocalServer::cert_of(*tls_dir_).string(); }

  static inline std::filesystem::path* tls_dir_ = nullptr;
};

constexpr const char* GOOD_MANIFEST =
    R"({"latest": "0.3.0", "platforms": {"windows": {"url": "https://example.test/w.exe"}}})";

TEST_F(ManifestFetch, VerifiesTheCertificateAndSendsOnlyTheUserAgent) {
  LocalServer server = https({"--body", GOOD_MANIFEST});

  // The system's roots do not know this certificate: refused before any
  // request is sent.
  EXPECT_EQ(detail::fetch_manifest_from(manifest_at(server), "0.2.6", DEFAULT_TIMEOUT),
            std::nullopt);
  EXPECT_TRUE(server.requests().empty());

  // The same server, trusted through the test's own CA file.
  const auto fetched = detail::fetch_manifest_from(manifest_at(server), "0.2.6", 3.0, ca());
  ASSERT_TRUE(fetched.has_value());
  const UpdateCheck result = read_manifest(fetched, "0.2.6", manifest_os_key());
  EXPECT_TRUE(result.checked);
  EXPECT_EQ(result.latest, "0.3.0");
  EXPECT_TRUE(result.is_newer);
  // The manifest lists only "windows", so on any other system the URL is expected to be empty.
  EXPECT_EQ(result.url, manifest_os_key() == "windows"
                            ? std::optional<std::string>("https://example.test/w.exe")
                            : std::nullopt);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The server logs each request as JSON with method, path, and headers as [name, value] pairs.
  const json::Value& r = requests[0];
  EXPECT_EQ(r.find("method")->as_string(), "GET");
  EXPECT_EQ(r.find("path")->as_string(), "/varnel/manifest.json");  // no query string
  std::vector<std::string> names;
  for (const auto& h : r.find("headers")->as_array()) {
    names.push_back(h.as_array()[0].as_string());
    if (names.back() == "User-Agent") {
      EXPECT_EQ(h.as_array()[1].as_string(), "Varnel-Companion/0.2.6");
    }
  }
  // Host belongs to HTTP/1.1 itself; User-Agent is the only one we set.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent"}));
}

TEST_F(ManifestFetch, AnswersThatCannotBeUsedGiveTheNotCheckedResult) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"404 with a good body", {"--status", "404", "--body", GOOD_MANIFEST}},
      {"500", {"--status", "500", "--body", GOOD_MANIFEST}},
      {"json list", {"--body", R"([{"latest": "0.3.0"}])"}},
      {"bad version", {"--body", R"({"latest": "1.0", "platforms": {}})"}},
      {"not json", {"--body", "<html>maintenance</html>"}},
      {"empty body", {"--body", ""}},
  };
  for (const auto& c : cases) {
    LocalServer server = https(c.args);
    const auto fetched = detail::fetch_manifest_from(manifest_at(server), "0.2.6", 3.0, ca());
    // A failure may come from the fetch or from `read_manifest`. "bad version" parses as JSON and
    // is refused by `read_manifest`, while a 404 with a good body is refused by its status.
    EXPECT_EQ(read_manifest(fetched, "0.2.6", std::string("windows")), UpdateCheck{}) << c.what;
    // Exactly one request shows each answer was received and then refused, not lost to a
    // connection error.
    EXPECT_EQ(server.requests().size(), 1u) << c.what;  // it was asked, and the answer refused
  }
}

TEST_F(ManifestFetch, RedirectToPlainHttpIsNotFollowed) {
  LocalServer plain({"--body", GOOD_MANIFEST});
  LocalServer server = https({"--status", "302", "--header",
                              "Location: " + plain.base_url("http") + "/varnel/manifest.json"});
  // A 302 pointing at plain HTTP gives nullopt. Together with the untouched plain server, this
  // shows the redirect was not followed at all.
  EXPECT_EQ(detail::fetch_manifest_from(manifest_at(server), "0.2.6", 3.0, ca()), std::nullopt);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(ManifestFetch, ServerThatNeverAnswersCostsTheTimeOut) {
  // "silent" accepts and never starts TLS; "stall" reads the request and
  // never answers it.
  for (const char* mode : {"silent", "stall"}) {
    LocalServer server = https({"--mode", mode});
    const auto start = std::chrono::steady_clock::now();
    const auto fetched =
        detail::fetch_manifest_from(manifest_at(server), "0.2.6", DEFAULT_TIMEOUT, ca());
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(fetched, std::nullopt) << mode;
    EXPECT_GE(elapsed, 2.9) << mode;
    EXPECT_LT(elapsed, 4.0) << mode;
  }
}

TEST(CheckForUpdate, RefusedConnectionGivesNotCheckedAtOnce) {
  // A port bound but not listening refuses every connection, and stays ours.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // Reads back the port the kernel picked, since addr still holds port 0.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url =
      "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/varnel/manifest.json";

  const auto start = std::chrono::steady_clock::now();
  // No CA file is passed: the connection is refused before TLS starts, so trust never comes into
  // play.
  EXPECT_EQ(read_manifest(detail::fetch_manifest_from(url, "0.2.6", 3.0), "0.2.6", "windows"),
            UpdateCheck{});
  // Well under the three-second limit, which shows a refused connection returns at once rather
  // than waiting out the timeout.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
  // Closed only after the fetch, so the port stays refused for the whole check.
  close(fd);
}

}  // namespace
}  // namespace ostrel::shell
