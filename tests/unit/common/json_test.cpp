/*
 * Unit tests for the JSON writer and reader. They check how dump writes doubles, strings and
 * one-line containers, and that dump_pretty sorts keys and indents. They also cover how Value's
 * set and find behave, that text survives a parse-and-dump round trip, that malformed or too-deep
 * text gives an error message instead of a crash, and that decode_binary_frame turns each Unicode
 * byte encoding into the same UTF-8.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json_read.hpp"

namespace ostrel::json {
namespace {

TEST(JsonWriter, Doubles) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {100.0, "100.0"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {1.0 / 3, "0.3333333333333333"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump(Value(c.value)), c.text) << c.text;
  }
}

TEST(JsonWriter, Strings) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", R"("caf\u00e9 \u20ac")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(Value(c.in)), c.out) << c.out;
}

TEST(JsonWriter, OneLineForm) {
  Value v = object({{"type", "hello"},
                    {"n", 3},
                    {"list", Array{true, nullptr, 2.5}},
                    {"empty", Object{}},
                    {"none", Array{}}});
  // The one-line form keeps insertion order and separates items with ", " and keys with ": ".
  // Empty containers are written as {} and [].
  EXPECT_EQ(dump(v),
            R"({"type": "hello", "n": 3, "list": [true, null, 2.5], "empty": {}, "none": []})");
}

TEST(JsonWriter, PrettyFormSortsKeysAndIndentsTwoSpaces) {
  Value v = object({{"zeta", 1}, {"alpha", object({{"b", Array{1, 2}}, {"a", Object{}}})},
                    {"mid", Array{}}});
  // Keys are sorted at every level, not only the top one. Empty containers stay on one line even
  // in the pretty form.
  EXPECT_EQ(dump_pretty(v),
            "{\n"
            "  \"alpha\": {\n"
            "    \"a\": {},\n"
            "    \"b\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"mid\": [],\n"
            "  \"zeta\": 1\n"
            "}");
}

TEST(JsonValue, SetReplacesInPlaceAndFindsFirst) {
  Value v = object({{"a", 1}, {"b", 2}});
  // set on an existing key replaces the value in its current position, and a new key is appended,
  // so the order becomes a, b, c.
  v.set("a", "x");
  v.set("c", 3);
  EXPECT_EQ(dump(v), R"({"a": "x", "b": 2, "c": 3})");
  ASSERT_NE(v.find("b"), nullptr);
  EXPECT_EQ(v.find("b")->as_int(), 2);
  EXPECT_EQ(v.find("nope"), nullptr);
  // An empty optional converts to a null Value, and a filled one converts to its contained value.
  EXPECT_EQ(Value(std::optional<int>{}), Value());
  EXPECT_EQ(Value(std::optional<int>{4}), Value(4));
}

TEST(JsonRead, RoundTripThroughParser) {
  const char* text =
      R"({"s": "caf\u00e9 \ud83d\ude00", "n": NaN, "i": Infinity, "m": -Infinity, )"
      R"("d": 0.1, "big": 18446744073709551615, "k": 1, "k": 2, "arr": [1, [2, {"x": null}]]})";
  std::string error;
  // The reader accepts NaN, Infinity and -Infinity. An integer too large for the int type becomes
  // a double. A repeated key is kept twice, as the dump below shows, but find returns the first
  // one.
  auto v = parse_value(text, &error);
  ASSERT_TRUE(v) << error;
  EXPECT_TRUE(std::isnan(v->find("n")->as_double()));
  EXPECT_EQ(v->find("i")->as_double(), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(v->find("big")->is_double());
  EXPECT_EQ(v->find("k")->as_int(), 1);  // the first of a repeated key
  EXPECT_EQ(dump(*v),
            R"({"s": "caf\u00e9 \ud83d\ude00", "n": NaN, "i": Infinity, "m": -Infinity, )"
            R"("d": 0.1, "big": 1.8446744073709552e+19, "k": 1, "k": 2, "arr": [1, [2, {"x": null}]]})");
}

TEST(JsonRead, MalformedTextIsAnErrorNotACrash) {
  const std::string deep(100000, '[');
  const std::string nested = std::string(200, '[') + std::string(200, ']');
  // Each of these must fail with a non-empty message: an unclosed object, 1e400 and four hundred
  // nines (both overflow a double), 100000 open brackets, a cut-off literal, and empty text.
  for (const std::string& text :
       {std::string("{"), std::string("{\"n\": 1e400}"), std::string(400, '9'), deep,
        std::string("nul"), std::string("")}) {
    std::string error;
    EXPECT_FALSE(parse_value(text, &error)) << text.substr(0, 20);
    EXPECT_FALSE(error.empty());
  }
  std::string error;
  // Two hundred levels of nesting parse as valid JSON but exceed the reader's depth limit, and the
  // error says so with the word "deep".
  EXPECT_FALSE(parse_value(nested, &error));  // well-formed but deeper than we convert
  EXPECT_NE(error.find("deep"), std::string::npos);
}

TEST(JsonRead, BinaryFramesInEveryUnicodeEncoding) {
  using namespace std::string_literals;
  const std::string want = "{\"t\": \"\xc3\xa9\xf0\x9f\x98\x80\"}";
  // {"t": "é😀"} in each encoding, built by hand.
  auto utf16 = [](bool be) {
    // Each UTF-16 code unit is split into two bytes in the chosen order. The code point above
    // U+FFFF arrives as a surrogate pair, so the frame carries four bytes for it.
    std::u16string u = u"{\"t\": \"\u00e9\U0001F600\"}";
    std::string out;
    for (char16_t c : u) {
      char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
      out += be ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
  };
  auto utf32 = [](bool be) {
    std::u32string u = U"{\"t\": \"\u00e9\U0001F600\"}";
    std::string out;
    for (char32_t c : u) {
      // The four bytes go high to low for big-endian, and the same bytes are reversed for
      // little-endian.
      char b[4] = {static_cast<char>(c >> 24), static_cast<char>((c >> 16) & 0xFF),
                   static_cast<char>((c >> 8) & 0xFF), static_cast<char>(c & 0xFF)};
      out += be ? std::string{b[0], b[1], b[2], b[3]} : std::string{b[3], b[2], b[1], b[0]};
    }
    return out;
  };
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"utf-8", want},
      {"utf-8 with mark", "\xEF\xBB\xBF" + want},
      {"utf-16-be", utf16(true)},
      {"utf-16-le", utf16(false)},
      {"utf-16 mark be", "\xFE\xFF"s + utf16(true)},
      {"utf-16 mark le", "\xFF\xFE"s + utf16(false)},
      {"utf-32-be", utf32(true)},
      {"utf-32-le", utf32(false)},
      {"utf-32 mark be", "\x00\x00\xFE\xFF"s + utf32(true)},
      {"utf-32 mark le", "\xFF\xFE\x00\x00"s + utf32(false)},
  };
  // Every encoding, with or without a byte-order mark, must decode to the same UTF-8 text.
  // Unmarked UTF-16 and UTF-32 therefore have to be recognised from the bytes alone.
  for (const auto& c : cases) {
    auto text = decode_binary_frame(c.bytes);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, want) << c.name;
  }
  // Frames that cannot be decoded return nothing instead of a partly converted string.
  EXPECT_FALSE(decode_binary_frame("\xff\xfe\x00"s));     // odd UTF-16 length
  EXPECT_FALSE(decode_binary_frame("{\"a\": \"\xc3\"}"s));  // cut UTF-8 sequence
  EXPECT_FALSE(decode_binary_frame("\x00\x00\xD8\x00"s));  // UTF-32 surrogate
}

}  // namespace
}  // namespace ostrel::json
