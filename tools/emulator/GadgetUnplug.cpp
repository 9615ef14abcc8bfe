#include "tools/emulator/GadgetUnplug.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "port/UniqueFd.h"

namespace osdflash::emulator {

std::string UnplugGadget(const std::string& udc_file) {
  // No O_CREAT: a file that is not there is a wrong path, not a gadget.
  const UniqueFd file(::open(udc_file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!file.Valid()) return "cannot open " + udc_file + ": " + std::strerror(errno);
  ssize_t written = -1;
  do {
    written = ::write(file.Get(), "\n", 1);
  } while (written < 0 && errno == EINTR);
  if (written != 1)
    return "cannot write to " + udc_file + ": " + (written < 0 ? std::strerror(errno) : "nothing taken");
  return {};
}

}  // namespace osdflash::emulator
