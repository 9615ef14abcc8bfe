#pragma once

namespace osdflash {

// How a command exchange ended. SendCommand reports Acknowledged as 1 and
// every other ending as 0; callers that must tell the endings apart run
// ExchangeCommand, which returns this.
enum class ExchangeOutcome {
  Acknowledged,
  NoAnswer,    // every attempt went unanswered or was answered wrongly
  NotTaken,    // attempts used up, the last frame not taken within the write bound
  HungUp,      // the port hung up: ended at once, whatever attempts were left
  Stopped,     // the stop flag was set: the window was closed
  DoesNotFit,  // the payload does not fit TxFrame; nothing was written
};

// The outcome in words, for the wire trace.
constexpr const char* ExchangeOutcomeText(ExchangeOutcome outcome) {
  switch (outcome) {
    case ExchangeOutcome::Acknowledged: return "acknowledged";
    case ExchangeOutcome::NoAnswer: return "no answer";
    case ExchangeOutcome::NotTaken: return "not taken";
    case ExchangeOutcome::HungUp: return "hung up";
    case ExchangeOutcome::Stopped: return "stopped";
    case ExchangeOutcome::DoesNotFit: return "does not fit";
  }
  return "?";
}

}  // namespace osdflash
