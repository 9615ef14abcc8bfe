#pragma once

#include <cstdint>

namespace osdflash {

// Watches the command exchanges of a device link, for a trace a user can
// attach to a bug report; port is the number of the link's port. Calls come
// from the thread that runs the exchange.
class ExchangeTrace {
 public:
  virtual ~ExchangeTrace() = default;

  // A command exchange sends code, attempt of attempts.
  virtual void Attempt(int port, uint8_t code, int attempt, int attempts) = 0;
  // Its reply window ran out with no acceptable answer.
  virtual void ReplyWindowRanOut(int port, uint8_t code, int window_ms) = 0;
  // How it ended, in words ("acknowledged", "no answer", ...).
  virtual void ExchangeEnded(int port, uint8_t code, const char* outcome) = 0;
};

}  // namespace osdflash
