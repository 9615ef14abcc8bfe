#pragma once

#include <span>
#include <string>

namespace osdflash {

// OsdFlash FILE: the image file to flash, from the arguments Qt has left
// (its own options taken out). None leaves the default file; "--" ends the
// options, so that a file whose name begins with "-" can be given.
class ImageFileArgument {
 public:
  explicit ImageFileArgument(std::span<char* const> args);

  // The file made absolute against the working folder (which never
  // changes); empty when none was given.
  const std::string& Path() const { return path_; }
  // Why the arguments cannot be taken; empty when they can.
  const std::string& Error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

}  // namespace osdflash
