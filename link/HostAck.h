#pragma once

#include <cstdint>

#include "port/PortCount.h"

namespace osdflash {

struct DeviceLink;

// Writes the 8-byte fcHostAck frame carrying code to the link's channel in
// one write: no purge, no wait, no retry. Returns the channel's write result.
[[nodiscard]] PortCount SendHostAck(DeviceLink& link, uint8_t code);

}  // namespace osdflash
