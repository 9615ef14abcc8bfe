/*
 * CloseAside records each close in running_ and hands the descriptor to a detached thread, which
 * resets it and then sets done. Find prunes finished closes, then matches by path, then by the
 * character-device number that stat gives.
 */
#include "port/ClosingPorts.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

namespace osdflash {
namespace {

dev_t DeviceOf(const struct stat& status) { return S_ISCHR(status.st_mode) ? status.st_rdev : 0; }

}  // namespace

void ClosingPorts::CloseAside(UniqueFd fd, std::string path, dev_t device, std::optional<Clock::time_point> free_by) {
  auto closing = std::make_shared<Closing>();
  closing->path = std::move(path);
  closing->device = device;
  closing->started = Clock::now();
  closing->free_by = free_by;
  running_.push_back(closing);
  std::thread([closing, port = std::move(fd)]() mutable {
    port.Reset();
    closing->done = true;
  }).detach();
}

std::shared_ptr<const ClosingPorts::Closing> ClosingPorts::Find(const std::string& path) {
  std::erase_if(running_, [](const std::shared_ptr<Closing>& closing) { return closing->done.load(); });
  if (running_.empty()) return nullptr;
  const auto by_name = std::ranges::find(running_, path, &Closing::path);
  if (by_name != running_.end()) return *by_name;
  struct stat status {};
  // A path that fails stat or is not a character device returns null here, so it cannot match
  // closes that were recorded with device 0.
  if (::stat(path.c_str(), &status) != 0 || DeviceOf(status) == 0) return nullptr;
  const auto by_device = std::ranges::find(running_, DeviceOf(status), &Closing::device);
  return by_device != running_.end() ? *by_device : nullptr;
}

}  // namespace osdflash
