/*
 * Looks for a running ModemManager by reading the comm of each numeric entry under proc_root, and
 * looks for the project's udev rule file in the given folders. Errors end the scan or count as
 * absent, so either check answers false rather than failing.
 */
#include "cli/ModemManagerCheck.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace osdflash::cli {
namespace fs = std::filesystem;

bool ModemManagerRunning(const std::string& proc_root) {
  std::error_code error;
  for (fs::directory_iterator it(proc_root, error), end; !error && it != end; it.increment(error)) {
    const std::string pid = it->path().filename().string();
    // Only all-digit entries are processes; other entries are skipped.
    if (pid.empty() || !std::ranges::all_of(pid, [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "ModemManager") return true;
  }
  return false;
}

bool UdevRuleInstalled(const std::vector<std::string>& rule_dirs) {
  return std::ranges::any_of(rule_dirs, [](const std::string& dir) {
    std::error_code error;
    return fs::exists(fs::path(dir) / kUdevRuleFile, error);
  });
}

}  // namespace osdflash::cli
