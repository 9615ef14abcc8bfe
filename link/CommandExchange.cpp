#include "link/CommandExchange.h"

#include <algorithm>
#include <array>
#include <span>

#include "link/Frame.h"
#include "link/FrameAssembler.h"
#include "port/SerialKit.h"
#include "update/Host.h"
#include "update/Session.h"

namespace osdflash {
namespace {

constexpr int kProbeWindowMs = 50;
constexpr int kCommandWindowMs = 500;

int ElapsedMs(int start, int now) { return now >= start ? now - start : now + 1000 - start; }

bool Accepts(const FrameAssembler& assembler, uint8_t command_code) {
  const uint8_t code = assembler.Code();
  return (code == fcDeviceAck && assembler.Assembly()[4] == command_code) || code == fcDeviceInfo;
}

}  // namespace

uint8_t SendCommand(Session& session, uint8_t code, const uint8_t* payload, int32_t length) {
  const bool has_payload = code == fcImageSize || code == fcData;
  const size_t payload_length = has_payload ? static_cast<size_t>(std::max(length, 0)) : 0;
  if (payload_length + kFrameOverhead > session.TxFrame.size()) {
    session.LastExchange = ExchangeOutcome::DoesNotFit;
    return 0;
  }
  const size_t frame_length =
      BuildFrame(code, std::span<const uint8_t>(payload, payload_length), session.TxFrame);
  session.Kit.sio_flush(session.ComPortNo, SerialKit::kFlushBoth);
  const int32_t attempts = code == fcProbe ? 1 : 3;
  return TransmitAndAwait(session, session.TxFrame.data(), static_cast<int32_t>(frame_length), attempts);
}

uint8_t TransmitAndAwait(Session& session, const uint8_t* frame, int32_t length, int32_t attempts) {
  const int window_ms = attempts == 1 ? kProbeWindowMs : kCommandWindowMs;
  bool done = false;
  bool resend = true;
  bool write_cut_short = false;
  int32_t sends = 0;
  int start = 0;
  FrameAssembler assembler;
  std::array<uint8_t, kPollSize> chunk{};
  session.ReplyTailLength = 0;
  auto end = [&session, frame](ExchangeOutcome outcome) -> uint8_t {
    session.LastExchange = outcome;
    WireTrace* trace = session.Kit.Trace();
    if (trace) trace->ExchangeEnded(session.ComPortNo, frame[3], ExchangeOutcomeText(outcome));
    return outcome == ExchangeOutcome::Acknowledged ? 1 : 0;
  };

  while (!done && !session.CloseRequested) {
    session.Platform.ProcessMessages();

    if (resend) {
      resend = false;
      if (++sends > attempts) return end(write_cut_short ? ExchangeOutcome::NotTaken : ExchangeOutcome::NoAnswer);
      if (WireTrace* trace = session.Kit.Trace()) trace->Attempt(session.ComPortNo, frame[3], sends, attempts);
      write_cut_short = session.Kit.sio_write(session.ComPortNo, frame, length) == SerialKit::kShortWrite;
      assembler.Restart();
      start = session.Platform.MillisecondField();
    }

    const int received = session.Kit.sio_read(session.ComPortNo, chunk.data(), kPollSize);
    for (int i = 0; i < received; ++i) {
      const auto outcome = assembler.Feed(chunk[i]);
      if (done || outcome == FrameAssembler::Outcome::NoFrame) continue;
      if (outcome == FrameAssembler::Outcome::ValidFrame && Accepts(assembler, frame[3])) {
        done = true;
        session.ReplyTailLength = received - (i + 1);
        std::copy(chunk.begin() + i + 1, chunk.begin() + received, session.ReplyTail.begin());
      } else {
        resend = true;
      }
    }
    if (done) return end(ExchangeOutcome::Acknowledged);
    // A device that has left USB answers no further attempt.
    if (session.Kit.Report(session.ComPortNo).hung_up) return end(ExchangeOutcome::HungUp);

    const int elapsed = ElapsedMs(start, session.Platform.MillisecondField());
    if (elapsed >= window_ms) {
      resend = true;
      if (WireTrace* trace = session.Kit.Trace()) trace->ReplyWindowRanOut(session.ComPortNo, frame[3], window_ms);
    } else if (received <= 0 && !resend) {
      session.Kit.WaitForInput(session.ComPortNo, std::min(window_ms - elapsed, kIdleBoundMs));
    }
  }
  return end(ExchangeOutcome::Stopped);
}

}  // namespace osdflash
