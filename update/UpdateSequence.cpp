#include "update/UpdateSequence.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "link/CommandExchange.h"
#include "link/Frame.h"
#include "link/FrameAssembler.h"
#include "link/Host.h"
#include "link/HostAck.h"
#include "port/PortCount.h"
#include "port/SerialPorts.h"
#include "update/ConnectStage.h"
#include "update/Session.h"
#include "update/StatusDisplay.h"
#include "update/UpdateTrace.h"

namespace osdflash {
namespace {

constexpr int kPressEffectMs = 100;
constexpr int kStartPauseMs = 1000;
// The shortest data request that carries its four payload bytes.
constexpr uint16_t kDataRequestLength = static_cast<uint16_t>(kFrameOverhead + 4);

void ShowFailure(Session& session, Indicator picture) {
  session.Display.ShowStatus(picture);
  session.Display.SetLamp(Lamp::Red);
}

void ShowProgrammingFailed(Session& session) {
  ShowFailure(session, Indicator::ProgramFailImage);
  session.Display.SetVisible(Indicator::ImgProgressBar, false);
  session.Display.SetTimerEnabled(false);
}

// Why an exchange that was not acknowledged failed the update.
FailureCause CauseOf(ExchangeOutcome outcome) {
  switch (outcome) {
    case ExchangeOutcome::NotTaken: return FailureCause::NotTaken;
    case ExchangeOutcome::HungUp: return FailureCause::HungUp;
    case ExchangeOutcome::Acknowledged:
    case ExchangeOutcome::NoAnswer:
    case ExchangeOutcome::Stopped:
    case ExchangeOutcome::DoesNotFit: break;
  }
  return FailureCause::NotAcknowledged;
}

// A port that has hung up is of no further use: let it go at once rather
// than leave it open until the program ends.
void ReleaseIfHungUp(Session& session) {
  // A port that is gone may fail to close; it is let go all the same.
  if (session.Cause == FailureCause::HungUp) (void)session.Kit.sio_close(session.ComPortNo);
}

// A start or size command went unacknowledged: its picture, unless the
// window is closing.
void EndUnacknowledged(Session& session, Indicator picture, ExchangeOutcome outcome) {
  if (outcome == ExchangeOutcome::Stopped) return;
  session.Cause = CauseOf(outcome);
  ReleaseIfHungUp(session);
  ShowFailure(session, picture);
}

// BlocksSent of BlockTotal in percent, truncated. A device asking in pieces
// smaller than a block drives it past 100; an empty image reads as complete.
int ProgressPercent(int32_t blocks_sent, int32_t block_total) {
  if (block_total <= 0) return 100;
  const int64_t percent = int64_t{blocks_sent} * 100 / block_total;
  return static_cast<int>(std::min<int64_t>(percent, std::numeric_limits<int>::max()));
}

// A moment between the host acknowledgement and the data frame, as the
// device expects; deliberately nothing else happens in it.
void BriefBusyPause() {
  volatile int count = 1000;
  while (count > 0) count = count - 1;
}

enum class ServeResult { Acknowledged, Failed, Stopped };

// Answers one data request with the next image bytes. Bytes the device sent
// right behind its acknowledgement are appended to pending.
ServeResult ServeDataRequest(Session& session, const FrameAssembler& request, std::vector<uint8_t>& pending) {
  const int32_t requested = request.RequestedLength();
  // A request a data frame cannot carry is not answered at all: the transfer
  // ends as failed rather than send a clipped piece of firmware.
  if (requested > kMaxDataBytes) {
    session.Cause = FailureCause::RequestTooLarge;
    session.RefusedRequestLength = requested;
    return ServeResult::Failed;
  }

  // A lost acknowledgement shows in the data frame's own exchange.
  (void)SendHostAck(session.Link, fcDataRequest);
  BriefBusyPause();
  std::ranges::copy(request.RequestHead(), session.DataPayload.begin());
  // However many requests a runaway device sends, the counters stop at the
  // top of their range rather than overflow; the bytes served there are zeros.
  constexpr int32_t kCounterTop = std::numeric_limits<int32_t>::max();
  for (int32_t i = 0; i < requested; ++i) {
    const int32_t pos = session.ImageReadPos;
    if (pos < kCounterTop) ++session.ImageReadPos;
    session.DataPayload[4 + i] = pos >= 0 && pos < session.ImageLength ? session.ImageData[pos] : 0;
  }
  if (session.BlocksSent < kCounterTop) ++session.BlocksSent;
  session.Display.SetProgressPosition(ProgressPercent(session.BlocksSent, session.BlockTotal));

  const ExchangeOutcome sent = ExchangeCommand(session.Link, fcData, session.DataPayload.data(), requested + 4);
  if (sent == ExchangeOutcome::Stopped) return ServeResult::Stopped;
  if (sent != ExchangeOutcome::Acknowledged) {
    session.Cause = CauseOf(sent);
    return ServeResult::Failed;
  }
  if (session.BlocksAcked < kCounterTop) ++session.BlocksAcked;
  session.WatchdogKicked = 1;
  const std::span<const uint8_t> tail = session.Link.ReplyTailBytes();
  pending.insert(pending.end(), tail.begin(), tail.end());
  return ServeResult::Acknowledged;
}

void Finish(Session& session) {
  session.Cause = FailureCause::None;  // a stall the watchdog showed is over
  // The device reported the update complete: a lost last acknowledgement
  // or a failed close cannot undo that.
  (void)SendHostAck(session.Link, fcDone);
  (void)session.Kit.sio_close(session.ComPortNo);
  session.Display.ShowStatus(Indicator::FinishedImage);
  session.Display.SetLamp(Lamp::Green);
  session.Display.SetVisible(Indicator::ImgProgressBar, false);
  session.Display.SetTimerEnabled(false);
}

enum class ChunkResult { Continue, Finished, Stopped };

// Feeds one chunk to the transfer loop's assembler and acts on each frame.
ChunkResult HandleChunk(Session& session, FrameAssembler& assembler, std::span<const uint8_t> chunk,
                        std::vector<uint8_t>& pending) {
  bool served = false;
  while (!chunk.empty()) {
    const auto [outcome, consumed] = assembler.Feed(chunk);
    chunk = chunk.subspan(consumed);
    if (outcome != FrameAssembler::Outcome::ValidFrame) continue;
    if (assembler.Code() == fcDone) {
      Finish(session);
      return ChunkResult::Finished;
    }
    // A request without its four bytes would be served from whatever the
    // assembly held behind it (checksum, CR LF, an older frame): some
    // garbage length read from a garbage position. It is dropped unanswered,
    // like a spoiled frame.
    if (assembler.Code() != fcDataRequest || assembler.FrameLength() < kDataRequestLength) continue;
    switch (ServeDataRequest(session, assembler, pending)) {
      case ServeResult::Acknowledged: served = true; break;
      case ServeResult::Failed: session.TransferFailed = 1; return ChunkResult::Continue;
      case ServeResult::Stopped: return ChunkResult::Stopped;
    }
  }
  // The data frame's exchange purged the port and read on from there: the
  // rest of a frame this chunk left unfinished is gone, and the bytes that
  // come next would only complete it wrongly, swallowing the next frame.
  if (served) assembler.Restart();
  return ChunkResult::Continue;
}

// The device leads: serve its requests until it reports completion, a data
// frame goes unacknowledged or the window closes.
void TransferLoop(Session& session) {
  FrameAssembler assembler;
  const std::span<const uint8_t> tail = session.Link.ReplyTailBytes();
  std::vector<uint8_t> pending(tail.begin(), tail.end());
  std::array<uint8_t, kPollSize> poll{};
  session.ImageReadPos = 0;
  session.BlocksSent = 0;
  session.BlocksAcked = 0;
  session.TransferFailed = 0;

  while (!session.CloseRequested && !session.TransferFailed) {
    session.Platform.ProcessMessages();
    // Closed in the pump: what the last exchange handed on is left alone, as
    // a read of the closed port would bring nothing.
    if (session.CloseRequested) return;
    std::vector<uint8_t> handed_on;
    std::span<const uint8_t> chunk;
    if (!pending.empty()) {
      handed_on.swap(pending);
      chunk = handed_on;
    } else {
      // The device leads: block until it sends or the host has something to pump.
      session.Kit.WaitForInput(session.ComPortNo, session.Platform.PumpIntervalMs());
      const PortCount received = session.Kit.sio_read(session.ComPortNo, poll.data(), kPollSize);
      if (received.count == 0 && session.Kit.Report(session.ComPortNo).hung_up) {
        // The transmitter left USB: nothing more can come, so no more polling.
        session.Cause = FailureCause::HungUp;
        session.TransferFailed = 1;
        break;
      }
      if (received.count == 0) continue;
      chunk = std::span(poll).first(static_cast<size_t>(received.count));
    }
    const ChunkResult result = HandleChunk(session, assembler, chunk, pending);
    if (result != ChunkResult::Continue) return;
  }
  if (!session.TransferFailed) return;
  ReleaseIfHungUp(session);
  ShowProgrammingFailed(session);
}

}  // namespace

void StartCommuImageClick(Session& session) {
  if (session.UpdateEnabled != 1) return;
  session.UpdateEnabled = 0;
  StatusDisplay& display = session.Display;
  Host& platform = session.Platform;

  display.SetUpdatePanelBlack();
  display.SetVisible(Indicator::StartCommuImage, false);
  platform.ProcessMessages();
  platform.Sleep(kPressEffectMs);
  display.SetVisible(Indicator::StartCommuImage, true);

  // Once the window is closing, each step below ends the sequence before it
  // sends anything or touches the display.
  if (ConnectDevice(session) == 0 || session.CloseRequested) return;
  for (int i = 0; i < 2; ++i) {
    platform.Sleep(kStartPauseMs);
    platform.ProcessMessages();
  }
  if (session.CloseRequested) return;

  // A port that does not open shows as an unanswered start command.
  (void)session.Kit.sio_open(session.ComPortNo);
  if (const ExchangeOutcome started = ExchangeCommand(session.Link, fcStart, nullptr, 0);
      started != ExchangeOutcome::Acknowledged) {
    EndUnacknowledged(session, Indicator::DeviceErrorImage, started);
    return;
  }
  const auto length = static_cast<uint32_t>(session.ImageLength);
  const uint8_t size[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                           static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
  if (const ExchangeOutcome sized = ExchangeCommand(session.Link, fcImageSize, size, 4);
      sized != ExchangeOutcome::Acknowledged) {
    EndUnacknowledged(session, Indicator::CommuFailImage, sized);
    return;
  }
  if (session.CloseRequested) return;

  display.ShowStatus(Indicator::ProgrammingImage);
  display.SetLamp(Lamp::Green);
  display.SetVisible(Indicator::ImgProgressBar, true);
  display.SetTimerEnabled(true);
  TransferLoop(session);
}

void CloseUpdate(Session& session) {
  session.CloseRequested = 1;
  // The window is going away; it has no place left to show a failed close.
  (void)session.Kit.sio_close(session.ComPortNo);
}

void SystemTimerTimer(Session& session) {
  if (session.Trace) session.Trace->WatchdogTick(session.ComPortNo, session.WatchdogKicked == 1);
  if (session.WatchdogKicked == 1) {
    session.WatchdogKicked = 0;
    return;
  }
  session.Cause = FailureCause::WatchdogStall;
  ShowProgrammingFailed(session);
}

}  // namespace osdflash
