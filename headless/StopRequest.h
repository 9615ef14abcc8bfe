#pragma once

#include <atomic>
#include <string>

#include "headless/ExitStatus.h"
#include "port/UniqueFd.h"

namespace osdflash {

// A request to stop, made from a signal handler or another thread and seen
// by updates at their next message pump and by waits through Fd().
class StopRequest {
 public:
  // Throws std::system_error when its pipe cannot be made.
  StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // Async-signal-safe. signal: the one that asked, 0 for none (a test, a
  // program that stops itself); the first request's is kept.
  void Request(int signal = 0) noexcept;
  bool Requested() const noexcept { return requested_.load(std::memory_order_relaxed); }
  // The signal of the first request; 0 when none came by a signal.
  int Signal() const noexcept { return signal_.load(std::memory_order_relaxed); }
  // Becomes readable once a stop is requested: poll it beside whatever is waited for.
  int Fd() const { return read_.Get(); }

 private:
  std::atomic<bool> requested_{false};
  std::atomic<int> signal_{0};
  UniqueFd read_;
  UniqueFd write_;
};

// What a trace says of a stop: "stop requested by SIGTERM"; "stop
// requested" for one of no signal's.
std::string StopRequestText(int signal);

// The exit status of a run that stop ended (see StoppedBy).
ExitStatus StopStatus(const StopRequest* stop);

// A pause of ms that a stop request cuts short; false when it did. Without
// a stop request, a plain pause.
bool PauseUnlessStopped(int ms, const StopRequest* stop);

}  // namespace osdflash
