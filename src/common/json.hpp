// JSON values and the one writer every wire and file format goes through.
//
// The formats are fixed to the byte:
//   - one-line form: ", " between items and ": " after keys, as the phone and
//     the panel expect;
//   - the settings file's form: keys sorted, two-space indentation;
//   - non-ASCII text as \uXXXX escapes (surrogate pairs above the BMP);
//   - the bare tokens NaN, Infinity and -Infinity for non-finite numbers;
//   - doubles in their shortest round-trip form, with ".0" on integral values
//     (100.0, 0.10000000149011612), integers without it.
//
// `Value` is a plain value type (copyable, no shared state): safe to use from
// any thread as long as one object is not written by two threads at once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::json {

class Value;
using Array = std::vector<Value>;
// Members keep the order in which they were added (wire order matters).
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_double() const { return std::holds_alternative<double>(v_); }
  bool is_number() const { return is_int() || is_double(); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  // A number of either kind as a double.
  double as_double() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Object access: the first member named `key`, or nullptr.
  const Value* find(std::string_view key) const;
  // Object building: replaces the member `key` in place, or appends it.
  Value& set(std::string_view key, Value v);

  bool operator==(const Value& other) const = default;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Array, Object> v_;
};

// An object from key/value pairs, in the order given.
inline Value object(std::initializer_list<Member> members) { return Value(Object(members)); }

// One-line form: {"a": 1, "b": [true, null]}.
std::string dump(const Value& v);
// The settings file's form: keys sorted at every level, two-space indent,
// "key": value, no trailing newline.
std::string dump_pretty(const Value& v);

// Pieces of the writer, for callers that build text by hand on a hot path.
void append_string(std::string& out, std::string_view utf8);
void append_double(std::string& out, double d);

}  // namespace ostrel::json
