#pragma once

#include <string>
#include <vector>

#include "port/OpenDevices.h"

namespace osdflash {

// A process that has a device open, or holds its UUCP lock file.
struct PortHolder {
  int pid = 0;
  std::string name;       // its command name, as /proc/<pid>/comm gives it; empty when that cannot be read
  std::string lock_file;  // the lock file it was found by; empty when found by its open file
};

// Where other programs' hold on a port shows: their open files below
// proc_root, and the UUCP lock files ("LCK..ttyACM0") that minicom and older
// serial tools write into the lock folders.
struct HolderSources {
  std::string proc_root = "/proc";
  // A reading of proc_root shared with other updates; one of its own when null.
  OpenDevices* open_devices = nullptr;
  std::vector<std::string> lock_dirs = {"/run/lock", "/var/lock"};
};

// The processes other than this one that hold the device at path: those with
// the node it leads to open, as far as /proc shows them (every process's for
// root, only this user's otherwise) by their files' links alone, then those
// named by a lock file whose process still runs. A stale lock file is no
// holder. Makes no stat of any other program's file, so no hung mount can
// stop it. Empty when none can be seen.
std::vector<PortHolder> PortHolders(const std::string& path, const HolderSources& sources = {});

// "screen (pid 1234)", "minicom (pid 1234, lock file
// /run/lock/LCK..ttyACM0)", "pid 1234 (lock file /run/lock/LCK..ttyACM0)";
// holders joined by "; ".
std::string HolderText(const std::vector<PortHolder>& holders);

}  // namespace osdflash
