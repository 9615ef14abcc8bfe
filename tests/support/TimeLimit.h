#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace osdflash::testing {

// Ends the test program with a failure when the scope it guards is still
// running after limit: for a test of a wait that must be bounded, which a
// wait without a bound would otherwise hang until CTest's own timeout, with
// nothing said about where. The limit is far beyond the bound under test; it
// catches a hang, not a slow machine.
class TimeLimit {
 public:
  TimeLimit(std::chrono::milliseconds limit, std::string what)
      : watchdog_([this, limit, what = std::move(what)] {
          std::unique_lock lock(mutex_);
          if (done_changed_.wait_for(lock, limit, [this] { return done_; })) return;
          std::fprintf(stderr, "%s was still running after %lld ms: a wait without a bound\n", what.c_str(),
                       static_cast<long long>(limit.count()));
          std::fflush(stderr);
          std::abort();
        }) {}
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;
  ~TimeLimit() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    watchdog_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread watchdog_;  // last: starts once the members it uses exist
};

}  // namespace osdflash::testing
