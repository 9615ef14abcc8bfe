#include "update/ImagePreview.h"

#include <memory>

#include "port/MemoryRegistry.h"
#include "port/SerialKit.h"
#include "update/FailureAdvice.h"
#include "update/HeadlessWindow.h"
#include "update/LoadImage.h"
#include "update/Session.h"

namespace osdflash {

ImagePreview PreviewImageFile(const std::string& file) {
  SerialKit kit;
  MemoryRegistry registry;
  HeadlessWindow window;
  // A session holds the 100000-byte image: on the heap, not the stack.
  const auto session = std::make_unique<Session>(kit, registry, window, window);
  session->ImageFile = file;
  ImagePreview preview;
  preview.accepted = ReadImageFile(*session) == 1;
  if (preview.accepted) {
    preview.data_bytes = session->ImageLength;
    preview.blocks = session->BlockTotal;
  } else {
    preview.refusal = FailureAdvice(ObserveFailure(*session, Indicator::FileErrorImage));
  }
  return preview;
}

}  // namespace osdflash
