#pragma once

#include <cstdint>
#include <vector>

#include "port/Registry.h"

namespace osdflash {

// The port numbers that the device registry names for the transmitter: every
// "PortName" below the device's key in the USB enumeration tree, in the order
// the connect stage meets them. A name whose number does not convert is left
// out. With the sysfs registry this is a fresh look at the USB bus.
std::vector<int32_t> RegisteredPorts(Registry& registry);

}  // namespace osdflash
