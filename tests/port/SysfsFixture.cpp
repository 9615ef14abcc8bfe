/*
 * Builds a fake sysfs tree under Root() with the kernel's layout of USB devices, their interfaces
 * and tty nodes. AddUsbDevice creates a device folder, plus its bus's root hub the first time that
 * bus appears, and returns the folder. AddAcmTty and AddUsbSerialTty take that returned folder and
 * hang interface and tty folders beneath it. Each folder is also reachable through relative
 * symlinks in bus/usb/devices or class/tty, and Unplug removes those links before the folders.
 */
#include "tests/port/SysfsFixture.h"

#include <fstream>
#include <stdexcept>
#include <vector>

namespace osdflash::testing {
namespace fs = std::filesystem;
namespace {

// Writes the text with a trailing newline, as sysfs attributes read; a failed write throws instead
// of leaving a half-built tree.
void WriteAttribute(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text << '\n';
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// A symlink at link to target, relative as the kernel makes them.
void RelativeLink(const fs::path& target, const fs::path& link) {
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(fs::relative(target, link.parent_path()), link);
}

}  // namespace

void SysfsFixture::MakeTtyClass() { fs::create_directories(Root() / "class" / "tty"); }

fs::path SysfsFixture::AddUsbDevice(const UsbDevice& device) {
  // The bus number is the text before the first dash, so "1-1" gives "1"; with no dash the whole
  // port path is used.
  const std::string bus = device.port_path.substr(0, device.port_path.find('-'));
  const fs::path hub = Root() / "devices" / "pci0000:00" / "0000:00:14.0" / ("usb" + bus);
  // Only the first device on a bus creates the hub, so a second device on bus 1 reuses "usb1"
  // unchanged.
  if (!fs::exists(hub)) {
    fs::create_directories(hub);
    WriteAttribute(hub / "idVendor", "1d6b");
    WriteAttribute(hub / "idProduct", "0002");
    WriteAttribute(hub / "uevent", "DEVTYPE=usb_device");
    RelativeLink(hub, Root() / "bus" / "usb" / "devices" / ("usb" + bus));
  }
  const fs::path folder = hub / device.port_path;
  fs::create_directories(folder);
  WriteAttribute(folder / "idVendor", device.vendor);
  WriteAttribute(folder / "idProduct", device.product);
  WriteAttribute(folder / "busnum", bus);
  WriteAttribute(folder / "uevent", "DEVTYPE=usb_device");
  if (device.serial) WriteAttribute(folder / "serial", *device.serial);
  if (device.manufacturer) WriteAttribute(folder / "manufacturer", *device.manufacturer);
  if (device.product_name) WriteAttribute(folder / "product", *device.product_name);
  // The count is padded to two characters with a leading space, so 2 is written as " 2".
  if (device.interfaces)
    WriteAttribute(folder / "bNumInterfaces",
                   (*device.interfaces < 10 ? " " : "") + std::to_string(*device.interfaces));
  RelativeLink(folder, Root() / "bus" / "usb" / "devices" / device.port_path);
  return folder;
}

fs::path SysfsFixture::Interface(const fs::path& device, int interface) {
  // Device "1-2" with interface 0 gives "1-2:1.0".
  const std::string name = device.filename().string() + ":1." + std::to_string(interface);
  const fs::path folder = device / name;
  // An existing folder is returned untouched, which lets AddAcmTty call this twice and get the
  // same folder.
  if (!fs::exists(folder)) {
    fs::create_directories(folder);
    // Written as two digits, so 3 becomes "03".
    WriteAttribute(folder / "bInterfaceNumber", (interface < 10 ? "0" : "") + std::to_string(interface));
    WriteAttribute(folder / "uevent", "DEVTYPE=usb_interface");
    RelativeLink(folder, Root() / "bus" / "usb" / "devices" / name);
  }
  return folder;
}

void SysfsFixture::LinkTty(const fs::path& tty_folder, const fs::path& device_folder) {
  fs::create_directories(tty_folder);
  WriteAttribute(tty_folder / "dev", "166:0");
  // The kernel's form: up beside the device folder, then into it ("../../../1-2:1.0").
  fs::create_directory_symlink(fs::relative(device_folder.parent_path(), tty_folder) / device_folder.filename(),
                               tty_folder / "device");
  RelativeLink(tty_folder, Root() / "class" / "tty" / tty_folder.filename());
}

void SysfsFixture::AddAcmInterface(const fs::path& device, int interface) {
  const fs::path folder = Interface(device, interface);
  WriteAttribute(folder / "bInterfaceClass", "02");
  WriteAttribute(folder / "bInterfaceSubClass", "02");
}

void SysfsFixture::AddAcmTty(const fs::path& device, int interface, const std::string& tty) {
  AddAcmInterface(device, interface);
  const fs::path folder = Interface(device, interface);
  LinkTty(folder / "tty" / tty, folder);
}

void SysfsFixture::AddUsbSerialTty(const fs::path& device, int interface, const std::string& tty) {
  const fs::path folder = Interface(device, interface);
  WriteAttribute(folder / "bInterfaceClass", "ff");
  // A usb-serial tty sits one level deeper, under a port folder named after the tty, and its
  // device link leads there rather than to the interface.
  const fs::path port = folder / tty;  // the usb-serial port device
  LinkTty(port / "tty" / tty, port);
}

void SysfsFixture::AddPlatformTty(const std::string& tty) {
  const fs::path uart = Root() / "devices" / "platform" / "serial8250";
  LinkTty(uart / "tty" / tty, uart);
}

void SysfsFixture::Unplug(const fs::path& device) {
  // Links first, collected before any is removed, then the folders they lead into.
  std::vector<fs::path> links;
  for (const fs::path& folder : {Root() / "class" / "tty", Root() / "bus" / "usb" / "devices"}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      // Each relative link is resolved to an absolute path to compare with device; the trailing
      // "/" keeps "1-1" from matching "1-10".
      const fs::path target = fs::weakly_canonical(entry.path());
      if (target == device || target.string().starts_with(device.string() + "/")) links.push_back(entry.path());
    }
  }
  for (const fs::path& link : links) fs::remove(link);
  // Deletes the device with its interfaces and ttys; the hub and other devices stay.
  fs::remove_all(device);
}

}  // namespace osdflash::testing
