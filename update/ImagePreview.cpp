/*
 * Runs the update's image reader on a file outside any session, pumping nothing, and reports the
 * data size and block count or, for a refused file, the advice "File Error" would give.
 */
#include "update/ImagePreview.h"

#include "image/ImageFile.h"
#include "image/ImageVerdict.h"
#include "update/FailureAdvice.h"
#include "update/Session.h"

namespace osdflash {

ImagePreview PreviewImageFile(const std::string& file) {
  ImageReading reading;
  const auto image = ReadImageRecords(
      file, [] {}, &reading);
  ImagePreview preview;
  preview.accepted = image.has_value();
  if (preview.accepted) {
    preview.data_bytes = static_cast<int32_t>(image->size());
    preview.blocks = BlockCount(preview.data_bytes);
  } else {
    ImageObservation seen = ObserveImage(file);
    seen.refusal = ImageRefusalText(reading);
    preview.refusal = ImageFileAdvice(seen);
  }
  return preview;
}

}  // namespace osdflash
