/*
 * Reads outside JSON text: parse wraps RapidJSON with fixed flags and turns its error into one
 * line, and decode_binary_frame detects a frame's Unicode encoding from its first bytes and
 * re-encodes it as validated UTF-8. from_rapidjson converts a parsed tree into the project's Value
 * recursively, bounded by MAX_DEPTH. parse_value chains parsing and conversion, folding both kinds
 * of failure into an absent result with an optional reason.
 */
#include "common/json_read.hpp"

#include <fmt/format.h>
#include <rapidjson/error/en.h>

#include <stdexcept>

namespace ostrel::json {

std::string parse(std::string_view text, rapidjson::Document& doc) {
  doc.Parse<PARSE_FLAGS>(text.data(), text.size());
  if (!doc.HasParseError()) return {};
  // The offset is a byte position in the text as given.
  return fmt::format("{} (at offset {})", rapidjson::GetParseError_En(doc.GetParseError()),
                     doc.GetErrorOffset());
}

namespace {

// Does no checking of its own; both callers pass only values up to 0x10FFFF that are not
// surrogates. U+00E9 becomes the bytes 0xC3 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Accepts exactly what next_code_point in the writer decodes without substitution, so validated
// text never gains U+FFFD when written out.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3, cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, cp = b0 & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of input is invalid.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong three- and four-byte forms, surrogates and values above U+10FFFF are rejected.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

std::optional<std::string> from_utf16(std::string_view b, bool big_endian) {
  // An odd byte count cannot be whole UTF-16 units.
  if (b.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(b.size());
  auto unit = [&](std::size_t i) -> char32_t {
    const auto hi = static_cast<unsigned char>(b[big_endian ? i : i + 1]);
    const auto lo = static_cast<unsigned char>(b[big_endian ? i + 1 : i]);
    return (hi << 8) | lo;
  };
  for (std::size_t i = 0; i < b.size(); i += 2) {
    char32_t u = unit(i);
    // A low surrogate with no high surrogate before it is invalid.
    if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs a following unit, so one in the last unit fails.
      if (i + 2 >= b.size()) return std::nullopt;
      const char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      // Together with the loop's own step, this skips the low surrogate just consumed.
      i += 2;
    }
    append_utf8(out, u);
  }
  return out;
}

std::optional<std::string> from_utf32(std::string_view b, bool big_endian) {
  if (b.size() % 4) return std::nullopt;
  std::string out;
  out.reserve(b.size());
  for (std::size_t i = 0; i < b.size(); i += 4) {
    char32_t u = 0;
    for (int k = 0; k < 4; ++k) {
      const auto byte = static_cast<unsigned char>(b[i + (big_endian ? k : 3 - k)]);
      u = (u << 8) | byte;
    }
    // Values past U+10FFFF and surrogate values are not characters, so the whole frame fails.
    if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return std::nullopt;
    append_utf8(out, u);
  }
  return out;
}

bool starts_with(std::string_view b, std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<std::string> decode_binary_frame(std::string_view b) {
  using namespace std::string_view_literals;
  // Byte-order marks first; the UTF-32 ones before UTF-16's, which they start with.
  if (starts_with(b, "\x00\x00\xFE\xFF"sv)) return from_utf32(b.substr(4), true);
  if (starts_with(b, "\xFF\xFE\x00\x00"sv)) return from_utf32(b.substr(4), false);
  if (starts_with(b, "\xFE\xFF"sv)) return from_utf16(b.substr(2), true);
  if (starts_with(b, "\xFF\xFE"sv)) return from_utf16(b.substr(2), false);
  // A UTF-8 mark is stripped and the rest is still validated below.
  if (starts_with(b, "\xEF\xBB\xBF"sv)) b.remove_prefix(3);
  // Without a mark, JSON text starts with an ASCII character, so the zero
  // bytes around it give the encoding away.
  else if (b.size() >= 4) {
    // A zero first byte means big-endian: a nonzero second byte gives UTF-16 (00 xx), a zero one
    // gives UTF-32 (00 00 00 xx).
    if (b[0] == 0) return b[1] ? from_utf16(b, true) : from_utf32(b, true);
    // A zero second byte means little-endian: anything in bytes three or four gives UTF-16 (xx 00
    // yy 00), all zeros give UTF-32 (xx 00 00 00).
    if (b[1] == 0) return (b[2] || b[3]) ? from_utf16(b, false) : from_utf32(b, false);
  } else if (b.size() == 2) {
    // Two bytes are too short for UTF-32, so a zero byte can only mean UTF-16.
    if (b[0] == 0) return from_utf16(b, true);
    if (b[1] == 0) return from_utf16(b, false);
  }
  // Everything else, the empty input included, must be valid UTF-8; empty input yields an empty
  // string.
  if (!valid_utf8(b)) return std::nullopt;
  return std::string(b);
}

namespace {
Value convert(const rapidjson::Value& v, int depth) {
  // The root is depth 0, so a value nested at depth 129 throws.
  if (depth > MAX_DEPTH) throw std::length_error("JSON nested too deeply");
  switch (v.GetType()) {
    case rapidjson::kNullType: return Value();
    case rapidjson::kFalseType: return Value(false);
    case rapidjson::kTrueType: return Value(true);
    case rapidjson::kStringType: return Value(std::string(v.GetString(), v.GetStringLength()));
    case rapidjson::kNumberType:
      // Numbers that do not fit in int64, such as large unsigned ones or fractions, become
      // doubles.
      if (v.IsInt64()) return Value(static_cast<long long>(v.GetInt64()));
      return Value(v.GetDouble());
    case rapidjson::kArrayType: {
      Array a;
      a.reserve(v.Size());
      for (const auto& e : v.GetArray()) a.push_back(convert(e, depth + 1));
      return Value(std::move(a));
    }
    case rapidjson::kObjectType: {
      Object o;
      o.reserve(v.MemberCount());
      for (const auto& m : v.GetObject()) {
        o.emplace_back(std::string(m.name.GetString(), m.name.GetStringLength()),
                       convert(m.value, depth + 1));
      }
      return Value(std::move(o));
    }
  }
  // Not reached for RapidJSON's seven types; yields null.
  return Value();
}
}  // namespace

Value from_rapidjson(const rapidjson::Value& v) { return convert(v, 0); }

std::optional<Value> parse_value(std::string_view text, std::string* error) {
  rapidjson::Document doc;
  // A parse error and a too-deep tree are both reported as an absent value, with the reason passed
  // out only when error is non-null.
  std::string why = parse(text, doc);
  if (!why.empty()) {
    if (error) *error = std::move(why);
    return std::nullopt;
  }
  try {
    return from_rapidjson(doc);
  } catch (const std::length_error& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

}  // namespace ostrel::json
