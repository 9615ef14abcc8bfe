#pragma once

#include <QIcon>

namespace osdflash {

// The icon of the program and its window, with 16, 32 and 48 pixel images.
QIcon ProgramIcon();

}  // namespace osdflash
