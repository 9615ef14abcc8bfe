#pragma once

#include <string>

#include "image/ImageFile.h"

namespace osdflash {

// Why a file that was read, whole or in part, is no image to flash, in words
// that follow "was refused: " or a file's name: "it holds no firmware: ...".
// Empty when the reading was accepted, and for a file that did not open or
// read (the caller names the system's error).
std::string ImageRefusalText(const ImageReading& reading);

// For an accepted image that has no end record: the data ran to the end of
// the file, which a download cut short looks like as well. Empty otherwise.
std::string NoEndRecordWarning(const ImageReading& reading);

}  // namespace osdflash
