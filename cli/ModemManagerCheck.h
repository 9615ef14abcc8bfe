#pragma once

#include <string>
#include <vector>

namespace osdflash::cli {

// The name of the udev rule file the project installs.
inline constexpr const char* kUdevRuleFile = "70-osdflash.rules";

// A process named ModemManager runs: /proc/<pid>/comm below proc_root.
bool ModemManagerRunning(const std::string& proc_root);

// The project's udev rule file lies in one of these folders.
bool UdevRuleInstalled(const std::vector<std::string>& rule_dirs);

}  // namespace osdflash::cli
