/*
 * Loads the image into the session's buffers, pumping the window before each record so it stays
 * responsive.
 */
#include "update/LoadImage.h"

#include <algorithm>

#include "link/Host.h"
#include "update/Session.h"

namespace osdflash {

uint8_t ReadImageFile(Session& session, ImageReading* reading) {
  const auto image = ReadImageRecords(
      session.ImageFile, [&session] { session.Platform.ProcessMessages(); }, &session.ImageScan);
  // Copied whether or not the file was accepted.
  if (reading) *reading = session.ImageScan;
  if (!image) return 0;
  std::ranges::copy(*image, session.ImageData.begin());
  session.ImageLength = static_cast<int32_t>(image->size());
  session.BlockTotal = BlockCount(session.ImageLength);
  return 1;
}

}  // namespace osdflash
