#include "update/ConnectStage.h"

#include <cerrno>

#include "link/CommandExchange.h"
#include "link/Frame.h"
#include "port/PortNames.h"
#include "port/PortResult.h"
#include "port/SerialPorts.h"
#include "update/LoadImage.h"
#include "update/Session.h"
#include "update/StatusDisplay.h"

namespace osdflash {
namespace {

void ProbePort(Session& session) {
  // A port another program holds may be in the middle of a flash: it counts
  // as a port that did not answer, and gets no probe.
  if (session.Kit.sio_open(session.ComPortNo) != PortResult::Ok &&
      session.Kit.Report(session.ComPortNo).open_error == EBUSY)
    return;
  if (SendCommand(session.Link, fcProbe, nullptr, 0) == 1) session.DeviceConnected = 1;
  // The probe's answer is all that counts; a failed close leaves nothing to mend.
  (void)session.Kit.sio_close(session.ComPortNo);
}

void ShowOutcomeFailure(Session& session) {
  StatusDisplay& display = session.Display;
  if (!session.DeviceConnected) display.ShowStatus(Indicator::ConnectionFailImage);
  if (session.ComPortOverflow) {
    display.ShowStatus(Indicator::COMOverImage);
    display.SetVisible(Indicator::Over200Image, true);
  }
  display.SetLamp(Lamp::Red);
}

}  // namespace

void SearchPortName(Session& session, Registry::Key parent, const char* name) {
  if (session.DeviceConnected || !session.ConvertFailure.empty()) return;
  WalkPortNames(session.Devices, parent, name, [&session](const uint8_t* data, uint32_t size) {
    const IntConversion number = PortNumberOf(data, size);
    if (!number.value) {
      session.ConvertFailure = number.error;
      return PortNameStep::StopWalk;
    }
    session.ComPortNo = *number.value;
    if (session.ComPortNo > kHighestProbedPort) {
      session.ComPortOverflow = 1;
    } else {
      ProbePort(session);
    }
    return session.DeviceConnected ? PortNameStep::StopWalk : PortNameStep::EndBranch;
  });
}

uint8_t ConnectDevice(Session& session) {
  session.ConvertFailure.clear();
  ForEachDeviceKey(session.Devices,
                   [&session](Registry::Key usb, const char* name) { SearchPortName(session, usb, name); });
  // The search ended at a port text that is no number: only its error is told.
  if (!session.ConvertFailure.empty()) return 0;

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
