/*
 * Records every write the program makes between StartRecordingWrites and StopRecordingWrites. Each
 * call to write reaches __wrap_write, which copies the bytes under a mutex and then passes the
 * call on to the real write. WritesTo then keeps only the writes whose descriptor is the terminal
 * at a given path.
 */
#include "tests/link/WriteRecorder.h"

#include <unistd.h>

#include <array>
#include <mutex>

extern "C" ssize_t __real_write(int fd, const void* buffer, size_t count);

namespace osdflash::testing {
namespace {

std::mutex mutex;
bool recording = false;
std::vector<RecordedWrite> recorded;

}  // namespace

void StartRecordingWrites() {
  std::lock_guard lock(mutex);
  // Clearing also resets a vector that an earlier StopRecordingWrites left in a moved-from state.
  recorded.clear();
  recording = true;
}

std::vector<RecordedWrite> StopRecordingWrites() {
  std::lock_guard lock(mutex);
  recording = false;
  return std::move(recorded);
}

std::vector<RecordedWrite> WritesTo(const std::vector<RecordedWrite>& writes, const std::string& path) {
  std::vector<RecordedWrite> matching;
  for (const auto& write : writes) {
    std::array<char, 128> name{};
    // ttyname_r fails for a closed descriptor or one that is not a terminal, so such writes are
    // left out.
    if (ttyname_r(write.fd, name.data(), name.size()) == 0 && path == name.data()) matching.push_back(write);
  }
  return matching;
}

}  // namespace osdflash::testing

extern "C" ssize_t __wrap_write(int fd, const void* buffer, size_t count) {
  using namespace osdflash::testing;
  {
    std::lock_guard lock(mutex);
    if (recording) {
      const auto* bytes = static_cast<const uint8_t*>(buffer);
      // The whole requested count is recorded, whatever the real write then returns.
      recorded.push_back({fd, std::vector<uint8_t>(bytes, bytes + count)});
    }
  }
  // The real write is called after the lock is released, so a write that blocks does not hold up
  // recording in other threads.
  return __real_write(fd, buffer, count);
}
