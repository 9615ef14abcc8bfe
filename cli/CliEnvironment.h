#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/Uevent.h"
#include "headless/UpdateEnvironment.h"

namespace osdflash::cli {

// Everything osdflash-cli takes from the machine besides what its updates
// take: its output and terminal, the udev rule folders, how a port's access
// is checked and where uevents come from.
struct CliEnvironment : UpdateEnvironment {
  CliEnvironment(std::ostream& out_stream, std::ostream& err_stream) : out(out_stream), err(err_stream) {}

  std::ostream& out;
  std::ostream& err;
  // out is a terminal: progress bars are redrawn in place.
  bool terminal = false;
  // err is a terminal (where people read with --json).
  bool err_terminal = false;
  // The terminal's width in characters.
  int columns = 80;

  std::vector<std::string> udev_rule_dirs = {"/etc/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d",
                                             "/usr/local/lib/udev/rules.d"};

  // errno when this user cannot read and write the device node, 0 when it can.
  std::function<int(const std::string& path)> port_access;
  // Where plug-ins and removals are announced; null with error set when it
  // cannot be opened.
  std::function<std::unique_ptr<UeventSource>(int& error)> open_uevents;
};

// The real machine's access check and device announcements, filled in where
// unset.
void UseMachineDefaults(CliEnvironment& environment);

// The environment's device announcements. When they cannot be had, says so
// on failures: "Cannot <cannot>: ...: <why>. <instead>", and gives null.
std::unique_ptr<UeventSource> ListenForUevents(const CliEnvironment& environment, std::ostream& failures,
                                               const char* cannot, const char* instead);

}  // namespace osdflash::cli
