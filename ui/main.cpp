#include <iostream>
#include <span>

#include "port/SerialKit.h"
#include "port/StandardDescriptors.h"
#include "port/SysfsRegistry.h"
#include "ui/DisplayCheck.h"
#include "ui/EnvironmentTrace.h"
#include "ui/InfoOptions.h"
#include "ui/PlatformChoice.h"
#include "ui/ProgramR8W.h"
#include "ui/WindowProgram.h"

int main(int argc, char** argv) {
  // Before anything is opened: a port or Qt's own descriptors must not land
  // where standard output and error are written.
  osdflash::OpenClosedStandardDescriptors();
  if (const auto status = osdflash::AnswerInfoOptions(std::span(argv + 1, static_cast<size_t>(argc - 1)), std::cout))
    return *status;
  if (!osdflash::DisplayNamed(std::span(argv + 1, static_cast<size_t>(argc - 1)))) {
    std::cerr << osdflash::kNoDisplayMessage;
    return 1;
  }
  // Before the window, which could start an update without the trace asked for.
  osdflash::EnvironmentTrace trace;
  if (!trace.Error().empty()) {
    std::cerr << "OsdFlash: " << trace.Error() << '\n';
    return 2;
  }
  osdflash::PreferXWayland();
  // Outlives the window: a port an update left open is closed on the way out.
  osdflash::SerialKit kit;
  osdflash::SysfsRegistry registry;
  // Attached once the window's session exists, before the event loop takes
  // the first click.
  return osdflash::RunWindowProgram(argc, argv, kit, registry,
                                    [&](osdflash::TProgramR8W& window) { trace.Attach(kit, window.session()); });
}
