/*
 * Returns the steady clock's milliseconds modulo 1000, in the range 0 to 999: 12345 ms gives 345.
 */
#include <chrono>

#include "update/Host.h"

namespace osdflash {

int SteadyMillisecondField() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 1000);
}

}  // namespace osdflash
