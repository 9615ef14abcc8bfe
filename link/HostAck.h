#pragma once

#include <cstdint>

namespace osdflash {

struct DeviceLink;

// Writes the 8-byte fcHostAck frame carrying code to port ComPortNo in one
// write: no purge, no wait, no retry. Returns the kit's write result.
int SendHostAck(DeviceLink& link, uint8_t code);

}  // namespace osdflash
