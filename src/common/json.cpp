#include "common/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace ostrel::json {

double Value::as_double() const {
  // Integers are widened; for any non-number, std::get throws std::bad_variant_access.
  if (is_int()) return static_cast<double>(as_int());
  return std::get<double>(v_);
}

// Linear scan in insertion order, so with duplicate keys the first one wins; a non-object gives
// nullptr rather than throwing.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object()) {
    if (k == key) return &v;
  }
  return nullptr;
}

Value& Value::set(std::string_view key, Value v) {
  // A non-object, null or otherwise, is replaced by an empty object, so its previous contents are
  // discarded.
  if (!is_object()) v_ = Object{};
  auto& members = as_object();
  for (auto& [k, existing] : members) {
    if (k == key) {
      existing = std::move(v);
      return existing;
    }
  }
  // New keys go at the end, which keeps wire order.
  members.emplace_back(std::string(key), std::move(v));
  return members.back().second;
}

namespace {

// Always four lowercase hex digits, so callers must pass a unit no larger than 0xFFFF.
void append_u16(std::string& out, unsigned unit) { fmt::format_to(std::back_inserter(out), "\\u{:04x}", unit); }

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
// A malformed sequence yields U+FFFD and consumes one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Gives the six payload bits of the byte k places ahead, or -1 when it is past the end or not a
  // continuation byte.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  char32_t cp = 0xFFFD;
  std::size_t len = 1;
  if (b0 < 0x80) {
    cp = b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (int c1 = cont(1); c1 >= 0) cp = ((b0 & 0x1F) << 6) | c1, len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      char32_t v = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
      // Rejects overlong three-byte forms and UTF-16 surrogate values, which are not code points.
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) cp = v, len = 3;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      char32_t v = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
      if (v >= 0x10000 && v <= 0x10FFFF) cp = v, len = 4;
    }
  }
  // On any failure len is still 1, so only the lead byte is consumed and the next byte is decoded
  // afresh.
  i += len;
  return cp;
}

void dump_to(std::string& out, const Value& v, int indent, int depth);

void newline(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

void dump_to(std::string& out, const Value& v, int indent, int depth) {
  if (v.is_null()) {
    out += "null";
  } else if (v.is_bool()) {
    out += v.as_bool() ? "true" : "false";
  } else if (v.is_int()) {
    fmt::format_to(std::back_inserter(out), "{}", v.as_int());
  } else if (v.is_double()) {
    append_double(out, v.as_double());
  } else if (v.is_string()) {
    append_string(out, v.as_string());
  } else if (v.is_array()) {
    const auto& a = v.as_array();
    out.push_back('[');
    for (std::size_t i = 0; i < a.size(); ++i) {
      // One-line form separates items with ", "; indented form puts "," and then a newline.
      if (i) out += indent ? "," : ", ";
      if (indent) newline(out, indent, depth + 1);
      dump_to(out, a[i], indent, depth + 1);
    }
    // An empty container stays "[]" with no inner newline.
    if (indent && !a.empty()) newline(out, indent, depth);
    out.push_back(']');
  } else {
    const auto& o = v.as_object();
    std::vector<const Member*> members;
    members.reserve(o.size());
    for (const auto& m : o) members.push_back(&m);
    // Only the pretty form sorts; stable_sort keeps duplicate keys in their added order, and the
    // one-line form keeps wire order untouched.
    if (indent) {
      std::stable_sort(members.begin(), members.end(),
                       [](const Member* a, const Member* b) { return a->first < b->first; });
    }
    out.push_back('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out += indent ? "," : ", ";
      if (indent) newline(out, indent, depth + 1);
      append_string(out, members[i]->first);
      out += ": ";
      dump_to(out, members[i]->second, indent, depth + 1);
    }
    if (indent && !members.empty()) newline(out, indent, depth);
    out.push_back('}');
  }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Printable ASCII is copied as is, except the quote and backslash, which are escaped.
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"') {
        out += "\\\"";
      } else if (c == '\\') {
        out += "\\\\";
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    const char32_t cp = next_code_point(s, i);
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      append_u16(out, 0xD800 + (v >> 10));
      append_u16(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u16(out, cp);
    }
  }
  out.push_back('"');
}

void append_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
    return;
  }
  // start limits the ".e" search to the text of this number, not what was already in out.
  const std::size_t start = out.size();
  // fmt's default "{}" gives the shortest form that reads back as the same double.
  fmt::format_to(std::back_inserter(out), "{}", d);
  // Integral values keep a ".0" so they read back as reals ("100.0").
  if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
}

std::string dump(const Value& v) {
  std::string out;
  // Indent 0 selects the one-line form.
  dump_to(out, v, 0, 0);
  return out;
}

std::string dump_pretty(const Value& v) {
  std::string out;
  // Indent 2 selects sorted keys and two-space indentation.
  dump_to(out, v, 2, 0);
  return out;
}

}  // namespace ostrel::json
