/*
 * Takes at most one image file from the arguments Qt has left, rejects unknown options and extra
 * files, and stores the file's absolute, normalized path.
 */
#include "ui/ImageFileArgument.h"

#include <filesystem>
#include <string_view>
#include <vector>

namespace osdflash {

ImageFileArgument::ImageFileArgument(std::span<char* const> args) {
  std::vector<std::string_view> files;
  bool options_ended = false;
  for (const char* arg : args) {
    const std::string_view given(arg);
    if (!options_ended && given == "--") {
      options_ended = true;
    } else if (!options_ended && given.size() > 1 && given.front() == '-') {
      error_ = "unknown option " + std::string(given);
      return;
    } else {
      files.push_back(given);
    }
  }
  // Names after "--" count too, so "a -- b" is two files.
  if (files.size() > 1) {
    error_ = "one image file at a time, not " + std::to_string(files.size());
    return;
  }
  if (files.empty()) return;
  if (files.front().empty()) {
    error_ = "the image file's name is empty";
    return;
  }
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(files.front()), error);
  // If absolute() fails, the name is kept exactly as given.
  path_ = error ? std::string(files.front()) : absolute.lexically_normal().string();
}

}  // namespace osdflash
