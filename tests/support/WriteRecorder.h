#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "port/DeviceCalls.h"
#include "port/SerialKit.h"
#include "port/UniqueFd.h"

namespace osdflash::testing {

// Every write(2) that a serial kit makes to the terminal at path while the
// recording lives, as the bytes the system took from each call: the
// recording hands itself to the kit as its device calls, and the system's
// back when it ends. The only way to see how many writes a frame took,
// since a pseudo-terminal joins them, and what the host wrote before a purge
// could discard it unread. It may be read on any thread. A recording holds
// its terminal open, so that no terminal made meanwhile takes the same path
// (a pseudo-terminal's number is free again once nothing holds it, after a
// hang-up say).
class WriteRecording final : public DeviceCalls {
 public:
  WriteRecording(SerialKit& kit, std::string path);
  ~WriteRecording() override;
  WriteRecording(const WriteRecording&) = delete;
  WriteRecording& operator=(const WriteRecording&) = delete;

  std::vector<std::vector<uint8_t>> Writes() const;
  // When the last write was recorded; when the recording began, before any.
  std::chrono::steady_clock::time_point LastWrite() const;

  int Open(const char* path, int flags) override;
  ssize_t Write(int fd, const void* buffer, size_t count) override;
  int Ioctl(int fd, unsigned long request, void* argument) override;
  int Flush(int fd, int queue) override;

 private:
  SerialKit& kit_;
  std::string path_;
  UniqueFd held_;
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> writes_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace osdflash::testing
