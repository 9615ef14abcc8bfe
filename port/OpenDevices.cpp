#include "port/OpenDevices.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "port/UniqueFd.h"

namespace osdflash {
namespace {

bool AllDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Calls visit with each name in the folder open as dir but "." and "..".
// getdents64 straight into a buffer: a reading opens every process's fd
// folder, and std::filesystem or readdir cost a few more system calls for
// each.
template <typename Visit>
void ForEachName(int dir, Visit visit) {
  alignas(dirent64) char buffer[16384];
  for (;;) {
    const ssize_t filled = ::getdents64(dir, buffer, sizeof buffer);
    if (filled <= 0) return;
    for (ssize_t at = 0; at < filled;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") visit(entry->d_name);
    }
    // procfs fills the buffer while entries last: with room left for the
    // longest one, none are left, and the call that would say so is saved.
    if (static_cast<size_t>(filled) + sizeof(dirent64) <= sizeof buffer) return;
  }
}

}  // namespace

std::vector<int> OpenDevices::Openers(const std::string& node) {
  std::unique_lock lock(mutex_);
  // A reading running now may have passed the process that opened the
  // device a moment ago: only the next one to start will do.
  const uint64_t wanted = started_ + 1;
  while (finished_ < wanted) {
    if (running_) {
      reading_done_.wait(lock);
      continue;
    }
    running_ = true;
    const uint64_t mine = ++started_;
    lock.unlock();
    Reading reading = Read();
    lock.lock();
    latest_ = std::move(reading);
    finished_ = mine;
    running_ = false;
    reading_done_.notify_all();
  }
  const auto found = latest_.find(node);
  return found == latest_.end() ? std::vector<int>{} : found->second;
}

OpenDevices::Reading OpenDevices::Read() const {
  Reading reading;
  const std::string self = std::to_string(getpid());
  const UniqueFd proc(::open(proc_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.Valid()) return reading;
  ForEachName(proc.Get(), [&](const char* pid) {
    const std::string_view digits = pid;
    int number = 0;
    if (pid == self || !AllDigits(digits) ||
        std::from_chars(digits.data(), digits.data() + digits.size(), number).ec != std::errc()) {
      return;
    }
    // Fails for another user's process, or one that has just ended.
    const UniqueFd fds(::openat(proc.Get(), (std::string(pid) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds.Valid()) return;
    ForEachName(fds.Get(), [&](const char* entry) {
      // Sockets, pipes and anonymous files read "socket:[4711]" and the
      // like; files elsewhere are no port. Only device nodes are kept.
      char link[PATH_MAX];
      const ssize_t length = ::readlinkat(fds.Get(), entry, link, sizeof link);
      if (length <= 0 || static_cast<size_t>(length) == sizeof link) return;
      const std::string_view target(link, static_cast<size_t>(length));
      if (!target.starts_with("/dev/")) return;
      std::vector<int>& openers = reading[std::string(target)];
      if (openers.empty() || openers.back() != number) openers.push_back(number);
    });
  });
  return reading;
}

}  // namespace osdflash
