#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace osdflash {

// The record form of an image file: data records of up to record_size
// (1..255) bytes, each with a 2-byte trailer, then an end record.
std::vector<uint8_t> EncodeImageRecords(std::span<const uint8_t> image, int record_size = 255);

// Writes image in record form to path; false when the file cannot be written.
bool WriteImageFile(const std::string& path, std::span<const uint8_t> image);

// Firmware-like bytes: a repeatable pseudo-random pattern of the given size.
std::vector<uint8_t> SampleFirmware(size_t size, uint32_t seed = 1);

}  // namespace osdflash
