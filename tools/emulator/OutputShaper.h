#pragma once

#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tools/emulator/EmulatorOptions.h"
#include "tools/emulator/Verdict.h"

namespace osdflash::emulator {

// Bytes due on the wire no earlier than a given time.
struct Segment {
  std::vector<uint8_t> bytes;
  Clock::time_point not_before;
};

struct OutgoingFrame {
  std::vector<uint8_t> bytes;
  std::string what;  // for the log: "fcDeviceAck(fcStart)"
};

// Turns what the device means to send into what a faulty device and cable put
// on the wire: spoiled checksums, junk and stray frames in between, frames cut
// into several writes with pauses, and USB-sized packets. Keeps the order of
// everything it is given.
class OutputShaper {
 public:
  explicit OutputShaper(const EmulatorOptions& options);

  // One write of the device: frames in order. Appends its segments to queue
  // and an entry for every frame (and junk) to log. True when the write
  // leaves whole: no frame spoiled or cut, no packet boundary inside it.
  bool Write(const std::vector<OutgoingFrame>& frames, Clock::time_point now, std::deque<Segment>& queue,
             std::vector<LogEntry>& log);
  // Bytes that go out exactly as given, in one write.
  void WriteRaw(std::vector<uint8_t> bytes, Clock::time_point now, std::deque<Segment>& queue,
                std::vector<LogEntry>& log);

 private:
  struct Piece {
    std::vector<uint8_t> bytes;
    int delay_ms = 0;  // after the piece before it
  };
  void Schedule(std::vector<Piece> pieces, Clock::time_point now, std::deque<Segment>& queue);
  std::vector<uint8_t> Junk();
  // The stray frame put before a chosen frame, and how the log names it.
  std::pair<std::vector<uint8_t>, std::string> Stray() const;

  const EmulatorOptions& options_;
  int next_index_ = 0;
  Clock::time_point tail_{};         // when the last segment queued is due
  Clock::time_point last_packet_{};  // when the last USB packet is due
  std::mt19937_64 rng_;
};

}  // namespace osdflash::emulator
