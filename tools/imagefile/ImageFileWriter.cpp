/*
 * Encodes a firmware image into the record form, writes that form to a file, and makes repeatable
 * pseudo-random images to feed it. WriteImageFile always uses 255-byte records and reports failure
 * only through the stream's state after closing.
 */
#include "tools/imagefile/ImageFileWriter.h"

#include <algorithm>
#include <fstream>
#include <random>

namespace osdflash {

std::vector<uint8_t> EncodeImageRecords(std::span<const uint8_t> image, int record_size) {
  // The length goes in one byte, so the size is clamped to 1..255. A 600-byte image at 255 gives
  // records of 255, 255 and 90 bytes, each framed as 'F', length, data, CR LF.
  const size_t step = static_cast<size_t>(std::clamp(record_size, 1, 255));
  std::vector<uint8_t> file;
  file.reserve(image.size() + image.size() / step * 4 + 8);
  for (size_t at = 0; at < image.size(); at += step) {
    const auto data = image.subspan(at, std::min(step, image.size() - at));
    file.push_back('F');
    file.push_back(static_cast<uint8_t>(data.size()));
    file.insert(file.end(), data.begin(), data.end());
    file.push_back(0x0D);
    file.push_back(0x0A);
  }
  file.push_back('E');
  file.push_back(0);
  return file;
}

bool WriteImageFile(const std::string& path, std::span<const uint8_t> image) {
  const std::vector<uint8_t> file = EncodeImageRecords(image);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  out.close();
  // The result is read after close so that a failed final write also counts.
  return out.good();
}

std::vector<uint8_t> SampleFirmware(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> image(size);
  for (uint8_t& byte : image) byte = static_cast<uint8_t>(generator());
  return image;
}

}  // namespace osdflash
