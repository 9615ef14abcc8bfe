/*
 * Reads text as a decimal 32-bit integer through std::from_chars, first stripping one leading plus
 * sign, which from_chars itself refuses.
 */
#include "port/StrToInt.h"

#include <charconv>

namespace osdflash {

IntConversion StrToInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int32_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value);
  // For "+-5", digits is "-5", which from_chars would accept, so a minus that follows a stripped
  // plus is rejected here.
  const bool signed_twice = !digits.empty() && digits.front() != text.front() && digits.front() == '-';
  if (digits.empty() || error != std::errc() || stop != end || signed_twice) {
    return {std::nullopt, "'" + std::string(text) + "' is not a valid integer value"};
  }
  return {value, ""};
}

}  // namespace osdflash
