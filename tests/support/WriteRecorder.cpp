#include "tests/support/WriteRecorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <map>
#include <mutex>

extern "C" ssize_t __real_write(int fd, const void* buffer, size_t count);

namespace osdflash::testing {
namespace {

struct Recorded {
  std::vector<std::vector<uint8_t>> writes;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};

std::mutex mutex;
// What each terminal being recorded was written, by its path.
std::map<std::string, Recorded> recorded;

}  // namespace

WriteRecording::WriteRecording(std::string path)
    : path_(std::move(path)), held_(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
  std::lock_guard lock(mutex);
  recorded[path_] = {};
}

WriteRecording::~WriteRecording() {
  std::lock_guard lock(mutex);
  recorded.erase(path_);
}

std::vector<std::vector<uint8_t>> WriteRecording::Writes() const {
  std::lock_guard lock(mutex);
  return recorded[path_].writes;
}

std::chrono::steady_clock::time_point WriteRecording::LastWrite() const {
  std::lock_guard lock(mutex);
  return recorded[path_].last;
}

}  // namespace osdflash::testing

extern "C" ssize_t __wrap_write(int fd, const void* buffer, size_t count) {
  using namespace osdflash::testing;
  const ssize_t written = __real_write(fd, buffer, count);
  if (written <= 0) return written;
  std::lock_guard lock(mutex);
  if (recorded.empty()) return written;
  std::array<char, 128> name{};
  if (ttyname_r(fd, name.data(), name.size()) != 0) return written;
  const auto recording = recorded.find(name.data());
  if (recording != recorded.end()) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    recording->second.writes.emplace_back(bytes, bytes + written);
    recording->second.last = std::chrono::steady_clock::now();
  }
  return written;
}
