#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace osdflash {

// The SHA-256 digest of bytes as 64 lower-case hex digits. Throws
// std::runtime_error when the crypto library cannot compute it.
std::string Sha256Hex(std::span<const uint8_t> bytes);

}  // namespace osdflash
