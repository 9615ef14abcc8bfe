#include "port/PortHolders.h"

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
#include <system_error>

namespace osdflash {
namespace fs = std::filesystem;
namespace {

std::string CommandName(const fs::path& proc_root, int pid) {
  std::string name;
  std::getline(std::ifstream(proc_root / std::to_string(pid) / "comm"), name);
  return name;
}

void AddOpeners(OpenDevices& open_devices, const fs::path& proc_root, dev_t device, std::vector<PortHolder>& holders) {
  for (const int pid : open_devices.Openers(device)) holders.push_back({pid, CommandName(proc_root, pid), {}});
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
    if (sources.open_devices) {
      AddOpeners(*sources.open_devices, sources.proc_root, status.st_rdev, holders);
    } else {
      OpenDevices open_devices(sources.proc_root);
      AddOpeners(open_devices, sources.proc_root, status.st_rdev, holders);
    }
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
