/*
 * Turns the command-line words into a CliOptions and builds the --help text. The parse walks the
 * arguments once. It fills image, port and quiet directly, remembers the chosen mode and keeps
 * only the first error message. Checks that span several options run after the loop, and --help or
 * --version then take the place of any mode. HelpText writes the exit codes straight from
 * ExitStatusTable, so the listed codes match the statuses the program exits with.
 */
#include "tools/cli/CliOptions.h"

#include <optional>
#include <sstream>

#include "tools/cli/ExitStatus.h"
#include "update/Session.h"

namespace osdflash::cli {
namespace {

using Mode = CliOptions::Mode;

// The option that selects a mode, used in error messages; modes that no option here selects, such
// as Help or Version, give an empty string.
const char* ModeOption(Mode mode) {
  switch (mode) {
    case Mode::List:
      return "--list";
    case Mode::Wait:
      return "--wait";
    case Mode::All:
      return "--all";
    default:
      return "";
  }
}

}  // namespace

CliOptions ParseCliArguments(const std::vector<std::string>& args) {
  CliOptions options;
  bool help = false;
  bool version = false;
  std::optional<Mode> mode;
  // Only the first failure is kept. For example, "--list --wait --all" reports "--list and --wait
  // cannot be combined", not the later clash with --all.
  auto fail = [&options](std::string message) {
    if (options.error.empty()) options.error = std::move(message);
  };
  // Repeating the same mode option is accepted; only two different ones fail. The mode is
  // overwritten even after a clash, so a further clash is reported against the newest mode.
  auto choose = [&](Mode wanted) {
    if (mode && *mode != wanted)
      fail(std::string(ModeOption(*mode)) + " and " + ModeOption(wanted) + " cannot be combined");
    mode = wanted;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "--image FILE" or "--image=FILE".
    auto value = [&](const std::string& name, std::string& into) -> bool {
      if (arg == name) {
        // A trailing "--image" fails here instead of reading past the end of args.
        if (i + 1 >= args.size()) {
          fail(name + " needs a value");
        } else {
          into = args[++i];
          if (into.empty()) fail(name + " needs a value");
        }
        return true;
      }
      // Matching on the name plus "=" keeps "--imagefile" from being taken for --image; "--image="
      // with nothing after it fails.
      if (arg.starts_with(name + "=")) {
        into = arg.substr(name.size() + 1);
        if (into.empty()) fail(name + " needs a value");
        return true;
      }
      return false;
    };

    // A repeated --image or --port keeps the last value given.
    if (value("--image", options.image) || value("--port", options.port)) continue;
    if (arg == "--list") {
      choose(Mode::List);
    } else if (arg == "--wait") {
      choose(Mode::Wait);
    } else if (arg == "--all") {
      choose(Mode::All);
    } else if (arg == "--quiet" || arg == "-q") {
      options.quiet = true;
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version" || arg == "-V") {
      version = true;
    } else if (arg.starts_with("-")) {
      fail("unknown option '" + arg + "'");
    } else {
      fail("unexpected argument '" + arg + "'");
    }
  }

  // These run after the loop, so order does not matter: "--port ttyACM0 --wait" and "--wait --port
  // ttyACM0" both fail.
  if (mode && !options.port.empty()) fail(std::string("--port and ") + ModeOption(*mode) + " cannot be combined");
  if (mode == Mode::List && !options.image.empty()) fail("--list flashes nothing: --image has no use with it");
  // Help wins over version, and version over any mode. Errors recorded above stay in options.error
  // whichever mode is set. With none of these, options.mode keeps the value CliOptions starts
  // with.
  if (help) {
    options.mode = Mode::Help;
  } else if (version) {
    options.mode = Mode::Version;
  } else if (mode) {
    options.mode = *mode;
  }
  return options;
}

std::string HelpText() {
  std::ostringstream text;
  text << "Usage: osdflash-cli [--image FILE] [--port PORT | --wait | --all] [--quiet]\n"
          "       osdflash-cli --list\n"
          "\n"
          "Updates the firmware of the video transmitter (USB B6F2:0005) on a serial port\n"
          "/dev/ttyACM*, as the OsdFlash window does: finds the transmitter, checks that it\n"
          "answers, reads the image file and streams it in the pieces the transmitter asks for.\n"
          "\n"
          "Options:\n"
          "  --image FILE   the image file (default "
       << kImageFileName
       << " in the working folder)\n"
          "  --port PORT    use this serial port (/dev/ttyACM0, or just ttyACM0) instead of looking on USB\n"
          "  --list         list the attached transmitters and their ports, and what stands in the way\n"
          "  --wait         wait until a transmitter is plugged in, then flash it\n"
          "  --all          flash every attached transmitter at once, with a summary at the end\n"
          "  -q, --quiet    print nothing but failures\n"
          "  -h, --help     show this help\n"
          "  -V, --version  show the version\n"
          "\n"
          "Exit status:\n";
  for (const ExitStatusRow& row : ExitStatusTable()) text << "  " << Code(row.status) << "\t" << row.meaning << '\n';
  text << "With --all: 0 only when every transmitter finished, otherwise the status of the\n"
          "first one (in port order) that did not.\n";
  return text.str();
}

}  // namespace osdflash::cli
