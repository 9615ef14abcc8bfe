// realdriver-image SIZE SEED IMAGE RAW: writes a firmware-like image of SIZE
// bytes in record form to IMAGE, for the program under test, and the same
// bytes bare to RAW, for the transmitter double's verdict. A program rather
// than a script: the guest runs no Python fast enough.

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tools/imagefile/ImageFileWriter.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: realdriver-image SIZE SEED IMAGE RAW\n");
    return 2;
  }
  const auto firmware = osdflash::SampleFirmware(std::strtoul(argv[1], nullptr, 10),
                                                 static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
  std::ofstream raw(argv[4], std::ios::binary);
  raw.write(reinterpret_cast<const char*>(firmware.data()), static_cast<std::streamsize>(firmware.size()));
  raw.close();
  if (!raw || !osdflash::WriteImageFile(argv[3], firmware)) {
    std::fprintf(stderr, "realdriver-image: cannot write %s or %s\n", argv[3], argv[4]);
    return 1;
  }
  return 0;
}
