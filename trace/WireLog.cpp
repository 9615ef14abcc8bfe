/*
 * Turns the kit's port calls, the link's exchanges and the watchdog's ticks into trace lines, each
 * headed by time, device path and direction. Written bytes are recognised as a frame in one go.
 * Read bytes pass through a per-port FrameAssembler kept in inbound_, and bytes that make no frame
 * gather as junk until a frame or a possible frame start shows them. ShowLeftovers writes out what
 * remains at open and close and restarts the assembler. With frames_ off, most calls return at
 * once.
 */
#include "trace/WireLog.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "link/Frame.h"
#include "port/SerialPorts.h"
#include "port/SystemErrorText.h"
#include "trace/TraceFile.h"

namespace osdflash {
namespace {

// Bounds the bytes shown of any payload or junk run; both HexStart and AddJunk keep to it.
constexpr size_t kShownBytes = 8;

std::string CodeName(uint8_t code) {
  switch (code) {
    case fcHostAck: return "fcHostAck";
    case fcDeviceAck: return "fcDeviceAck";
    case fcStart: return "fcStart";
    case fcImageSize: return "fcImageSize";
    case fcDataRequest: return "fcDataRequest";
    case fcData: return "fcData";
    case fcDone: return "fcDone";
    case fcProbe: return "fcProbe";
    case fcDeviceInfo: return "fcDeviceInfo";
  }
  // An unknown code prints as hex, e.g. 7 gives "0x07"; eight chars hold that and the NUL.
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", code);
  return hex;
}

// " 12 34 .." for the first bytes of shown, of length in all.
std::string HexStart(std::span<const uint8_t> shown, int64_t length) {
  std::string text;
  char hex[4];
  // A 10-byte payload shows its first eight bytes, then " ..". hex holds a space, two digits and
  // the NUL.
  for (size_t i = 0; i < std::min(shown.size(), kShownBytes); ++i) {
    std::snprintf(hex, sizeof hex, " %02x", shown[i]);
    text += hex;
  }
  // Length is compared rather than shown.size(), because junk_start keeps only eight bytes while
  // the length counts the whole run.
  if (length > static_cast<int64_t>(kShownBytes)) text += " ..";
  return text;
}

// A whole frame: its code, length, checksum verdict and first payload bytes.
std::string FrameText(std::span<const uint8_t> frame, bool sum_ok) {
  // A spoiled length can close a "frame" shorter than the frame's own bytes.
  const std::span<const uint8_t> payload =
      frame.size() > kFrameOverhead ? frame.subspan(4, frame.size() - kFrameOverhead) : std::span<const uint8_t>();
  // len= is the size of the whole frame, overhead included, not of the payload.
  return CodeName(frame[3]) + " len=" + std::to_string(frame.size()) + (sum_ok ? " sum=ok" : " sum=bad") +
         HexStart(payload, static_cast<int64_t>(payload.size()));
}

// What the host wrote: a frame, as it always is, or else the bare bytes.
std::string WrittenText(std::span<const uint8_t> bytes) {
  // Counts as a frame only if it has the start byte, ends in CR LF, and its little-endian length
  // in bytes 1 and 2 equals the whole size. For example, 0x12 then 0x08 gives 0x0812 = 2066.
  const bool frame = bytes.size() >= kFrameOverhead && bytes[0] == kFrameStartByte &&
                     bytes[1] + 256u * bytes[2] == bytes.size() && bytes[bytes.size() - 2] == 0x0D &&
                     bytes[bytes.size() - 1] == 0x0A;
  if (!frame) return "bytes len=" + std::to_string(bytes.size()) + HexStart(bytes, static_cast<int64_t>(bytes.size()));
  // The checksum byte sits just before CR LF and covers every byte before it.
  return FrameText(bytes, FrameChecksum(bytes.first(bytes.size() - 3)) == bytes[bytes.size() - 3]);
}

// A result as a single number shows: 0 is ok, anything else failed.
std::string ResultText(int code) { return code == 0 ? "ok" : "failed (" + std::to_string(code) + ")"; }

// Any mode other than the kit's three flush constants shows as "?".
const char* QueueName(int mode) {
  switch (mode) {
    case SerialPorts::kFlushInput: return "input";
    case SerialPorts::kFlushOutput: return "output";
    case SerialPorts::kFlushBoth: return "both";
  }
  return "?";
}

// What became of a port's closing wait, as a close with output queued left it.
std::string ClosingWaitText(const ClosingWait& wait) {
  switch (wait.outcome) {
    case ClosingWait::Outcome::SetToNone: return "closing wait set to none (so until the transmitter re-enumerates)";
    case ClosingWait::Outcome::AlreadyNone: return "closing wait already none";
    case ClosingWait::Outcome::Kept: {
      const std::string kept =
          wait.wait_ms == ClosingWait::kNoLimit ? "without limit" : "of " + std::to_string(wait.wait_ms / 1000) + " s";
      return "closing wait " + kept + " kept (" + SystemErrorText(wait.error) + ")";
    }
    // NoSettings, like any outcome not listed, falls through to the final line.
    case ClosingWait::Outcome::NoSettings: break;
  }
  return "no closing wait to set (" + SystemErrorText(wait.error) + ")";
}

}  // namespace

// Wire lines go to the file's droppable writer and event lines to the one that never drops; frames
// are always on.
WireLog::WireLog(TraceFile& file, const SerialPorts& kit)
    : WireLog([&file](std::string_view line) { file.WriteWireLine(line); },
              [&file](std::string_view line) { file.WriteLine(line); }, [&file] { return file.Micros(); }, kit, true) {}

// The time is right-aligned in ten columns and then followed by the kit's path for port; 24 chars
// hold any int64 and the space.
std::string WireLog::Start(int port, char direction) const {
  char time[24];
  std::snprintf(time, sizeof time, "%10" PRId64 " ", micros_());
  return time + kit_.DevicePath(port) + ' ' + direction + ' ';
}

void WireLog::Line(int port, char direction, const std::string& text) { write_(Start(port, direction) + text); }

void WireLog::Event(int port, const std::string& text) { write_event_(Start(port, '.') + text); }

void WireLog::AddJunk(Inbound& inbound, std::span<const uint8_t> bytes, int64_t length) {
  // room is what is left of the eight shown slots. With 5 held, a 10-byte run adds 3 bytes but
  // grows the length by 10.
  const size_t room = kShownBytes - std::min(kShownBytes, inbound.junk_start.size());
  inbound.junk_start.insert(inbound.junk_start.end(), bytes.begin(), bytes.begin() + std::min(room, bytes.size()));
  inbound.junk_length += length;
}

void WireLog::ShowJunk(int port, Inbound& inbound) {
  // Nothing gathered, so no line is written.
  if (inbound.junk_length == 0) return;
  const int64_t length = inbound.junk_length;
  Line(port, '<', "junk len=" + std::to_string(length) + HexStart(inbound.junk_start, length));
  inbound.junk_length = 0;
  inbound.junk_start.clear();
}

void WireLog::ShowLeftovers(int port, Inbound& inbound) {
  ShowJunk(port, inbound);
  // held bytes are a frame begun but never finished.
  const int32_t held = inbound.assembler.Count();
  if (held > 0) {
    Line(port, '<',
         "cut-off len=" + std::to_string(held) +
             HexStart(std::span(inbound.assembler.Assembly()).first(static_cast<size_t>(held)), held));
  }
  // Restarting keeps a frame begun before a reopen from joining bytes read after it.
  inbound.assembler.Restart();
}

void WireLog::Opened(int port, PortResult result, int error) {
  if (!frames_) return;
  // operator[] makes the port's entry on first use.
  ShowLeftovers(port, inbound_[port]);
  Line(port, '.',
       "open " + ResultText(ResultCode(result)) + (result == PortResult::Ok ? "" : ": " + SystemErrorText(error)));
}

void WireLog::Closed(int port, PortResult result) {
  if (!frames_) return;
  ShowLeftovers(port, inbound_[port]);
  Line(port, '.', "close " + ResultText(ResultCode(result)));
}

void WireLog::ClosedWithOutputQueued(int port, int queued, const ClosingWait& wait) {
  if (!frames_) return;
  Line(port, '.',
       "output still queued at close (TIOCOUTQ " + std::to_string(queued) + "): " + ClosingWaitText(wait) +
           "; the close goes on in the background");
}

void WireLog::Wrote(int port, std::span<const uint8_t> bytes, PortCount result) {
  if (!frames_) return;
  std::string text = WrittenText(bytes);
  // The result is added only when not every byte went out, e.g. 10 of 20 shows "write failed
  // (10)".
  if (result.Code() != static_cast<int>(bytes.size())) text += " write " + ResultText(result.Code());
  Line(port, '>', text);
}

void WireLog::Read(int port, std::span<const uint8_t> bytes, PortCount result) {
  if (!frames_) return;
  Inbound& inbound = inbound_[port];
  // A failed read becomes an event line, and the assembler and junk are left as they were.
  if (result.Failed()) {
    Line(port, '.', "read " + ResultText(result.Code()));
    return;
  }
  FrameAssembler& assembler = inbound.assembler;
  for (const uint8_t byte : bytes) {
    const int32_t held = assembler.Count();
    // The next Feed drops the held bytes, so they are counted as junk first and so still show.
    if (held == FrameAssembler::kCapacity) {
      // Full without a frame: the assembler drops what it holds at this byte.
      AddJunk(inbound, assembler.Assembly(), held);
    }
    const FrameAssembler::Outcome outcome = assembler.Feed(byte);
    // Any outcome but NoFrame closes a frame, valid or with a bad sum. Junk before it is shown
    // first so lines keep wire order.
    if (outcome != FrameAssembler::Outcome::NoFrame) {
      ShowJunk(port, inbound);
      const std::span<const uint8_t> frame = std::span(assembler.Assembly()).first(assembler.FrameLength());
      Line(port, '<', FrameText(frame, outcome == FrameAssembler::Outcome::ValidFrame));
    } else if (assembler.Count() == 0) {
      AddJunk(inbound, std::span(&byte, 1), 1);
    } else if (assembler.Count() == 1) {
      ShowJunk(port, inbound);  // a frame may start here
    }
  }
}

void WireLog::Flushed(int port, int mode, PortResult result) {
  if (!frames_) return;
  Line(port, '.', std::string("purge ") + QueueName(mode) + " " + ResultText(ResultCode(result)));
}

// Hang-ups, attempts and expired reply windows are not gated by frames_, so they show in the
// lighter mode too.
void WireLog::HungUp(int port) { Line(port, '.', "hung up: the device has gone"); }

void WireLog::Attempt(int port, uint8_t code, int attempt, int attempts) {
  Line(port, '.', CodeName(code) + " attempt " + std::to_string(attempt) + " of " + std::to_string(attempts));
}

void WireLog::ReplyWindowRanOut(int port, uint8_t code, int window_ms) {
  Line(port, '.', CodeName(code) + " reply window of " + std::to_string(window_ms) + " ms ran out");
}

// Exchange ends and watchdog ticks show only with frames.
void WireLog::ExchangeEnded(int port, uint8_t code, const char* outcome) {
  if (!frames_) return;
  Line(port, '.', CodeName(code) + " exchange ended: " + outcome);
}

void WireLog::WatchdogTick(int port, bool kicked) {
  if (!frames_) return;
  Line(port, '.',
       kicked ? "watchdog tick: a block was acknowledged since the last"
              : "watchdog tick: nothing acknowledged since the last");
}

}  // namespace osdflash
