// Tokens, pair codes, the pairing link and its parser, the host test.
#include "pairing/pairing.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace ostrel::pairing {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// A well-formed token of the 22-character length that new_token produces.
const string TOKEN22 = "q3J0cGxhY2Vob2xkZXIxMg";  // 22 characters of the token alphabet
// 64 + 63 + 1 = 128 characters, the longest length valid_token accepts. It uses the '_' and '-' of
// the URL-safe alphabet.
const string TOKEN128 = string(64, 'A') + string(63, '_') + "-";

// ---- Token ----

TEST(Token, NewTokenHasTheTokenShapeAndIsFresh) {
  // Fifty draws must all be distinct; the set would shrink on any duplicate.
  std::set<string> seen;
  for (int i = 0; i < 50; ++i) {
    const string t = new_token();
    EXPECT_EQ(t.size(), 22u) << t;
    EXPECT_TRUE(valid_token(t)) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Token, ValidTokenChecksTheWholeShape) {
  struct Case {
    string value;
    bool valid;
  };
  // Valid tokens are 16 to 128 characters from the URL-safe Base64 alphabet only. Padding,
  // whitespace, '+', '/', non-ASCII bytes and an embedded NUL are all refused. The NUL case is
  // built with an explicit length so the byte survives.
  const std::vector<Case> cases = {
      {string(15, 'a'), false},
      {string(16, 'a'), true},
      {TOKEN22, true},
      {TOKEN128, true},
      {TOKEN128 + "a", false},
      {TOKEN22 + "\n", false},
      {" " + TOKEN22, false},
      {TOKEN22 + "=", false},               // padded Base64
      {"abcdefghijklmnop+/", false},        // the standard (not URL-safe) alphabet
      {"abcdefghijklmnop\xc3\xa9", false},  // non-ASCII
      {string("abcdefghijklmnop\0q", 18), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_token(c.value), c.valid) << '"' << c.value << '"';
}

TEST(Token, TokensMatch) {
  struct Case {
    optional<string> expected;
    optional<string> offered;
    bool match;
  };
  // This differs from TOKEN22 in its final character only, so a match on it would mean the
  // comparison stops short of the end.
  string last_changed = TOKEN22;
  last_changed.back() = 'x';
  // An absent expected token switches the gate off, and any offer passes. Once a token is
  // expected, an absent or empty offer fails, as do a prefix, an extension and a same-length
  // variant.
  const std::vector<Case> cases = {
      {nullopt, nullopt, true},  // gate off: anything goes, even no offer
      {nullopt, "whatever", true},
      {nullopt, "", true},
      {TOKEN22, nullopt, false},
      {TOKEN22, TOKEN22, true},
      {TOKEN22, "", false},
      {TOKEN22, TOKEN22.substr(0, 21), false},
      {TOKEN22, TOKEN22 + "a", false},
      {TOKEN22, last_changed, false},
      {TOKEN22, "\xc3\xa9" + TOKEN22.substr(2), false},
      {TOKEN22, "8765", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokens_match(c.expected, c.offered), c.match)
        << "expected=" << c.expected.value_or("<absent>")
        << " offered=" << c.offered.value_or("<absent>");
  }
}

// ---- Pair code ----

TEST(PairCodeText, NewCodesAreNineDigitsWithLeadingZerosKept) {
  bool saw_leading_zero = false;
  std::set<string> seen;
  // A code avoids a leading zero with chance 0.9, so 2000 draws without one is negligible.
  // Allowing up to ten repeats leaves room for chance collisions among the 10^9 codes.
  for (int i = 0; i < 2000; ++i) {  // a leading zero turns up one time in ten
    const string code = new_pair_code();
    ASSERT_EQ(code.size(), 9u) << code;
    ASSERT_EQ(code.find_first_not_of("0123456789"), string::npos) << code;
    saw_leading_zero |= code.front() == '0';
    seen.insert(code);
  }
  EXPECT_TRUE(saw_leading_zero);
  EXPECT_GT(seen.size(), 1990u);
}

TEST(PairCodeText, DisplayFormGroupsOfThree) {
  // Leading zeros are kept in the spaced display form.
  EXPECT_EQ(format_pair_code("004112900"), "004 112 900");
  EXPECT_EQ(PairCode{.digits = "000000001"}.display(), "000 000 001");
}

TEST(PairCodeText, Normalise) {
  struct Case {
    optional<string> raw;
    optional<string> normalised;
  };
  // Normalising keeps exactly nine ASCII digits and drops everything else, including ASCII and
  // Unicode dashes, dots, spaces and labels. Eight or ten digits give nullopt rather than a
  // truncated code.
  const std::vector<Case> cases = {
      {"004112900", "004112900"},
      {"004-112-900", "004112900"},
      {"004 112 900", "004112900"},
      {"004\u2013112\u2014900", "004112900"},  // en and em dash
      {"004\u2010112\u2011900", "004112900"},  // hyphen, non-breaking hyphen
      {"004\u2212112\u2212900", "004112900"},  // minus sign
      {"  004.112.900\n", "004112900"},
      {"code: 004112900", "004112900"},
      {"12345678", nullopt},
      {"1234567890", nullopt},
      {"123-456-7890", nullopt},              // never cut to fit
      {"\uff10\uff10\uff14112900", nullopt},  // full-width digits are not ASCII digits
      {"", nullopt},
      {"abc", nullopt},
      {nullopt, nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalise_pair_code(c.raw), c.normalised) << c.raw.value_or("<absent>");
  }
}

TEST(PairCodeText, PairCodesMatch) {
  struct Case {
    optional<string> expected;
    optional<string> offered;
    bool match;
  };
  // Unlike tokens_match, an absent expected code always fails. The offer is normalised first, so
  // spaced and dashed forms match, but eight or ten digits do not.
  const std::vector<Case> cases = {
      {nullopt, nullopt, false},  // no code is never a "gate off"
      {nullopt, "004112900", false},      {nullopt, "", false},
      {"004112900", "004 112 900", true}, {"004112900", "004-112-900", true},
      {"004112900", "004112901", false},  {"004112900", "04112900", false},
      {"004112900", "0041129000", false}, {"004112900", nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pair_codes_match(c.expected, c.offered), c.match)
        << "expected=" << c.expected.value_or("<absent>")
        << " offered=" << c.offered.value_or("<absent>");
  }
}

TEST(PairCode, MintAndSecondsLeft) {
  const PairCode code = PairCode::mint(1000.0);
  EXPECT_EQ(code.digits.size(), 9u);
  EXPECT_EQ(code.attempts_left, 5);
  EXPECT_FALSE(code.used);
  EXPECT_EQ(code.expires_at, 1600.0);
  EXPECT_EQ(code.seconds_left(1000.0), 600);
  EXPECT_EQ(code.seconds_left(1000.5), 599);
  EXPECT_EQ(code.seconds_left(1599.1), 0);  // 0.9 s before expiry
  EXPECT_EQ(code.seconds_left(2000.0), 0);  // never negative
  EXPECT_TRUE(code.alive(1599.9));
  EXPECT_FALSE(code.alive(1600.0));
  EXPECT_EQ(PairCode::mint(5.0, 30.0).expires_at, 35.0);
}

TEST(PairCode, SecondsLeftAtMintingIsTheFullLifetimeWhateverTheClockReads) {
  // Readings where now + 600 - now rounds to a hair under 600.
  for (double now : {0.0, 424.669, 424.77200000000005, 12345.678, 86400.123, 3.7e7 + 0.123}) {
    // A plain floor of the difference could give 599 at these readings. The expectation pins the
    // full 600 at the minting instant.
    EXPECT_EQ(PairCode::mint(now).seconds_left(now), 600) << now;
  }
}

TEST(PairCode, CorrectRedemptionSpendsTheCodeNotAnAttempt) {
  // Designated initialisation leaves attempts_left at its default of 5.
  PairCode code{.digits = "004112900", .expires_at = 600.0};
  // A correct offer marks the code used and kills it without touching the attempts. A repeat of
  // the same digits then fails, and it still costs no attempt.
  EXPECT_TRUE(code.redeem("004 112 900", 10.0));
  EXPECT_TRUE(code.used);
  EXPECT_EQ(code.attempts_left, 5);
  EXPECT_FALSE(code.alive(10.0));
  EXPECT_FALSE(code.redeem("004112900", 11.0));  // the same digits again
  EXPECT_EQ(code.attempts_left, 5);
}

TEST(PairCode, WrongTriesSpendAttemptsAndFiveKill) {
  PairCode code{.digits = "004112900", .expires_at = 600.0};
  // Each wrong offer counts down from 4 to 0, including an absent or empty one. At zero the right
  // digits are refused, used stays false and attempts do not go below 0.
  const std::vector<optional<string>> wrong = {"004112901", "12345", nullopt, "", "999999999"};
  for (std::size_t i = 0; i < wrong.size(); ++i) {
    EXPECT_TRUE(code.alive(10.0));
    EXPECT_FALSE(code.redeem(wrong[i], 10.0));
    EXPECT_EQ(code.attempts_left, 4 - static_cast<int>(i));  // even an offer that never normalises
  }
  EXPECT_FALSE(code.alive(10.0));
  EXPECT_FALSE(code.redeem("004112900", 10.0));  // a sixth try, right digits
  EXPECT_FALSE(code.used);
  EXPECT_EQ(code.attempts_left, 0);
}

TEST(PairCode, RightDigitsAfterFourWrongStillBuy) {
  PairCode code{.digits = "004112900", .expires_at = 600.0};
  // Only wrong offers spend attempts, so the fifth try succeeds with one attempt left.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(code.redeem("111111111", 1.0));
  EXPECT_TRUE(code.redeem("004112900", 1.0));
  EXPECT_EQ(code.attempts_left, 1);
}

TEST(PairCode, ExpiredCodeRefusesAndKeepsItsAttempts) {
  PairCode code = PairCode::mint(100.0);
  const string digits = code.digits;
  // 100 + 600 = 700, and expiry is exclusive. Offers after expiry, right or wrong, spend no
  // attempts. The ternary guarantees the second offer differs from the digits.
  EXPECT_FALSE(code.redeem(digits, 700.0));  // at expiry exactly
  EXPECT_FALSE(code.redeem("000000000" == digits ? "000000001" : "000000000", 800.0));
  EXPECT_FALSE(code.used);
  EXPECT_EQ(code.attempts_left, 5);
}

// ---- Form encoding ----

TEST(FormEncoding, EncodeAndDecode) {
  struct Case {
    string text;
    string encoded;
  };
  // Encoding turns space into '+', keeps the unreserved characters and percent-escapes every other
  // byte with upper-case hex. UTF-8 is escaped byte by byte. Decoding must invert each case
  // exactly.
  const std::vector<Case> cases = {
      {"deck pc", "deck+pc"},
      {"AZaz09_.-~", "AZaz09_.-~"},
      {"&=#+%/?*", "%26%3D%23%2B%25%2F%3F%2A"},
      {"\xc3\xa9", "%C3%A9"},
      {"\xf0\x9f\x9a\x81", "%F0%9F%9A%81"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form_encode(c.text), c.encoded) << c.text;
    EXPECT_EQ(form_decode(c.encoded), c.text) << c.encoded;
  }
  EXPECT_EQ(form_decode("%c3%a9"), "\xc3\xa9");  // lower-case escapes read too
  EXPECT_EQ(form_decode("a%20b+c"), "a b c");
  // These cover a truncated or non-hex escape, a lone 0xFF byte, a cut-off multibyte sequence, an
  // encoded surrogate and an overlong form.
  for (const char* bad : {"%", "%4", "%zz", "a%g1", "%FF", "%C3", "%ED%A0%80", "%C0%AF"}) {
    EXPECT_EQ(form_decode(bad), nullopt) << bad;  // malformed escapes, invalid UTF-8
  }
}

// ---- Pairing link ----

PairingInfo deck_pc(optional<string> token) {
  // Every field is filled in, so the link tests see http and name present and vary only the token.
  return PairingInfo{.host = "192.168.1.20",
                     .ws_port = 8765,
                     .http_port = 8080,
                     .name = "deck pc",
                     .token = std::move(token)};
}

TEST(PairingLink, Fragment) {
  // The field order is v, h, ws, http, n, t. The name is form-encoded. The token is appended only
  // when present. A zero http port, an empty name and an empty token are all left out.
  EXPECT_EQ(deck_pc(nullopt).fragment(), "v=1&h=192.168.1.20&ws=8765&http=8080&n=deck+pc");
  EXPECT_EQ(deck_pc(TOKEN22).fragment(),
            "v=1&h=192.168.1.20&ws=8765&http=8080&n=deck+pc&t=" + TOKEN22);
  const PairingInfo bare{
      .host = "10.0.0.2", .ws_port = 9000, .http_port = 0, .name = "", .token = ""};
  EXPECT_EQ(bare.fragment(), "v=1&h=10.0.0.2&ws=9000");
  // With no argument url() uses PAIR_URL_BASE. Either way the fragment follows a '#'.
  EXPECT_EQ(deck_pc(TOKEN22).url(), string(PAIR_URL_BASE) + "#" + deck_pc(TOKEN22).fragment());
  EXPECT_EQ(deck_pc(nullopt).url("https://example.test/pair"),
            "https://example.test/pair#v=1&h=192.168.1.20&ws=8765&http=8080&n=deck+pc");
}

TEST(PairingLink, BaseIsAnHttpsPairPath) {
  EXPECT_EQ(PAIR_URL_BASE.substr(0, 8), "https://");
  EXPECT_TRUE(PAIR_URL_BASE.ends_with("/pair"));
}

TEST(PairingLink, Json) {
  const PairingInfo info = deck_pc(TOKEN22);
  // v is the string "1", and absent optional fields become null rather than being omitted.
  EXPECT_EQ(json::dump(info.to_json()),
            "{\"v\": \"1\", \"host\": \"192.168.1.20\", \"ws_port\": 8765, \"http_port\": 8080, "
            "\"name\": \"deck pc\", \"token\": \"" +
                TOKEN22 + "\", \"url\": \"" + info.url() + "\"}");
  const PairingInfo bare{.host = "deck.local", .ws_port = 8765};
  EXPECT_EQ(json::dump(bare.to_json()),
            "{\"v\": \"1\", \"host\": \"deck.local\", \"ws_port\": 8765, \"http_port\": null, "
            "\"name\": null, \"token\": null, \"url\": \"" +
                bare.url() + "\"}");
}

TEST(PairingLink, LogFormLeavesTheTokenOut) {
  const PairingInfo info = deck_pc(TOKEN22);
  // The host and port appear but the token never does. operator<< and the gtest printer give the
  // same text, so failure messages leave it out too.
  const string line = info.log_form();
  EXPECT_NE(line.find("192.168.1.20"), string::npos) << line;
  EXPECT_NE(line.find("8765"), string::npos) << line;
  EXPECT_EQ(line.find(TOKEN22), string::npos) << line;
  std::ostringstream os;
  os << info;
  EXPECT_EQ(os.str(), line);
  EXPECT_EQ(::testing::PrintToString(info).find(TOKEN22), string::npos);
}

TEST(PairingLink, DemoPageLink) {
  // The demo link is plain http to the host's http port, carrying the same fragment. There is none
  // without a nonzero http port.
  EXPECT_EQ(
      demo_page_url(deck_pc(TOKEN22)),
      "http://192.168.1.20:8080/#v=1&h=192.168.1.20&ws=8765&http=8080&n=deck+pc&t=" + TOKEN22);
  EXPECT_EQ(demo_page_url(PairingInfo{.host = "deck", .ws_port = 8765}), nullopt);
  EXPECT_EQ(demo_page_url(PairingInfo{.host = "deck", .ws_port = 8765, .http_port = 0}), nullopt);
}

TEST(PairingLink, RoundTrip) {
  // The names hold separators, non-ASCII text, spaces and text that looks like another fragment.
  // Each record must come back unchanged through url() and the parser.
  const std::vector<PairingInfo> records = {
      deck_pc(TOKEN22),
      deck_pc(nullopt),
      {.host = "10.0.0.5", .ws_port = 1},
      {.host = "deck", .ws_port = 65535, .http_port = 1, .name = "a&b=c#d+e%f", .token = TOKEN128},
      {.host = "deck-pc.local",
       .ws_port = 8765,
       .name = "Pilot\u2019s R\u00efg \U0001F681 \u65e5\u672c",
       .token = string(16, '-')},
      {.host = "172.31.255.255", .ws_port = 8765, .http_port = 8080, .name = "  two  spaces "},
      {.host = "127.0.0.1", .ws_port = 443, .http_port = 99999, .name = "t=x&v=2&h=8.8.8.8"},
      {.host = "169.254.0.1", .ws_port = 8765, .name = "100% ~ok~ +plus+ /slash/ ?q"},
      {.host = "7", .ws_port = 8765, .name = "="},
  };
  for (const auto& info : records) {
    EXPECT_EQ(parse_pair_url(info.url()), info) << info.url();
    // The parser reads only after '#', so a base that carries its own query string does not
    // disturb the result.
    EXPECT_EQ(parse_pair_url(info.url("https://other.example/pair?x=1")), info);
    if (const auto demo = demo_page_url(info)) {
      EXPECT_EQ(parse_pair_url(*demo), info) << *demo;
    }
  }
}

TEST(PairingLink, ParseRefuses) {
  const string ok = "v=1&h=192.168.1.20&ws=8765";
  // Each link must yield nullopt. Reasons include a missing fragment; a host that is not local,
  // including escaped NUL, upper-case .LOCAL and malformed IPv4; a ws port outside 1 to 65535 or
  // not plain digits; a non-numeric http; and a version other than an exact lower-case "v=1". A
  // token that fails valid_token, even an empty one, and a bad escape or invalid UTF-8 in the name
  // are refused too.
  const std::vector<string> links = {
      "https://varnel.app/pair",
      "https://varnel.app/pair#",
      "#",
      "",
      // host
      "#v=1&h=8.8.8.8&ws=8765",
      "#v=1&h=192.168.1.256&ws=8765",
      "#v=1&h=010.0.0.1&ws=8765",
      "#v=1&h=deck.lan&ws=8765",
      "#v=1&h=DECK.LOCAL&ws=8765",
      "#v=1&h=&ws=8765",
      "#v=1&ws=8765",
      "#v=1&h=10.0.0.1%00&ws=8765",
      // ws, http
      "#v=1&h=deck&ws=0",
      "#v=1&h=deck&ws=70000",
      "#v=1&h=deck&ws=",
      "#v=1&h=deck",
      "#v=1&h=deck&ws=80a",
      "#v=1&h=deck&ws=+80",
      "#v=1&h=deck&ws=-1",
      "#v=1&h=deck&ws=99999999999999999999",
      "#" + ok + "&http=web",
      "#" + ok + "&http=-80",
      // version
      "#v=2&h=deck&ws=8765",
      "#v=1.0&h=deck&ws=8765",
      "#v=&h=deck&ws=8765",
      "#h=deck&ws=8765",
      "#V=1&h=deck&ws=8765",
      // token
      "#" + ok + "&t=" + string(15, 'a'),
      "#" + ok + "&t=",
      "#" + ok + "&t=" + TOKEN22 + "%3D",
      "#" + ok + "&t=" + TOKEN128 + "a",
      // malformed escapes and text
      "#" + ok + "&n=%zz",
      "#" + ok + "&n=%E2%82",
  };
  for (const auto& link : links) EXPECT_EQ(parse_pair_url(link), nullopt) << link;
}

TEST(PairingLink, ParseReadsLooseButWellFormedLinks) {
  struct Case {
    string link;
    PairingInfo info;
  };
  // A key given twice keeps its last value, and only that value is checked, so the earlier public
  // host passes. Unknown keys are skipped even with bad escapes. Leading zeros are allowed in a
  // port, unlike in IPv4 octets.
  const std::vector<Case> cases = {
      {"#v=1&h=deck&ws=8765", {.host = "deck", .ws_port = 8765}},
      {"#v=1&h=deck.local&ws=8765", {.host = "deck.local", .ws_port = 8765}},
      // a later piece replaces an earlier one; pieces without "=" and unknown keys are ignored
      {"#h=8.8.8.8&v=1&junk&x=%zz&h=10.0.0.1&ws=1&ws=2", {.host = "10.0.0.1", .ws_port = 2}},
      // empty http and name read as absent; "=" inside a value stays
      {"#v=1&h=deck&ws=8765&http=&n=", {.host = "deck", .ws_port = 8765}},
      {"#v=1&h=deck&ws=8765&n=a=b", {.host = "deck", .ws_port = 8765, .name = "a=b"}},
      {"#v=1&h=deck&ws=8765&n=a#b", {.host = "deck", .ws_port = 8765, .name = "a#b"}},
      // the http port has no range test
      {"#v=1&h=deck&ws=8765&http=0", {.host = "deck", .ws_port = 8765, .http_port = 0}},
      {"#v=1&h=deck&ws=8765&http=70000", {.host = "deck", .ws_port = 8765, .http_port = 70000}},
      // escapes in either case, "+" as space; what precedes "#" is never read
      {"ftp://x/?h=8.8.8.8&t=short#v=1&h=deck&ws=08765&n=%c3%a9+%C3%A9",
       {.host = "deck", .ws_port = 8765, .name = "\xc3\xa9 \xc3\xa9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pair_url(c.link), c.info) << c.link;
}

// ---- Local host test ----

TEST(LocalHost, IsLocalHost) {
  struct Case {
    string host;
    bool local;
  };
  // Local means loopback, link-local or a private IPv4 range written in strict dotted decimal:
  // four parts, no leading zeros, each at most 255. A host name also counts: a single label of
  // letters, digits and inner hyphens, up to 63 long, optionally followed by exactly ".local" in
  // lower case.
  const std::vector<Case> cases = {
      {"", false},
      // private IPv4 ranges, and their neighbours
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"11.0.0.1", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"192.168.0.1", true},
      {"192.169.0.1", false},
      {"169.254.1.1", true},
      {"169.253.1.1", false},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      // malformed literals
      {"192.168.1.256", false},
      {"010.0.0.1", false},
      {"10.0.0.01", false},
      {"10.0.0.0001", false},
      {"10.0.0.99999999999999999999", false},
      {"10.0.0", false},
      {"10.0.0.1.", false},
      {"10..0.1", false},
      {"10.0.0.1.2", false},
      {" 10.0.0.1", false},
      // host names
      {"deck", true},
      {"DECK", true},
      {"deck-pc", true},
      {"7", true},
      {"deck.local", true},
      {"local", true},
      {"deck.lan", false},
      {"DECK.LOCAL", false},
      {"deck.Local", false},
      {".local", false},
      {"deck.local.local", false},
      {"-deck", false},
      {"deck-", false},
      {"deck-.local", false},
      {"de_ck", false},
      {"deck pc", false},
      {"d\xc3\xa9"
       "ck",
       false},
      {"deck.", false},
      {string(63, 'a'), true},
      {string(64, 'a'), false},
      {string(63, 'a') + ".local", true},
      {string(64, 'a') + ".local", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_host(c.host), c.local) << '"' << c.host << '"';
}

}  // namespace
}  // namespace ostrel::pairing
