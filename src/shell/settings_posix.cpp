// The POSIX side of the settings store: the atomic file write, the home
// folder from the account database, and no registry.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/random.hpp"
#include "shell/settings.hpp"

namespace ostrel::shell {
namespace fs = std::filesystem;

namespace {

// Random bytes in a temporary file's name (16 URL-safe characters).
constexpr std::size_t TEMP_NAME_RANDOM_BYTES = 12;
// Names tried before giving up when each one already exists.
constexpr int TEMP_NAME_ATTEMPTS = 100;

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// The temporary file while it exists: closed and removed unless released.
class TempFile {
 public:
  TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!released_) ::unlink(path_.c_str());
  }

  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

  // Closes the descriptor, reporting the error a delayed write may give.
  void close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw_errno(errno, "could not close " + path_.string());
  }
  // The file was renamed away: nothing is left to remove.
  void release() { released_ = true; }

 private:
  fs::path path_;
  int fd_;
  bool released_ = false;
};

TempFile create_temp(const fs::path& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
    fs::path path = dir / (std::string(prefix) +
                           base64url_encode(random_bytes(TEMP_NAME_RANDOM_BYTES)) + ".tmp");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TempFile(std::move(path), fd);
    if (errno != EEXIST) throw_errno(errno, "could not create a temporary file in " + dir.string());
  }
  throw_errno(EEXIST, "could not create a temporary file in " + dir.string());
}

void write_all(const TempFile& file, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(file.fd(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "could not write " + file.path().string());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Makes the rename itself durable. A folder that cannot be synced on this
// file system (EINVAL, ENOTSUP) is not an error: the data is already there.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, "could not open " + dir.string());
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != ENOTSUP) {
    throw_errno(err, "could not sync " + dir.string());
  }
}

}  // namespace

void write_file_atomically(const fs::path& target, std::string_view data,
                           std::string_view temp_prefix) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  fs::create_directories(dir);

  TempFile temp = create_temp(dir, temp_prefix);
  write_all(temp, data);
  if (::fsync(temp.fd()) != 0) throw_errno(errno, "could not sync " + temp.path().string());
  if (::fchmod(temp.fd(), 0600) != 0) {
    throw_errno(errno, "could not set the mode of " + temp.path().string());
  }
  temp.close();
  if (::rename(temp.path().c_str(), target.c_str()) != 0) {
    throw_errno(errno, "could not replace " + target.string());
  }
  temp.release();
  sync_dir(dir);
}

fs::path home_dir(const EnvFn& env) {
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return fs::path(pw->pw_dir);
  }
  return fs::path("/");
}

json::Value registry_machine_defaults() { return json::Value(json::Object{}); }

}  // namespace ostrel::shell
