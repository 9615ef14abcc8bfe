#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace osdflash {

// Raised when a text is not a decimal integer; reaches the user in the
// application's error box.
class EConvertError : public std::runtime_error {
 public:
  explicit EConvertError(const std::string& message) : std::runtime_error(message) {}
};

// Decimal digits with an optional sign, within 32 bits; anything else, the
// empty text included, raises EConvertError "'<text>' is not a valid integer value".
int32_t StrToInt(std::string_view text);

}  // namespace osdflash
