#pragma once

#include <cstdint>
#include <functional>

#include "port/Registry.h"
#include "port/StrToInt.h"

namespace osdflash {

// The registry path of the USB enumeration tree and the device's key below it.
inline constexpr const char* kUsbEnumPath = "SYSTEM\\CurrentControlSet\\Enum\\USB";
inline constexpr const char* kDeviceKeyName = "VID_B6F2&PID_0005";
inline constexpr int32_t kHighestProbedPort = 200;

// Calls visit with the USB enumeration key and the name of each of its
// subkeys that is the device's key (the whole name, ignoring case), in
// enumeration order. Nothing is visited when the tree is not there.
void ForEachDeviceKey(Registry& registry, const std::function<void(Registry::Key usb, const char* name)>& visit);

// Whether a registry value's name is "PortName" (ignoring case).
bool IsPortNameValue(const char* name);

// The port number in a "PortName" value's data: whatever follows the text's
// first three characters ("COM12" gives 12); no number, and the error, when
// that is not one.
IntConversion PortNumberOf(const uint8_t* data, uint32_t size);

// What a walk of "PortName" values does after handing one to its visitor.
enum class PortNameStep {
  LookOn,     // not taken: the key's next values, then its subkeys, are searched
  EndBranch,  // taken: the key's subkeys are not searched
  StopWalk,   // taken, and no further key is opened
};
using PortNameVisitor = std::function<PortNameStep(const uint8_t* data, uint32_t size)>;

// Walks the subtree of parent's subkey name, each key's values before its
// subkeys, and hands every "PortName" value met to visit. false once the walk
// was stopped; every key it opened is closed again.
bool WalkPortNames(Registry& registry, Registry::Key parent, const char* name, const PortNameVisitor& visit);

}  // namespace osdflash
