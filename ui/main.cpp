#include <exception>
#include <filesystem>
#include <iostream>
#include <span>

#include "port/SerialKit.h"
#include "port/SysfsRegistry.h"
#include "ui/Application.h"
#include "ui/EnvironmentTrace.h"
#include "ui/ExceptionDisplay.h"
#include "ui/ImageFileArgument.h"
#include "ui/InfoOptions.h"
#include "ui/PlatformChoice.h"
#include "ui/ProgramR8W.h"

int main(int argc, char** argv) {
  if (const auto status = osdflash::AnswerInfoOptions(std::span(argv + 1, static_cast<size_t>(argc - 1)), std::cout))
    return *status;
  // Before the window, which could start an update without the trace asked for.
  osdflash::EnvironmentTrace trace;
  if (!trace.Error().empty()) {
    std::cerr << "OsdFlash: " << trace.Error() << '\n';
    return 2;
  }
  osdflash::PreferXWayland();
  // Outlives the window: a port an update left open is closed on the way out.
  osdflash::SerialKit kit;
  trace.Attach(kit);
  // Takes Qt's own options out of the arguments: what is left is the file.
  osdflash::TApplication application(argc, argv);
  const osdflash::ImageFileArgument file(std::span(argv + 1, static_cast<size_t>(argc - 1)));
  if (!file.Error().empty()) {
    std::cerr << "OsdFlash: " << file.Error() << "\nTry 'OsdFlash --help'.\n";
    return 2;
  }
  try {
    osdflash::SysfsRegistry registry;
    osdflash::TProgramR8W window(kit, registry);
    if (!file.Path().empty()) window.SetImageFile(file.Path());
    window.show();
    // The keyboard's focus goes to the window, also where no window manager
    // hands it out.
    window.activateWindow();
    application.exec();
  } catch (const std::exception& exception) {
    osdflash::ShowException(exception);
  }
  return 0;
}
