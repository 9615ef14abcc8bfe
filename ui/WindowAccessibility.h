#pragma once

namespace osdflash {

// Makes the window readable by a screen reader through Qt's accessibility
// bridge (AT-SPI on Linux): the pictures that act as buttons are push buttons
// with a press action, the status pictures are notifications named by their
// text with the advice as description, and the progress bar tells its value.
// Installs once; later calls do nothing.
void InstallWindowAccessibility();

}  // namespace osdflash
