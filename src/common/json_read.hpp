// Reading JSON text that arrives from outside (WebSocket frames, the settings
// file, the update manifest) over RapidJSON.
//
// Parsing accepts the NaN, Infinity and -Infinity tokens. A number too large
// for a double is a parse error in RapidJSON; callers treat it like any other
// malformed text. Stateless: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "common/json.hpp"

namespace ostrel::json {

// Iterative parsing: a deeply nested text from a peer cannot exhaust the stack.
inline constexpr unsigned PARSE_FLAGS = rapidjson::kParseNanAndInfFlag | rapidjson::kParseIterativeFlag;
// Deepest nesting converted into our own value type.
inline constexpr int MAX_DEPTH = 128;

// Parses `text` into `doc`. Returns an empty string on success, otherwise a
// one-line description of what is wrong and where.
std::string parse(std::string_view text, rapidjson::Document& doc);

// The text of a binary frame. Its encoding (UTF-8, UTF-16 or UTF-32, either
// byte order, with or without a byte-order mark) is told apart by its first
// bytes, the way JSON text without a declared charset is detected; the result
// is UTF-8. Absent when the bytes are not valid text in the detected encoding.
std::optional<std::string> decode_binary_frame(std::string_view bytes);

// A RapidJSON value as our own value type (member order kept). Integers that
// do not fit in 64 signed bits become doubles. Throws std::length_error when
// nested deeper than MAX_DEPTH.
Value from_rapidjson(const rapidjson::Value& v);

// Parses `text` into our own value type; absent on malformed text, with the
// reason in *error when given.
std::optional<Value> parse_value(std::string_view text, std::string* error = nullptr);

}  // namespace ostrel::json
