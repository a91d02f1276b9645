/*
 * Wraps libsodium behind small helpers. Each public call runs ensure_sodium first, so the library
 * is initialised before use. Its static local makes sodium_init run only once.
 */
#include "common/random.hpp"

#include <sodium.h>

#include <stdexcept>

namespace ostrel {
namespace {
void ensure_sodium() {
  // sodium_init is thread-safe and idempotent; it fails only when the
  // system's random source cannot be opened.
  static const int rc = sodium_init();
  // The stored result is never retried, so once initialisation fails, every later call throws
  // again.
  if (rc < 0) throw std::runtime_error("the system's secure random source is unavailable");
}
}  // namespace

std::string random_bytes(std::size_t n) {
  ensure_sodium();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::uint32_t random_uniform(std::uint32_t upper_bound) {
  ensure_sodium();
  // This check comes after ensure_sodium, so a missing random source is reported before a bad
  // bound.
  if (upper_bound == 0) throw std::invalid_argument("random_uniform: upper bound must be >= 1");
  return randombytes_uniform(upper_bound);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty inputs compare equal without any library call.
  if (a.empty()) return true;
  ensure_sodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64url_encode(std::string_view bytes) {
  ensure_sodium();
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // ENCODED_LEN counts a terminating NUL: 3 bytes give 4 characters plus 1, hence the resize
  // below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(out.size() - 1);  // the encoder's terminating NUL
  return out;
}

}  // namespace ostrel
