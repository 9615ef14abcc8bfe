#pragma once

#include "port/Registry.h"

namespace osdflash::testing {

// A registry without a single key, for tests that never search it.
class NullRegistry : public Registry {
 public:
  int OpenKey(Key, std::string_view, Key&) override { return kNotFound; }
  int QueryInfoKey(Key, uint32_t&, uint32_t&) override { return kNotFound; }
  int EnumKey(Key, uint32_t, char*, uint32_t&) override { return kNotFound; }
  int EnumValue(Key, uint32_t, char*, uint32_t&, uint8_t*, uint32_t&) override { return kNotFound; }
  int CloseKey(Key) override { return kNotFound; }
};

}  // namespace osdflash::testing
