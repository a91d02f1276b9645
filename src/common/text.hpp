// Small text helpers shared across modules. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// ASCII letters in lower case; every other byte unchanged.
std::string to_lower_ascii(std::string_view s);
// `s` without leading and trailing ASCII white space (a view into `s`).
std::string_view trim(std::string_view s);
// Safe inside HTML or XML text and quoted attribute values: & < > " ' escaped.
std::string markup_escape(std::string_view s);

}  // namespace ostrel
