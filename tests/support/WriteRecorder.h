#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace osdflash::testing {

// Every write(2) that this test program makes to the terminal at path while
// the recording lives, as the bytes the system took from each call. Needs
// the program linked with -Wl,--wrap=write (the osdflash_write_recorder
// library asks for it). The only way to see how many writes a frame took,
// since a pseudo-terminal joins them, and what the host wrote before a purge
// could discard it unread. Recordings of several terminals may run at once,
// on any threads.
class WriteRecording {
 public:
  explicit WriteRecording(std::string path);
  ~WriteRecording();
  WriteRecording(const WriteRecording&) = delete;
  WriteRecording& operator=(const WriteRecording&) = delete;

  std::vector<std::vector<uint8_t>> Writes() const;

 private:
  std::string path_;
};

}  // namespace osdflash::testing
