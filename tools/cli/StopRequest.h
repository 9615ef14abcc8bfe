#pragma once

#include <atomic>

#include "port/UniqueFd.h"

namespace osdflash::cli {

// A request to stop, made from a signal handler or another thread and seen
// by updates at their next message pump and by waits through Fd().
class StopRequest {
 public:
  // Throws std::system_error when its pipe cannot be made.
  StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // Async-signal-safe.
  void Request() noexcept;
  bool Requested() const noexcept { return requested_.load(std::memory_order_relaxed); }
  // Becomes readable once a stop is requested: poll it beside whatever is waited for.
  int Fd() const { return read_.Get(); }

 private:
  std::atomic<bool> requested_{false};
  UniqueFd read_;
  UniqueFd write_;
};

// A pause of ms that a stop request cuts short; false when it did. Without
// a stop request, a plain pause.
bool PauseUnlessStopped(int ms, const StopRequest* stop);

}  // namespace osdflash::cli
