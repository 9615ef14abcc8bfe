/*
 * Turns a registry subtree into text lines by recursion. DumpRegistry starts Walk at the
 * local-machine root with an empty shown path. Each Walk opens its key, lists its values, then
 * descends into each subkey with the name appended. A key, value or subkey that fails becomes a
 * line rather than ending the walk.
 */
#include "tests/port/RegistryDump.h"

#include <algorithm>
#include <cstdint>

namespace osdflash::testing {
namespace {

void Walk(Registry& registry, Registry::Key parent, const std::string& name, const std::string& shown,
          std::vector<std::string>& out) {
  RegistryKey key(registry, parent, name);
  if (!key.IsOpen()) {
    out.push_back(shown + " (cannot open)");
    return;
  }
  uint32_t subkeys = 0, values = 0;
  if (registry.QueryInfoKey(key.Handle(), subkeys, values) != Registry::kSuccess) {
    out.push_back(shown + " (cannot query)");
    return;
  }
  // The starting key gets no line of its own, so paths stay relative: subkey Ports shows as
  // "Ports", and its child COM3 as "Ports\COM3".
  if (!shown.empty()) out.push_back(shown);
  const std::string prefix = shown.empty() ? "" : shown + "\\";
  for (uint32_t i = 0; i < values; ++i) {
    char value_name[Registry::kNameBufferChars];
    uint8_t data[Registry::kDataBufferBytes];
    uint32_t name_chars = Registry::kNameBufferChars, data_bytes = Registry::kDataBufferBytes;
    if (registry.EnumValue(key.Handle(), i, value_name, name_chars, data, data_bytes) != Registry::kSuccess) {
      out.push_back(prefix + "(value " + std::to_string(i) + " does not enumerate)");
      continue;
    }
    // Data is cut at its first NUL, or at data_bytes if there is none, so a string value prints
    // without its terminator.
    const auto end = std::find(data, data + data_bytes, uint8_t{0});
    out.push_back((shown.empty() ? "" : shown + ": ") + value_name + "=" + std::string(data, end));
  }
  for (uint32_t i = 0; i < subkeys; ++i) {
    char subkey[Registry::kNameBufferChars];
    uint32_t name_chars = Registry::kNameBufferChars;
    if (registry.EnumKey(key.Handle(), i, subkey, name_chars) != Registry::kSuccess) {
      out.push_back(prefix + "(subkey " + std::to_string(i) + " does not enumerate)");
      continue;
    }
    Walk(registry, key.Handle(), subkey, prefix + subkey, out);
  }
}

}  // namespace

std::vector<std::string> DumpRegistry(Registry& registry, const std::string& path) {
  std::vector<std::string> out;
  Walk(registry, Registry::kLocalMachine, path, "", out);
  return out;
}

}  // namespace osdflash::testing
