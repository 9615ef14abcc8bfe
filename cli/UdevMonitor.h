#pragma once

#include <memory>

#include "cli/Uevent.h"

namespace osdflash::cli {

// The machine's tty announcements through libudev: udev's own, sent once its
// rules have run, where udev runs; the kernel's where it does not (a
// container). Null on failure, with error set to errno.
std::unique_ptr<UeventSource> OpenUdevMonitor(int& error);

}  // namespace osdflash::cli
