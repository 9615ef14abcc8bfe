/*
 * Finds the device's serial port by walking the registry's USB enumeration tree depth first for
 * "PortName" values, and probing each port with an fcProbe command until one acknowledges. A port
 * numbered above kHighestProbedPort is not probed but sets ComPortOverflow. ConnectDevice then
 * reads the image file and shows the outcome on the session's display and lamp.
 */
#include "port/ConnectStage.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "image/ImageFile.h"
#include "link/CommandExchange.h"
#include "link/Frame.h"
#include "port/ConvertError.h"
#include "port/SerialKit.h"
#include "update/Session.h"
#include "update/StatusDisplay.h"

namespace osdflash {
namespace {

void ProbePort(Session& session) {
  // A port another program holds may be in the middle of a flash: it counts
  // as a port that did not answer, and gets no probe.
  if (session.Kit.sio_open(session.ComPortNo) != 0 && session.Kit.Report(session.ComPortNo).open_error == EBUSY) return;
  // SendCommand gives 1 only for an acknowledged exchange; any other ending leaves DeviceConnected
  // as it was.
  if (SendCommand(session, fcProbe, nullptr, 0) == 1) session.DeviceConnected = 1;
  session.Kit.sio_close(session.ComPortNo);
}

void ShowOutcomeFailure(Session& session) {
  StatusDisplay& display = session.Display;
  // With DeviceConnected 0 and an overflow both at once, both indicators are requested, the
  // overflow one second.
  if (!session.DeviceConnected) display.ShowStatus(Indicator::ConnectionFailImage);
  if (session.ComPortOverflow) {
    display.ShowStatus(Indicator::COMOverImage);
    display.SetVisible(Indicator::Over200Image, true);
  }
  display.SetLamp(Lamp::Red);
}

}  // namespace

void ForEachDeviceKey(Registry& registry, const std::function<void(Registry::Key usb, const char* name)>& visit) {
  RegistryKey usb(registry, Registry::kLocalMachine, kUsbEnumPath);
  if (!usb.IsOpen()) return;
  uint32_t subkeys = 0;
  uint32_t values = 0;
  // A failed query sets the count to 0, so no subkey is visited.
  if (registry.QueryInfoKey(usb.Handle(), subkeys, values) != Registry::kSuccess) subkeys = 0;
  for (uint32_t i = 0; i < subkeys; ++i) {
    char name[Registry::kNameBufferChars];
    uint32_t name_chars = Registry::kNameBufferChars;
    if (registry.EnumKey(usb.Handle(), i, name, name_chars) != Registry::kSuccess) continue;
    if (strcasecmp(name, kDeviceKeyName) == 0) visit(usb.Handle(), name);
  }
}

bool IsPortNameValue(const char* name) { return strcasecmp(name, "PortName") == 0; }

int32_t PortNumberOf(const uint8_t* data, uint32_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const std::string whole(text, strnlen(text, size));
  // Example: "COM12" gives "12"; a text of three characters or fewer gives an empty view, which
  // StrToInt rejects. strnlen keeps unterminated data within size.
  return StrToInt(whole.size() > 3 ? std::string_view(whole).substr(3) : std::string_view());
}

void SearchPortName(Session& session, Registry::Key parent, const char* name) {
  // Checked on entry, so that once a probe succeeds every remaining branch of the recursion
  // returns at once.
  if (session.DeviceConnected) return;
  Registry& registry = session.Devices;
  RegistryKey key(registry, parent, name);
  if (!key.IsOpen()) return;
  uint32_t subkeys = 0;
  uint32_t values = 0;
  if (registry.QueryInfoKey(key.Handle(), subkeys, values) != Registry::kSuccess) return;

  bool found = false;
  for (uint32_t i = 0; i < values && !found; ++i) {
    char value_name[Registry::kNameBufferChars];
    uint32_t name_chars = Registry::kNameBufferChars;
    uint8_t data[Registry::kDataBufferBytes];
    uint32_t data_bytes = Registry::kDataBufferBytes;
    if (registry.EnumValue(key.Handle(), i, value_name, name_chars, data, data_bytes) != Registry::kSuccess) continue;
    if (!IsPortNameValue(value_name)) continue;

    session.ComPortNo = PortNumberOf(data, data_bytes);
    if (session.ComPortNo > kHighestProbedPort) {
      session.ComPortOverflow = 1;
    } else {
      ProbePort(session);
    }
    found = true;
  }
  // A key holding a PortName is not searched below, whether its port answered, was skipped or
  // overflowed.
  if (found) return;

  for (uint32_t i = 0; i < subkeys; ++i) {
    char subkey[Registry::kNameBufferChars];
    uint32_t name_chars = Registry::kNameBufferChars;
    if (registry.EnumKey(key.Handle(), i, subkey, name_chars) == Registry::kSuccess) {
      SearchPortName(session, key.Handle(), subkey);
    }
  }
}

uint8_t ConnectDevice(Session& session) {
  ForEachDeviceKey(session.Devices,
                   [&session](Registry::Key usb, const char* name) { SearchPortName(session, usb, name); });

  // An overflow fails the connect even when a later port answered.
  if (!session.DeviceConnected || session.ComPortOverflow) {
    ShowOutcomeFailure(session);
    return 0;
  }
  const uint8_t image_read = ReadImageFile(session);
  session.Display.ShowStatus(image_read ? Indicator::ConnectedImage : Indicator::FileErrorImage);
  session.Display.SetLamp(image_read ? Lamp::Green : Lamp::Red);
  return image_read;
}

}  // namespace osdflash
