/*
 * Forwards each WireTrace event to up to two other traces, so one stream of port activity can feed
 * both at once. Every override hands its own member pointer and arguments to the private Each
 * template, which repeats the call on the first trace and then on the second. A null trace is
 * simply passed over, so a tee with both null discards every event. The tee keeps no state of its
 * own beyond the two pointers.
 */
#pragma once

#include <cstdint>
#include <span>

#include "port/PortCount.h"
#include "port/PortResult.h"
#include "trace/WireTrace.h"

namespace osdflash {

// Hands what goes over the wire to two traces (osdflash-cli's: the trace file
// and the terminal's -v lines). Either may be null.
class WireTraceTee : public WireTrace {
 public:
  WireTraceTee(WireTrace* first, WireTrace* second) : first_(first), second_(second) {}

  void Opened(int port, PortResult result, int error) override { Each(&WireTrace::Opened, port, result, error); }
  void Closed(int port, PortResult result) override { Each(&WireTrace::Closed, port, result); }
  void ClosedWithOutputQueued(int port, int queued, const ClosingWait& wait) override {
    Each(&WireTrace::ClosedWithOutputQueued, port, queued, wait);
  }
  void Wrote(int port, std::span<const uint8_t> bytes, PortCount result) override {
    Each(&WireTrace::Wrote, port, bytes, result);
  }
  void Read(int port, std::span<const uint8_t> bytes, PortCount result) override {
    Each(&WireTrace::Read, port, bytes, result);
  }
  void Flushed(int port, int mode, PortResult result) override { Each(&WireTrace::Flushed, port, mode, result); }
  void HungUp(int port) override { Each(&WireTrace::HungUp, port); }
  void Attempt(int port, uint8_t code, int attempt, int attempts) override {
    Each(&WireTrace::Attempt, port, code, attempt, attempts);
  }
  void ReplyWindowRanOut(int port, uint8_t code, int window_ms) override {
    Each(&WireTrace::ReplyWindowRanOut, port, code, window_ms);
  }
  void ExchangeEnded(int port, uint8_t code, const char* outcome) override {
    Each(&WireTrace::ExchangeEnded, port, code, outcome);
  }
  void WatchdogTick(int port, bool kicked) override { Each(&WireTrace::WatchdogTick, port, kicked); }

 private:
  // Calls method, a pointer to a WireTrace member, on first_ and then on second_, so the first
  // trace always sees an event before the second does. The same arguments go to both calls.
  template <typename Method, typename... Args>
  void Each(Method method, Args... args) {
    if (first_) (first_->*method)(args...);
    if (second_) (second_->*method)(args...);
  }

  // Plain pointers that the tee never deletes, so whatever they point to must outlive any event
  // sent through it.
  WireTrace* first_;
  WireTrace* second_;
};

}  // namespace osdflash
