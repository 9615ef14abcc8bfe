#pragma once

#include <cstdint>

namespace osdflash {

struct Session;

// Reads the records of Session::ImageFile into ImageData and sets ImageLength
// and BlockTotal. Returns 1 when the file was read, 0 when it is not a regular
// file (a folder, a device, a FIFO, also behind a link: refused unread), cannot
// be opened or read, or would give a damaged image (more data than ImageData
// holds, or a data record cut short by the end of the file); on 0 nothing has
// changed.
uint8_t ReadImageFile(Session& session);

}  // namespace osdflash
