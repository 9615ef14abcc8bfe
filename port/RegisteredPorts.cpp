#include "port/RegisteredPorts.h"

#include <cstring>

#include "port/ConvertError.h"
#include "port/PortNames.h"

namespace osdflash {

std::vector<int32_t> RegisteredPorts(Registry& registry) {
  std::vector<int32_t> ports;
  const PortNameVisitor collect = [&ports](const uint8_t* data, uint32_t size) {
    if (strnlen(reinterpret_cast<const char*>(data), size) <= 3) return PortNameStep::LookOn;
    try {
      ports.push_back(PortNumberOf(data, size));
    } catch (const EConvertError&) {
      // Not a port anyone could open.
    }
    return PortNameStep::EndBranch;  // a key with a PortName ends its branch, as in the connect stage
  };
  ForEachDeviceKey(registry, [&](Registry::Key usb, const char* name) { WalkPortNames(registry, usb, name, collect); });
  return ports;
}

}  // namespace osdflash
