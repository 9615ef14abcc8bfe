#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace osdflash::testing {

// Every write(2) this test program makes while recording, linked in with
// -Wl,--wrap=write: the only way to see how many writes a frame took, since a
// pseudo-terminal joins them.
struct RecordedWrite {
  int fd;
  std::vector<uint8_t> bytes;
};

void StartRecordingWrites();
std::vector<RecordedWrite> StopRecordingWrites();
// The recorded writes that went to the terminal at path (still open).
std::vector<RecordedWrite> WritesTo(const std::vector<RecordedWrite>& writes, const std::string& path);

}  // namespace osdflash::testing
