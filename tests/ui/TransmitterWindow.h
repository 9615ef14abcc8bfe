#pragma once

#include <QTest>

#include <stdexcept>
#include <utility>
#include <vector>

#include "port/MemoryRegistry.h"
#include "port/SerialKit.h"
#include "tests/support/TempFolder.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/emulator/PacedClock.h"
#include "tools/imagefile/ImageFileWriter.h"
#include "ui/ProgramR8W.h"

namespace osdflash::testing {

// The window, shown, wired to an emulated transmitter registered as COM7 that
// expects a sample image of image_size bytes; that image is the window's image
// file unless write_image_file is false. The window's clock keeps pace with
// the transmitter.
struct TransmitterWindow {
  static constexpr int kPort = 7;

  TransmitterWindow(emulator::EmulatorOptions options, size_t image_size, bool write_image_file = true)
      : image(SampleFirmware(image_size)), device(Expecting(std::move(options), image)) {
    window.host().SetClock(emulator::PacedClock::For({&device}));
    kit.MapPort(kPort, device.SlavePath());
    registry.AddKey("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_B6F2&PID_0005\\OSD0001\\Device Parameters")
        .SetValue("PortName", "COM7");
    const std::string file = (folder.Path() / "OSDControllerImageFile_V1.3.bin").string();
    if (write_image_file && !WriteImageFile(file, image)) throw std::runtime_error("no image file");
    window.SetImageFile(file);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) throw std::runtime_error("window not exposed");
  }

  static emulator::EmulatorOptions Expecting(emulator::EmulatorOptions options, const std::vector<uint8_t>& image) {
    options.expected_image = image;
    return options;
  }

  std::vector<uint8_t> image;
  TempFolder folder;
  emulator::DeviceEmulator device;
  SerialKit kit;
  MemoryRegistry registry;
  TProgramR8W window{kit, registry};
};

}  // namespace osdflash::testing
