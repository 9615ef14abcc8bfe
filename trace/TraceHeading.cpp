/*
 * Gathers what a trace heading states about the run: the kernel, this process's command line
 * quoted for a shell, and an image file's absolute path and size. Failures become words in the
 * returned text rather than errors.
 */
#include "trace/TraceHeading.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace osdflash {
namespace fs = std::filesystem;

std::string KernelText() {
  utsname name{};
  if (uname(&name) != 0) return "unknown";
  return std::string(name.sysname) + ' ' + name.release + ' ' + name.version + ' ' + name.machine;
}

std::string ShellWords(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    // An empty word is never plain, so it is quoted as '' and still reads back as one word.
    const bool plain = !word.empty() && std::ranges::all_of(word, [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
             std::string_view("-_./=:,+@%").find(c) != std::string_view::npos;
    });
    if (plain) {
      text += word;
      continue;
    }
    text += '\'';
    // Inside single quotes a quote cannot be escaped, so each ' ends the quoting, adds an escaped
    // quote and reopens it: it's becomes 'it'\''s'.
    for (const char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text += '\'';
  }
  return text;
}

std::vector<std::string> OwnCommandLine() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  for (size_t start = 0; start < all.size();) {
    // Each argument ends in a NUL; a last word without one makes find return npos, which min
    // clamps to the size. For "a\0b\0" the words are a and b, with no empty third word, because
    // start reaches 4, the size.
    const size_t end = std::min(all.find('\0', start), all.size());
    words.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

std::string ImageFileText(const std::string& file) {
  std::error_code error;
  fs::path path = fs::absolute(file, error);
  // When the absolute path cannot be formed, the name is kept as given so the text still names the
  // file.
  if (error) path = file;
  const std::string name = path.lexically_normal().string();
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::exists(status)) return name + ": not found";
  if (!fs::is_regular_file(status)) return name + ": not a regular file";
  const uintmax_t size = fs::file_size(path, error);
  if (error) return name + ": its size cannot be read";
  return name + ", " + std::to_string(size) + " bytes";
}

}  // namespace osdflash
