/*
 * Runs the window program. The platform-failure exit covers only the application's construction.
 * The image file is then taken from what Qt's option parsing left in argv, and the window is shown
 * and the event loop run.
 */
#include "ui/WindowProgram.h"

#include <exception>
#include <iostream>
#include <span>

#include "ui/Application.h"
#include "ui/DisplayCheck.h"
#include "ui/ExceptionDisplay.h"
#include "ui/ImageFileArgument.h"
#include "ui/ProgramR8W.h"

namespace osdflash {

int RunWindowProgram(int& argc, char** argv, SerialKit& kit, Registry& registry,
                     const std::function<void(TProgramR8W&)>& shown) {
  ExitOnPlatformFailure();
  TApplication application(argc, argv);
  EndPlatformFailureExit();
  // argc is read after TApplication, which takes its arguments by reference; argv + 1 skips the
  // program's name.
  const ImageFileArgument file(std::span(argv + 1, static_cast<size_t>(argc - 1)));
  if (!file.Error().empty()) {
    std::cerr << "OsdFlash: " << file.Error() << "\nTry 'OsdFlash --help'.\n";
    return 2;
  }
  // An exception thrown while the window is built or its event loop runs is shown through
  // ShowException, and the status is still 0.
  try {
    TProgramR8W window(kit, registry);
    if (!file.Path().empty()) window.SetImageFile(file.Path());
    window.show();
    // The keyboard's focus goes to the window, also where no window manager
    // hands it out.
    window.activateWindow();
    if (shown) shown(window);
    application.exec();
  } catch (const std::exception& exception) {
    ShowException(exception);
  }
  return 0;
}

}  // namespace osdflash
