#pragma once

#include <cstdint>
#include <functional>

#include "port/Registry.h"

namespace osdflash {

struct Session;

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
// first three characters ("COM12" gives 12). Raises EConvertError when that
// is not a number.
int32_t PortNumberOf(const uint8_t* data, uint32_t size);

// Finds the device's port in the registry, probes each candidate until one
// answers, reads the image and shows the outcome. 1 when connected with the
// image read, else 0. A "PortName" whose number does not convert throws
// EConvertError, with every key closed and nothing on screen changed.
uint8_t ConnectDevice(Session& session);

// Searches the subtree of parent's subkey name: values before subkeys, a key
// with a "PortName" ends its branch.
void SearchPortName(Session& session, Registry::Key parent, const char* name);

}  // namespace osdflash
