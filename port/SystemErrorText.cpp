#include "port/SystemErrorText.h"

#include <string.h>

namespace osdflash {

std::string SystemErrorText(int error) {
  char buffer[256];
  // The GNU strerror_r: returns the text, which may or may not be in buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace osdflash
