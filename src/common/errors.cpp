/*
 * Builds the one pilot-facing sentence for a taken port, and the PortInUse exception that carries
 * it alongside the operating system's error code.
 */
#include "common/errors.hpp"

#include <fmt/format.h>

namespace ostrel {

std::string port_in_use_sentence(std::uint16_t port, const std::string& what,
                                 const std::string& flag) {
  return fmt::format(
      "port {} is already in use, so {} cannot start. another program holds it -- another copy "
      "of the companion, a simulator, or something unrelated. close that program, or start with "
      "{} <number> to use a different port.",
      port, what, flag);
}

// detail_ and sentence_ are computed once here, so what() and detail() only return stored text;
// sentence_ reads port_, what_for_ and flag_, which are declared, and so initialized, before it.
PortInUse::PortInUse(std::uint16_t port, std::string what_for, std::string flag,
                     std::error_code cause)
    : std::system_error(cause),
      port_(port),
      what_for_(std::move(what_for)),
      flag_(std::move(flag)),
      detail_(cause.message()),
      sentence_(port_in_use_sentence(port_, what_for_, flag_)) {}

}  // namespace ostrel
