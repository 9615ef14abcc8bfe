#include "port/PortHolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "port/UniqueFd.h"

namespace osdflash {
namespace fs = std::filesystem;
namespace {

bool AllDigits(const std::string& text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::string CommandName(const fs::path& proc_root, int pid) {
  std::string name;
  std::getline(std::ifstream(proc_root / std::to_string(pid) / "comm"), name);
  return name;
}

// Calls visit with each name in the folder open as dir but "." and "..",
// until it returns false. getdents64 straight into a buffer: this look opens
// every process's fd folder, and std::filesystem or readdir cost a few more
// system calls for each.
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
      if (name == "." || name == "..") continue;
      if (!visit(entry->d_name)) return;
    }
    // procfs fills the buffer while entries last: with room left for
    // the longest one, none are left, and the call that would say so is
    // saved.
    if (static_cast<size_t>(filled) + sizeof(dirent64) <= sizeof buffer) return;
  }
}

// Whether entry (a /proc/<pid>/fd/<n> link in the folder open as fds) is the
// character device device.
bool OpensDevice(int fds, const char* entry, dev_t device) {
  struct stat status {};
  return ::fstatat(fds, entry, &status, 0) == 0 && S_ISCHR(status.st_mode) && status.st_rdev == device;
}

void AddOpeners(const fs::path& proc_root, dev_t device, std::vector<PortHolder>& holders) {
  const std::string self = std::to_string(getpid());
  const UniqueFd proc(::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.Valid()) return;
  ForEachName(proc.Get(), [&](const char* pid) {
    if (pid == self || !AllDigits(pid)) return true;
    // Fails for another user's process, or one that has just ended.
    const UniqueFd fds(::openat(proc.Get(), (std::string(pid) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds.Valid()) return true;
    ForEachName(fds.Get(), [&](const char* entry) {
      if (!OpensDevice(fds.Get(), entry, device)) return true;
      const int number = std::stoi(pid);
      holders.push_back({number, CommandName(proc_root, number), {}});
      return false;
    });
    return true;
  });
}

// The pid a UUCP lock file names: ten ASCII digits padded with spaces (the
// HDB form every current tool writes), or a binary int from the oldest tools.
int LockPid(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t first = content.find_first_not_of(" \t");
  if (first != std::string::npos) {
    int pid = 0;
    const char* begin = content.data() + first;
    const auto [stop, failure] = std::from_chars(begin, content.data() + content.size(), pid);
    if (failure == std::errc() && stop != begin && pid > 0) return pid;
  }
  if (content.size() == sizeof(int)) {
    int pid = 0;
    std::memcpy(&pid, content.data(), sizeof pid);
    if (pid > 0) return pid;
  }
  return 0;
}

bool Running(int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

void AddLockers(const HolderSources& sources, const std::string& node_name, std::vector<PortHolder>& holders) {
  for (const std::string& folder : sources.lock_dirs) {
    const fs::path file = fs::path(folder) / ("LCK.." + node_name);
    std::error_code error;
    if (!fs::exists(file, error)) continue;
    const int pid = LockPid(file);
    if (pid == 0 || pid == getpid() || !Running(pid)) continue;  // stale, or our own
    if (std::ranges::any_of(holders, [pid](const PortHolder& h) { return h.pid == pid; })) continue;
    holders.push_back({pid, CommandName(sources.proc_root, pid), file.string()});
  }
}

// Whether sysfs names another kind of device than a terminal (/dev/null is
// open in every process: no port is held by that). Pseudo-terminals have no
// sysfs entry and count as terminals.
bool KnownNotATerminal(dev_t device) {
  const fs::path entry = "/sys/dev/char/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::error_code error;
  const fs::path subsystem = fs::read_symlink(entry / "subsystem", error);
  return !error && subsystem.filename() != "tty";
}

}  // namespace

std::vector<PortHolder> PortHolders(const std::string& path, const HolderSources& sources) {
  std::vector<PortHolder> holders;
  std::error_code error;
  // A name like /dev/serial/by-id/... leads to the node the lock file is named after.
  const fs::path node = fs::canonical(path, error);
  if (error) return holders;
  struct stat status {};
  if (::stat(node.c_str(), &status) == 0 && S_ISCHR(status.st_mode) && !KnownNotATerminal(status.st_rdev)) {
    AddOpeners(sources.proc_root, status.st_rdev, holders);
  }
  // A lock file is named after the node as its program named it: by its own
  // name, or by the name a link leads to.
  AddLockers(sources, fs::path(path).filename().string(), holders);
  if (node.filename() != fs::path(path).filename()) AddLockers(sources, node.filename().string(), holders);
  return holders;
}

std::string HolderText(const std::vector<PortHolder>& holders) {
  std::string text;
  for (const PortHolder& holder : holders) {
    if (!text.empty()) text += "; ";
    const std::string pid = "pid " + std::to_string(holder.pid);
    if (!holder.name.empty()) {
      text += holder.name + " (" + pid + ")";
    } else if (!holder.lock_file.empty()) {
      text += pid + " (lock file " + holder.lock_file + ")";
    } else {
      text += pid;
    }
  }
  return text;
}

}  // namespace osdflash
