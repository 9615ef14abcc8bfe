#pragma once

#include <QString>

namespace osdflash {

// The application's title: the program file's name without its extension,
// every letter after the first in lower case ("Osdflash"). It labels the
// taskbar button and captions the program's message boxes.
QString ApplicationTitle(const QString& program_path);

// The title of the running program, by the name it was started by.
QString ApplicationTitle();

}  // namespace osdflash
