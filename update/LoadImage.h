#pragma once

#include <cstdint>

#include "image/ImageFile.h"

namespace osdflash {

struct Session;

// Reads the records of Session::ImageFile into ImageData and sets ImageLength
// and BlockTotal, pumping the window's messages before each record. Returns 1
// when the file was read, 0 when ReadImageRecords refuses it; on 0 nothing has
// changed but ImageScan, which tells how the reading went, as does reading
// when given.
uint8_t ReadImageFile(Session& session, ImageReading* reading = nullptr);

}  // namespace osdflash
