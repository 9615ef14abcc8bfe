#pragma once

#include <cstdint>
#include <span>

namespace osdflash {

// Watches what goes over the device link, for a trace a user can attach to a
// bug report. The serial kit reports its calls with their results, the
// command exchange its attempts, the update its watchdog ticks. Calls come
// from the thread that runs the update; an observer must not call back into
// the kit except for its const members.
class WireTrace {
 public:
  virtual ~WireTrace() = default;

  // sio_open's result; error is the errno of a failed open, 0 otherwise.
  virtual void Opened(int port, int result, int error) = 0;
  virtual void Closed(int port, int result) = 0;
  // The bytes handed to sio_write (one frame, as the host writes them) and its result.
  virtual void Wrote(int port, std::span<const uint8_t> bytes, int result) = 0;
  // What a read brought: the bytes, or none with a negative result.
  virtual void Read(int port, std::span<const uint8_t> bytes, int result) = 0;
  virtual void Flushed(int port, int mode, int result) = 0;
  // The kit saw the device go away.
  virtual void HungUp(int port) = 0;

  // A command exchange sends code, attempt of attempts.
  virtual void Attempt(int port, uint8_t code, int attempt, int attempts) = 0;
  // Its reply window ran out with no acceptable answer.
  virtual void ReplyWindowRanOut(int port, uint8_t code, int window_ms) = 0;
  // How it ended, in words ("acknowledged", "no answer", ...).
  virtual void ExchangeEnded(int port, uint8_t code, const char* outcome) = 0;

  // A tick of the transfer's watchdog: kicked when a block was acknowledged since the last.
  virtual void WatchdogTick(int port, bool kicked) = 0;
};

}  // namespace osdflash
