#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace osdflash::fuzz {

// One step of what the device does, as the program's reads meet it.
struct LineEvent {
  enum class Kind {
    Bytes,    // these bytes arrive on the line
    Advance,  // this much time passes, and nothing arrives
  };
  Kind kind = Kind::Bytes;
  std::vector<uint8_t> bytes;
  int ms = 0;
};

// One call of the program on the line, with the bytes it moved.
struct LineCall {
  enum class Kind { Read, Write, Purge, Close };
  Kind kind;
  std::vector<uint8_t> bytes;
};

// The device's end of scripted serial ports (ScriptedPorts): every open
// port reads from one script and writes into one log, and nothing waits on
// the system. A read that finds nothing waiting takes the script's next
// event: the bytes of one event may take several reads, and a purge or a
// close discards what is left of them, as a real port's would. Used on one
// thread.
class ScriptedLine {
 public:
  // Starts over with this script, the clock at 0 and an empty log.
  void Start(std::vector<LineEvent> script);
  bool Exhausted() const { return next_ == script_.size() && waiting_.empty(); }
  // Milliseconds passed, as the script's Advance events say.
  int64_t NowMs() const { return now_ms_; }
  // The reads that brought bytes, the writes, purges of the input and
  // closes, in order.
  const std::vector<LineCall>& Calls() const { return calls_; }

  // For the ports.
  int Read(uint8_t* buffer, int length);
  void Write(const uint8_t* buffer, int length);
  void PurgeInput();
  void Close();

 private:
  std::vector<LineEvent> script_;
  size_t next_ = 0;
  std::vector<uint8_t> waiting_;
  int64_t now_ms_ = 0;
  std::vector<LineCall> calls_;
};

}  // namespace osdflash::fuzz
