#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "port/UniqueFd.h"

namespace osdflash {

// The file a wire trace goes to. Several updates side by side may share it:
// each line reaches the file whole, in one write, so a trace cut short by a
// crash or a pulled plug ends with the last line written.
class TraceFile {
 public:
  // Creates or empties path and writes the heading, naming program and the
  // time in UTC: the file, or null with error set to the reason.
  static std::unique_ptr<TraceFile> Create(const std::string& path, std::string_view program, std::string& error);

  // Microseconds since the file was created.
  int64_t Micros() const;
  // Writes text and a newline.
  void WriteLine(std::string_view text);

 private:
  explicit TraceFile(UniqueFd fd) : fd_(std::move(fd)) {}

  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::mutex mutex_;
  UniqueFd fd_;
};

}  // namespace osdflash
