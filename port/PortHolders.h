#pragma once

#include <string>
#include <vector>

namespace osdflash {

// A process that has a device open.
struct PortHolder {
  int pid = 0;
  std::string name;  // its command name, as /proc/<pid>/comm gives it
};

// The processes other than this one that have the device at path open, as
// far as proc_root shows them: every process's for root, only this user's
// otherwise. Empty when none can be seen.
std::vector<PortHolder> PortHolders(const std::string& path, const std::string& proc_root = "/proc");

}  // namespace osdflash
