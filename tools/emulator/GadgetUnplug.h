#pragma once

#include <string>

namespace osdflash::emulator {

// Unplugs a USB gadget as pulling its cable would: an empty line written to
// its configfs UDC file (/sys/kernel/config/usb_gadget/<name>/UDC) unbinds it
// from its controller, and the host's driver loses the device. Writing the
// controller's name back plugs it in again. Returns why it failed, or an
// empty string.
std::string UnplugGadget(const std::string& udc_file);

}  // namespace osdflash::emulator
