/*
 * Byte-wise ASCII helpers that use no locale. Case folding and trimming test fixed character sets,
 * and escaping expands only the five markup-significant characters.
 */
#include "common/text.hpp"

namespace ostrel {

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  // Empty or all-white-space input gives an empty view.
  if (b == std::string_view::npos) return {};
  // The end search always succeeds here: for "  ab " b is 2 and the last non-space is 3, so the
  // length is 2.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string markup_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace ostrel
