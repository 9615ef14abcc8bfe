#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/FrameAssembler.h"
#include "port/PortCount.h"
#include "port/PortResult.h"
#include "trace/WireTrace.h"

namespace osdflash {

class SerialPorts;
class TraceFile;

// Writes what one serial kit's updates put on the wire and read from it to a
// trace file, a line each:
//
//   <microseconds> <port> > fcData len=2066 sum=ok 00 00 00 08 12 34 56 78 ..
//   <microseconds> <port> < fcDataRequest len=11 sum=bad 00 08 00 08
//   <microseconds> <port> < junk len=5 13 57 9b 11 42
//   <microseconds> <port> . fcStart attempt 2 of 3
//
// Frames the host writes are shown as written. What it reads goes through an
// assembler of the trace's own, so frames cut into several reads show once,
// whole, and spoiled ones with sum=bad, as the host sees them. Bytes that
// make no frame (noise between frames, a start byte followed by nonsense)
// are gathered into one junk line per run of them; a frame left unfinished
// when the port closes or is reopened shows as cut-off. At most eight payload
// bytes are shown, ".." marks more.
//
// The same lines can go elsewhere (osdflash-cli -v and -vv): to write, with
// the times micros gives. Without frames only the exchanges' attempts, the
// reply windows that ran out and hang-ups are shown.
class WireLog : public WireTrace {
 public:
  using LineWriter = std::function<void(std::string_view line)>;
  using MicrosClock = std::function<int64_t()>;

  WireLog(TraceFile& file, const SerialPorts& kit);
  WireLog(const LineWriter& write, MicrosClock micros, const SerialPorts& kit, bool frames)
      : WireLog(write, write, std::move(micros), kit, frames) {}

  void Opened(int port, PortResult result, int error) override;
  void Closed(int port, PortResult result) override;
  void ClosedWithOutputQueued(int port, int queued, const ClosingWait& wait) override;
  void Wrote(int port, std::span<const uint8_t> bytes, PortCount result) override;
  void Read(int port, std::span<const uint8_t> bytes, PortCount result) override;
  void Flushed(int port, int mode, PortResult result) override;
  void HungUp(int port) override;
  void Attempt(int port, uint8_t code, int attempt, int attempts) override;
  void ReplyWindowRanOut(int port, uint8_t code, int window_ms) override;
  void ExchangeEnded(int port, uint8_t code, const char* outcome) override;
  void WatchdogTick(int port, bool kicked) override;

  // What the program that runs the update adds about it on port, as an
  // event line ("stop requested by SIGTERM", "update ended: Finished"); in a
  // trace file such lines are never dropped.
  void Event(int port, const std::string& text);

 private:
  // Wire lines go to write, which a trace file may thin out when its disk
  // falls behind; the program's own event lines to write_event.
  WireLog(LineWriter write, LineWriter write_event, MicrosClock micros, const SerialPorts& kit, bool frames)
      : write_(std::move(write)),
        write_event_(std::move(write_event)),
        micros_(std::move(micros)),
        kit_(kit),
        frames_(frames) {}

  // What has been read on one port and not yet shown.
  struct Inbound {
    FrameAssembler assembler;
    int64_t junk_length = 0;
    std::vector<uint8_t> junk_start;  // its first bytes
  };

  std::string Start(int port, char direction) const;
  void Line(int port, char direction, const std::string& text);
  void AddJunk(Inbound& inbound, std::span<const uint8_t> bytes, int64_t length);
  void ShowJunk(int port, Inbound& inbound);
  // Shows what is left unshown and starts afresh.
  void ShowLeftovers(int port, Inbound& inbound);

  LineWriter write_;
  LineWriter write_event_;
  MicrosClock micros_;
  const SerialPorts& kit_;
  bool frames_ = true;
  std::map<int, Inbound> inbound_;
};

}  // namespace osdflash
