#pragma once

#include <cstdint>

#include "port/Registry.h"

namespace osdflash {

struct Session;

// Finds the device's port in the registry, probes each candidate until one
// answers, reads the image and shows the outcome. 1 when connected with the
// image read, else 0. A "PortName" whose number does not convert ends the
// search there with 0 and its error in ConvertFailure: every key closed and
// nothing on screen changed.
uint8_t ConnectDevice(Session& session);

// Searches the subtree of parent's subkey name: values before subkeys, a key
// with a "PortName" ends its branch.
void SearchPortName(Session& session, Registry::Key parent, const char* name);

}  // namespace osdflash
