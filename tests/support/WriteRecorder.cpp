#include "tests/support/WriteRecorder.h"

#include <unistd.h>

#include <array>
#include <map>
#include <mutex>

extern "C" ssize_t __real_write(int fd, const void* buffer, size_t count);

namespace osdflash::testing {
namespace {

std::mutex mutex;
// The writes of each terminal being recorded, by its path.
std::map<std::string, std::vector<std::vector<uint8_t>>> recorded;

}  // namespace

WriteRecording::WriteRecording(std::string path) : path_(std::move(path)) {
  std::lock_guard lock(mutex);
  recorded[path_].clear();
}

WriteRecording::~WriteRecording() {
  std::lock_guard lock(mutex);
  recorded.erase(path_);
}

std::vector<std::vector<uint8_t>> WriteRecording::Writes() const {
  std::lock_guard lock(mutex);
  return recorded[path_];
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
    recording->second.emplace_back(bytes, bytes + written);
  }
  return written;
}
