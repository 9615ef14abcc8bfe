#pragma once

#include <cstdint>
#include <string>

namespace osdflash {

// What an update would make of an image file, told before it runs: the
// update's own reader reads the file, and nothing the update relies on
// changes.
struct ImagePreview {
  bool accepted = false;
  int32_t data_bytes = 0;
  int32_t blocks = 0;
  // For a refused file: the advice "File Error" would carry.
  std::string refusal;
};

ImagePreview PreviewImageFile(const std::string& file);

}  // namespace osdflash
