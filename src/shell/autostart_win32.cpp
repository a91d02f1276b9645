// Windows: the value "ostrel-companion" under the current user's Run key, and
// the executable from the loader.
#include <windows.h>

#include <string>
#include <system_error>

#include "shell/autostart.hpp"

namespace ostrel::shell {
namespace {

constexpr const wchar_t* RUN_SUBKEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* RUN_VALUE = L"ostrel-companion";

// The first call measures the UTF-16 length and the second fills the buffer. Empty input returns
// early, because a zero-length input makes the measuring call fail.
std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// LSTATUS holds a Win32 error code, so system_category supplies its text. what becomes the prefix
// of the exception message that set_autostart reports.
void check(LSTATUS rc, const char* what) {
  if (rc != ERROR_SUCCESS) {
    throw std::system_error(static_cast<int>(rc), std::system_category(), what);
  }
}

// Owns one open registry handle and closes it when the scope ends, including when check throws
// after the key was opened. Copying is deleted so the handle is closed exactly once.
class Key {
 public:
  explicit Key(HKEY key) : key_(key) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { RegCloseKey(key_); }
  HKEY get() const { return key_; }

 private:
  HKEY key_;
};

class RunKeyMechanism : public AutostartMechanism {
 public:
  std::string backend_name() const override { return "registry Run key (HKCU)"; }

  // Opens the key read-only and never creates it. Any failure, a missing key included, reads as
  // false, so enabled never throws.
  bool enabled() const override {
    HKEY raw = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_SUBKEY, 0, KEY_QUERY_VALUE, &raw) != ERROR_SUCCESS) {
      return false;
    }
    Key key(raw);
    return RegQueryValueExW(key.get(), RUN_VALUE, nullptr, nullptr, nullptr, nullptr) ==
           ERROR_SUCCESS;
  }

  std::string add(const std::vector<std::string>& command) override {
    Key key(open_run_key());
    std::wstring value = widen(windows_run_value(command));
    // REG_SZ sizes are given in bytes and include the terminating null. For a 10-character value
    // that is (10 + 1) * 2 = 22 bytes.
    auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    check(RegSetValueExW(key.get(), RUN_VALUE, 0, REG_SZ,
                         reinterpret_cast<const BYTE*>(value.c_str()), bytes),
          "could not write the Run value");
    return "start with windows: on";
  }

  std::string remove() override {
    Key key(open_run_key());
    LSTATUS rc = RegDeleteValueW(key.get(), RUN_VALUE);
    // A value that is already gone counts as success; any other failure throws and leaves the
    // entry in place.
    if (rc != ERROR_FILE_NOT_FOUND) check(rc, "could not delete the Run value");
    return "start with windows: off";
  }

 private:
  // RegCreateKeyExW opens the Run key, or creates it when absent, so add works on a profile that
  // has no Run key yet. The caller wraps the returned handle in Key.
  static HKEY open_run_key() {
    HKEY raw = nullptr;
    check(RegCreateKeyExW(HKEY_CURRENT_USER, RUN_SUBKEY, 0, nullptr, 0,
                          KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &raw, nullptr),
          "could not open the Run key");
    return raw;
  }
};

}  // namespace

std::unique_ptr<AutostartMechanism> system_autostart(const EnvFn&) {
  return std::make_unique<RunKeyMechanism>();
}

// Starts at MAX_PATH characters and doubles the buffer. A result equal to the buffer size means
// the path was cut short, so the call is retried at 520, then 1040 characters, and so on, until n
// fits below the size.
std::filesystem::path own_executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                              "could not find the program's executable");
    }
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace ostrel::shell
