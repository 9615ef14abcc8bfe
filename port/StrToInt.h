#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace osdflash {

// A text read as a decimal integer.
struct IntConversion {
  std::optional<int32_t> value;  // none when the text is not one
  std::string error;             // then what the user is told: "'<text>' is not a valid integer value"
};

// Decimal digits with an optional sign, within 32 bits; anything else, the
// empty text included, gives no value and the error.
IntConversion StrToInt(std::string_view text);

}  // namespace osdflash
