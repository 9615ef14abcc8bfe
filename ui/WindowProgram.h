#pragma once

#include <functional>

namespace osdflash {

class Registry;
class SerialKit;
class TProgramR8W;

// The window program once the serial kit and the device registry exist: the
// application object (which takes Qt's own options out of argc and argv),
// the image file from the arguments left (OsdFlash FILE), the window shown
// and the event loop run until it closes. Returns the exit status: 2 for
// arguments it cannot take, else 0. shown, when given, is called with the
// window once it is on screen, before the event loop runs.
int RunWindowProgram(int& argc, char** argv, SerialKit& kit, Registry& registry,
                     const std::function<void(TProgramR8W&)>& shown = {});

}  // namespace osdflash
