/*
 * Finds the transmitter's port names in the device registry. ForEachDeviceKey hands each USB
 * enumeration subkey named as the device's key to a visitor; WalkPortNames then offers a key's
 * "PortName" values before descending into its subkeys, and the visitor's answer decides whether
 * the branch or the whole walk ends. RegistryKey closes each opened key on every return.
 */
#include "port/PortNames.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

namespace osdflash {

void ForEachDeviceKey(Registry& registry, const std::function<void(Registry::Key usb, const char* name)>& visit) {
  RegistryKey usb(registry, Registry::kLocalMachine, kUsbEnumPath);
  if (!usb.IsOpen()) return;
  uint32_t subkeys = 0;
  uint32_t values = 0;
  // A failed query counts as no subkeys, so nothing is visited.
  if (registry.QueryInfoKey(usb.Handle(), subkeys, values) != Registry::kSuccess) subkeys = 0;
  for (uint32_t i = 0; i < subkeys; ++i) {
    char name[Registry::kNameBufferChars];
    uint32_t name_chars = Registry::kNameBufferChars;
    if (registry.EnumKey(usb.Handle(), i, name, name_chars) != Registry::kSuccess) continue;
    // A subkey whose name fails to enumerate, such as one too long for the buffer, is skipped.
    if (strcasecmp(name, kDeviceKeyName) == 0) visit(usb.Handle(), name);
  }
}

bool IsPortNameValue(const char* name) { return strcasecmp(name, "PortName") == 0; }

IntConversion PortNumberOf(const uint8_t* data, uint32_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  // strnlen bounds the text by size, so data without a NUL is not read past its end. With "COM12",
  // conversion starts at offset 3 and gives 12; three characters or fewer convert an empty view.
  const std::string whole(text, strnlen(text, size));
  return StrToInt(whole.size() > 3 ? std::string_view(whole).substr(3) : std::string_view());
}

bool WalkPortNames(Registry& registry, Registry::Key parent, const char* name, const PortNameVisitor& visit) {
  RegistryKey key(registry, parent, name);
  // A key that cannot be opened or queried is an empty branch, and the walk goes on.
  if (!key.IsOpen()) return true;
  uint32_t subkeys = 0;
  uint32_t values = 0;
  if (registry.QueryInfoKey(key.Handle(), subkeys, values) != Registry::kSuccess) return true;

  for (uint32_t i = 0; i < values; ++i) {
    char value_name[Registry::kNameBufferChars];
    uint32_t name_chars = Registry::kNameBufferChars;
    uint8_t data[Registry::kDataBufferBytes];
    uint32_t data_bytes = Registry::kDataBufferBytes;
    if (registry.EnumValue(key.Handle(), i, value_name, name_chars, data, data_bytes) != Registry::kSuccess) continue;
    if (!IsPortNameValue(value_name)) continue;
    switch (visit(data, data_bytes)) {
      case PortNameStep::LookOn: continue;
      case PortNameStep::EndBranch: return true;
      case PortNameStep::StopWalk: return false;
    }
  }
  for (uint32_t i = 0; i < subkeys; ++i) {
    char subkey[Registry::kNameBufferChars];
    uint32_t name_chars = Registry::kNameBufferChars;
    if (registry.EnumKey(key.Handle(), i, subkey, name_chars) != Registry::kSuccess) continue;
    // A false from a deeper key ends every enclosing loop at once.
    if (!WalkPortNames(registry, key.Handle(), subkey, visit)) return false;
  }
  return true;
}

}  // namespace osdflash
