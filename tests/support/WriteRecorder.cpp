/*
 * Records the bytes that each successful write to one terminal took, by standing in as a kit's
 * device calls and passing every call on to the system's. The constructor opens path and keeps it
 * open, then installs itself in the kit; the destructor installs the system's calls again. Only
 * Write matches the terminal's name, so the mutex lets Writes and LastWrite be read on any thread.
 */
#include "tests/support/WriteRecorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

namespace osdflash::testing {

WriteRecording::WriteRecording(SerialKit& kit, std::string path)
    : kit_(kit), path_(std::move(path)), held_(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
  kit_.SetDeviceCalls(*this);
}

WriteRecording::~WriteRecording() { kit_.SetDeviceCalls(SystemDeviceCalls()); }

std::vector<std::vector<uint8_t>> WriteRecording::Writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::chrono::steady_clock::time_point WriteRecording::LastWrite() const {
  std::lock_guard lock(mutex_);
  return last_;
}

int WriteRecording::Open(const char* path, int flags) { return SystemDeviceCalls().Open(path, flags); }

ssize_t WriteRecording::Write(int fd, const void* buffer, size_t count) {
  const ssize_t written = SystemDeviceCalls().Write(fd, buffer, count);
  // Failed writes and writes of no bytes are passed back without being recorded.
  if (written <= 0) return written;
  std::array<char, 128> name{};
  // A descriptor that is not a terminal, or whose name is not path, is passed through unrecorded.
  if (ttyname_r(fd, name.data(), name.size()) != 0 || path_ != name.data()) return written;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  std::lock_guard lock(mutex_);
  writes_.emplace_back(bytes, bytes + written);
  last_ = std::chrono::steady_clock::now();
  return written;
}

int WriteRecording::Ioctl(int fd, unsigned long request, void* argument) {
  return SystemDeviceCalls().Ioctl(fd, request, argument);
}

int WriteRecording::Flush(int fd, int queue) { return SystemDeviceCalls().Flush(fd, queue); }

}  // namespace osdflash::testing
