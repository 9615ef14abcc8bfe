#include "link/CommandExchange.h"

#include <algorithm>
#include <array>
#include <span>

#include "link/DeviceLink.h"
#include "link/ExchangeTrace.h"
#include "link/Frame.h"
#include "link/FrameAssembler.h"
#include "link/Host.h"
#include "port/PortChannel.h"
#include "port/PortCount.h"
#include "port/PortResult.h"

namespace osdflash {
namespace {

constexpr int kProbeWindowMs = 50;
constexpr int kCommandWindowMs = 500;

bool Accepts(const FrameAssembler& assembler, uint8_t command_code) {
  const uint8_t code = assembler.Code();
  return (code == fcDeviceAck && assembler.EchoedCode() == command_code) || code == fcDeviceInfo;
}

// Once the link is told to stop, a failed exchange is no failure of the
// device's: its owner is going away.
ExchangeOutcome Ended(const DeviceLink& link, uint8_t code, ExchangeOutcome outcome) {
  if (outcome != ExchangeOutcome::Acknowledged && link.CloseRequested) outcome = ExchangeOutcome::Stopped;
  if (link.Trace) link.Trace->ExchangeEnded(link.Channel.Port(), code, ExchangeOutcomeText(outcome));
  return outcome;
}

uint8_t AsResult(ExchangeOutcome outcome) { return outcome == ExchangeOutcome::Acknowledged ? 1 : 0; }

}  // namespace

ExchangeOutcome ExchangeCommand(DeviceLink& link, uint8_t code, const uint8_t* payload, int32_t length) {
  const bool has_payload = code == fcImageSize || code == fcData;
  const size_t payload_length = has_payload ? static_cast<size_t>(std::max(length, 0)) : 0;
  if (payload_length + kFrameOverhead > link.TxFrame.size()) return Ended(link, code, ExchangeOutcome::DoesNotFit);
  const size_t frame_length = BuildFrame(code, std::span<const uint8_t>(payload, payload_length), link.TxFrame);
  // Sent whether or not the purge worked: a port too broken to purge shows
  // in the write and in the answer.
  (void)link.Channel.Purge();
  const int32_t attempts = code == fcProbe ? 1 : 3;
  return AwaitAnswer(link, link.TxFrame.data(), static_cast<int32_t>(frame_length), attempts);
}

ExchangeOutcome AwaitAnswer(DeviceLink& link, const uint8_t* frame, int32_t length, int32_t attempts) {
  const int window_ms = attempts == 1 ? kProbeWindowMs : kCommandWindowMs;
  bool done = false;
  bool resend = true;
  // What follows a rejected answer is the start of the device's next frame,
  // maybe the awaited answer cut into pieces: the resend keeps it. Only a
  // window that ran out leaves nothing worth keeping.
  bool window_ran_out = true;
  bool write_cut_short = false;
  int32_t sends = 0;
  int64_t start = 0;
  int64_t elapsed = 0;  // since the latest send, as the last cycle saw it
  FrameAssembler assembler;
  std::array<uint8_t, kPollSize> chunk{};
  link.ReplyTailLength = 0;

  while (!done && !link.CloseRequested) {
    link.Platform.ProcessMessages();
    // Told to stop in the pump: nothing more is sent or read.
    if (link.CloseRequested) break;

    if (resend) {
      resend = false;
      if (++sends > attempts) {
        return Ended(link, frame[3], write_cut_short ? ExchangeOutcome::NotTaken : ExchangeOutcome::NoAnswer);
      }
      if (link.Trace) link.Trace->Attempt(link.Channel.Port(), frame[3], sends, attempts);
      write_cut_short = link.Channel.Write(frame, length).result == PortResult::ShortWrite;
      if (window_ran_out) assembler.Restart();
      window_ran_out = false;
      start = link.Platform.Milliseconds();
      elapsed = 0;
    }

    // Block until the answer's bytes come, the reply window runs out or the
    // host has something to pump; the read then finds what woke the wait.
    link.Channel.WaitForInput(static_cast<int>(std::min<int64_t>(window_ms - elapsed, link.Platform.PumpIntervalMs())));
    const PortCount received = link.Channel.Read(chunk.data(), kPollSize);
    auto rest = std::span(chunk).first(static_cast<size_t>(received.count));
    while (!rest.empty() && !done) {
      const auto [outcome, consumed] = assembler.Feed(rest);
      rest = rest.subspan(consumed);
      if (outcome == FrameAssembler::Outcome::NoFrame) break;
      if (outcome == FrameAssembler::Outcome::ValidFrame && Accepts(assembler, frame[3])) {
        done = true;
        link.ReplyTailLength = static_cast<int32_t>(rest.size());
        std::ranges::copy(rest, link.ReplyTail.begin());
      } else if (sends < attempts) {
        resend = true;
      }
      // A frame rejected on the last attempt leaves no resend to make: its
      // window is waited out, as the acknowledgement may still follow.
    }
    if (done) return Ended(link, frame[3], ExchangeOutcome::Acknowledged);
    // A device that has left USB answers no further attempt.
    if (link.Channel.HungUp()) return Ended(link, frame[3], ExchangeOutcome::HungUp);

    elapsed = link.Platform.Milliseconds() - start;
    if (elapsed >= window_ms) {
      resend = true;
      window_ran_out = true;
      if (link.Trace) link.Trace->ReplyWindowRanOut(link.Channel.Port(), frame[3], window_ms);
    }
  }
  return Ended(link, frame[3], ExchangeOutcome::Stopped);
}

uint8_t SendCommand(DeviceLink& link, uint8_t code, const uint8_t* payload, int32_t length) {
  return AsResult(ExchangeCommand(link, code, payload, length));
}

uint8_t TransmitAndAwait(DeviceLink& link, const uint8_t* frame, int32_t length, int32_t attempts) {
  return AsResult(AwaitAnswer(link, frame, length, attempts));
}

}  // namespace osdflash
