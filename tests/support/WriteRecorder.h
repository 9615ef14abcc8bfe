#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "port/UniqueFd.h"

namespace osdflash::testing {

// Every write(2) that this test program makes to the terminal at path while
// the recording lives, as the bytes the system took from each call. Needs
// the program linked with -Wl,--wrap=write (the osdflash_write_recorder
// library asks for it). The only way to see how many writes a frame took,
// since a pseudo-terminal joins them, and what the host wrote before a purge
// could discard it unread. Recordings of several terminals may run at once,
// on any threads. A recording holds its terminal open, so that no terminal
// made meanwhile takes the same path (a pseudo-terminal's number is free again
// once nothing holds it, after a hang-up say).
class WriteRecording {
 public:
  explicit WriteRecording(std::string path);
  ~WriteRecording();
  WriteRecording(const WriteRecording&) = delete;
  WriteRecording& operator=(const WriteRecording&) = delete;

  std::vector<std::vector<uint8_t>> Writes() const;
  // When the last write was recorded; when the recording began, before any.
  std::chrono::steady_clock::time_point LastWrite() const;

 private:
  std::string path_;
  UniqueFd held_;
};

}  // namespace osdflash::testing
