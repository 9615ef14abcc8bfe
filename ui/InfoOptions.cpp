/*
 * Answers --help and --version by scanning the raw arguments before any Qt object exists. It
 * prints the answer to out and returns exit status 0. Any other arguments give no value, and the
 * caller goes on to open the window. The help text names the default image file from
 * kImageFileName.
 */
#include "ui/InfoOptions.h"

#include <algorithm>
#include <string_view>

#include "update/Session.h"

#ifndef OSDFLASH_VERSION
#error "OSDFLASH_VERSION comes from the project's version"
#endif

namespace osdflash {
namespace {

// Written out rather than left to a parser: QCommandLineParser needs the
// application object, and that needs a display, which --help must not.
bool Given(std::span<char* const> args, std::string_view short_name, std::string_view long_name) {
  // Each argument is compared whole, wherever it stands, so "-hV" or "--help=x" matches nothing,
  // while a file named "-h" after "--" still brings up the help.
  return std::ranges::any_of(args, [&](const char* arg) { return arg == short_name || arg == long_name; });
}

}  // namespace

std::optional<int> AnswerInfoOptions(std::span<char* const> args, std::ostream& out) {
  // Help is tested first, so with both -h and -V given only the help is printed.
  if (Given(args, "-h", "--help")) {
    out << "Usage: OsdFlash [QT-OPTION]... [FILE]\n"
           "\n"
           "Opens the OsdFlash window. One click on Update finds the video transmitter\n"
           "(USB B6F2:0005) on a serial port /dev/ttyACM*, checks that it answers, reads\n"
           "the image file and streams it in the pieces the transmitter asks for, with a\n"
           "progress bar and a final status.\n"
           "\n"
           "The image file is FILE, whatever its name and folder, or one dropped on the\n"
           "window before the click; with neither, "
        << kImageFileName
        << "\nin the working folder. The Update picture's tooltip names the file it flashes.\n"
           "\n"
           "Options:\n"
           "  -h, --help     show this help\n"
           "  -V, --version  show the version\n"
           "Qt's own options (-platform NAME, -display DISPLAY, -style STYLE, ...) go to Qt.\n";
    return 0;
  }
  if (Given(args, "-V", "--version")) {
    out << "OsdFlash " << OSDFLASH_VERSION << '\n';
    return 0;
  }
  return std::nullopt;
}

}  // namespace osdflash
