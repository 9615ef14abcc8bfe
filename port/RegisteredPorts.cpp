#include "port/RegisteredPorts.h"

#include <cstring>

#include "port/ConnectStage.h"
#include "port/ConvertError.h"

namespace osdflash {
namespace {

void CollectPortNames(Registry& registry, Registry::Key parent, const char* name, std::vector<int32_t>& ports) {
  RegistryKey key(registry, parent, name);
  if (!key.IsOpen()) return;
  uint32_t subkeys = 0;
  uint32_t values = 0;
  if (registry.QueryInfoKey(key.Handle(), subkeys, values) != Registry::kSuccess) return;
  for (uint32_t i = 0; i < values; ++i) {
    char value_name[Registry::kNameBufferChars];
    uint32_t name_chars = Registry::kNameBufferChars;
    uint8_t data[Registry::kDataBufferBytes];
    uint32_t data_bytes = Registry::kDataBufferBytes;
    if (registry.EnumValue(key.Handle(), i, value_name, name_chars, data, data_bytes) != Registry::kSuccess) continue;
    if (!IsPortNameValue(value_name)) continue;
    if (strnlen(reinterpret_cast<const char*>(data), data_bytes) <= 3) continue;
    try {
      ports.push_back(PortNumberOf(data, data_bytes));
    } catch (const EConvertError&) {
      // Not a port anyone could open.
    }
    return;  // a key with a PortName ends its branch, as in the connect stage
  }
  for (uint32_t i = 0; i < subkeys; ++i) {
    char subkey[Registry::kNameBufferChars];
    uint32_t name_chars = Registry::kNameBufferChars;
    if (registry.EnumKey(key.Handle(), i, subkey, name_chars) == Registry::kSuccess) {
      CollectPortNames(registry, key.Handle(), subkey, ports);
    }
  }
}

}  // namespace

std::vector<int32_t> RegisteredPorts(Registry& registry) {
  std::vector<int32_t> ports;
  ForEachDeviceKey(registry, [&](Registry::Key usb, const char* name) { CollectPortNames(registry, usb, name, ports); });
  return ports;
}

}  // namespace osdflash
