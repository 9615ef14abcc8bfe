#pragma once

#include <stdexcept>
#include <string>

namespace osdflash {

// A port text that is no number, met by a click's search: raised out of the
// click's handler, so that the application's error box tells it.
class EConvertError : public std::runtime_error {
 public:
  explicit EConvertError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace osdflash
