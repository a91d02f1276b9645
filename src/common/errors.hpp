// Errors that end start-up with one plain sentence for the pilot.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace ostrel {

// "port {port} is already in use, so {what} cannot start. ..." - the one
// sentence shown when a listener's port is taken, by the pre-flight check and
// by the listeners themselves.
std::string port_in_use_sentence(std::uint16_t port, const std::string& what,
                                 const std::string& flag);

// A listener whose port is taken. Keeps the operating system's error (code()
// and `detail`) and adds the port, what the listener is for and the option
// that moves it; what() is the sentence above.
class PortInUse : public std::system_error {
 public:
  PortInUse(std::uint16_t port, std::string what_for, std::string flag, std::error_code cause);

  std::uint16_t port() const { return port_; }
  const std::string& what_for() const { return what_for_; }
  const std::string& flag() const { return flag_; }
  // The underlying error's text.
  const std::string& detail() const { return detail_; }
  const char* what() const noexcept override { return sentence_.c_str(); }

 private:
  std::uint16_t port_;
  std::string what_for_;
  std::string flag_;
  std::string detail_;
  std::string sentence_;
};

}  // namespace ostrel
