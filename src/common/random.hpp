// Secure randomness, constant-time comparison and URL-safe Base64.
//
// The one place the program reaches its cryptographic library, so a build
// for another system can put the OS's own facilities behind the same calls.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

// `n` bytes from the operating system's cryptographically secure source.
std::string random_bytes(std::size_t n);

// A uniformly random integer in [0, upper_bound), in one draw from the
// secure source (no modulo bias). upper_bound must be at least 1.
std::uint32_t random_uniform(std::uint32_t upper_bound);

// Whether `a` and `b` hold the same bytes. The time taken depends only on
// the lengths, never on where the texts first differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// RFC 4648 section 5 (URL-safe alphabet), without "=" padding.
std::string base64url_encode(std::string_view bytes);

}  // namespace ostrel
