#include "port/RegisteredPorts.h"

#include <cstring>

#include "port/PortNames.h"

namespace osdflash {

std::vector<int32_t> RegisteredPorts(Registry& registry) {
  std::vector<int32_t> ports;
  const PortNameVisitor collect = [&ports](const uint8_t* data, uint32_t size) {
    if (strnlen(reinterpret_cast<const char*>(data), size) <= 3) return PortNameStep::LookOn;
    // A text that is no number names no port anyone could open.
    if (const IntConversion number = PortNumberOf(data, size); number.value) ports.push_back(*number.value);
    return PortNameStep::EndBranch;  // a key with a PortName ends its branch, as in the connect stage
  };
  ForEachDeviceKey(registry, [&](Registry::Key usb, const char* name) { WalkPortNames(registry, usb, name, collect); });
  return ports;
}

}  // namespace osdflash
