/*
 * Reads std::chrono::steady_clock, which never goes back, truncated to whole milliseconds since
 * its epoch.
 */
#include <chrono>

#include "link/Host.h"

namespace osdflash {

int64_t SteadyMilliseconds() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

}  // namespace osdflash
