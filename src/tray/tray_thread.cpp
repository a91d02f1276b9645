// Running a tray backend: on the "tray" thread, or on the calling thread with
// the companion moved to a "companion" thread.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "common/thread_name.hpp"
#include "tray/tray.hpp"

namespace ostrel::tray {

namespace {

// A named thread that can be waited for with a time-out. One that outlives the
// wait (or its owner) is detached and finishes on its own: it never keeps the
// process alive and never ends it.
class BackgroundThread {
 public:
  BackgroundThread(const char* name, std::function<void()> body) : done_(std::make_shared<Done>()) {
    thread_ = std::thread([name, body = std::move(body), done = done_] {
      set_thread_name(name);
      body();
      {
        std::lock_guard lock(done->mutex);
        done->finished = true;
      }
      done->cv.notify_all();
    });
  }
  ~BackgroundThread() {
    if (thread_.joinable()) thread_.detach();
  }
  BackgroundThread(const BackgroundThread&) = delete;
  BackgroundThread& operator=(const BackgroundThread&) = delete;

  // True (and joined) when the thread ended within `timeout` seconds.
  bool wait_for(double timeout) {
    if (!thread_.joinable()) return true;
    bool finished;
    {
      std::unique_lock lock(done_->mutex);
      const auto limit = std::chrono::duration<double>(timeout > 0.0 ? timeout : 0.0);
      finished = done_->cv.wait_for(lock, limit, [this] { return done_->finished; });
    }
    if (finished) thread_.join();
    return finished;
  }

  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
  };
  std::shared_ptr<Done> done_;
  std::thread thread_;
};

// Calls the backend's `run`; a failure becomes one log line.
void run_logged(TrayBackend& backend, const StatusProvider& status_provider, const Action& on_quit,
                const Action& on_open_panel, const LogFn& log, bool* failed = nullptr) {
  std::string problem;
  try {
    backend.run(status_provider, on_quit, on_open_panel);
    return;
  } catch (const std::exception& e) {
    problem = fmt::format("{}: {}", error_kind(e), e.what());
  } catch (...) {
    problem = "unknown: an error of unknown type";
  }
  if (failed != nullptr) *failed = true;
  if (log) log("[tray] backend stopped: " + problem);
}

}  // namespace

// ---- TrayThread ---------------------------------------------------------

struct TrayThread::Runner {
  explicit Runner(std::function<void()> body) : thread("tray", std::move(body)) {}
  BackgroundThread thread;
  bool ended = false;
};

TrayThread::TrayThread(std::shared_ptr<TrayBackend> backend, StatusProvider status_provider,
                       Action on_quit, Action on_open_panel, LogFn log)
    : backend_(std::move(backend)),
      status_provider_(std::move(status_provider)),
      on_quit_(std::move(on_quit)),
      on_open_panel_(std::move(on_open_panel)),
      log_(std::move(log)) {
  if (!backend_) throw std::invalid_argument("a tray thread needs a backend");
}

TrayThread::~TrayThread() { stop(); }

void TrayThread::start() {
  if (runner_) throw std::logic_error("the tray thread was already started");
  // The thread owns its own references: it may outlive this object after a
  // stop that timed out.
  runner_ = std::make_unique<Runner>(
      [backend = backend_, status = status_provider_, quit = on_quit_, open = on_open_panel_,
       log = log_] { run_logged(*backend, status, quit, open, log); });
}

bool TrayThread::stop(double timeout) {
  if (!runner_ || runner_->ended) return true;
  backend_->stop();
  runner_->ended = runner_->thread.wait_for(timeout);
  return runner_->ended;
}

// ---- the main-thread path -----------------------------------------------

MainThreadRun run_tray_on_this_thread(const std::shared_ptr<TrayBackend>& backend,
                                      std::function<void()> companion,
                                      StatusProvider status_provider, Action on_quit,
                                      Action on_open_panel, const LogFn& log,
                                      double companion_grace) {
  if (!backend) throw std::invalid_argument("the main-thread tray path needs a backend");
  auto error = std::make_shared<std::exception_ptr>();
  BackgroundThread thread("companion", [backend, companion = std::move(companion), error] {
    try {
      companion();
    } catch (...) {
      *error = std::current_exception();
    }
    // No tray without a companion behind it.
    backend->stop();
  });

  MainThreadRun out;
  run_logged(*backend, status_provider, on_quit, on_open_panel, log, &out.backend_failed);
  if (out.backend_failed) {
    thread.wait();
    out.companion_ended = true;
  } else {
    out.companion_ended = thread.wait_for(companion_grace);
  }
  // Read only once the thread has ended; a detached thread still owns it.
  if (out.companion_ended) out.companion_error = *error;
  return out;
}

}  // namespace ostrel::tray
