#include "cli/CliOptions.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <sstream>

#include "headless/ExitStatus.h"
#include "update/Session.h"

namespace osdflash::cli {
namespace {

using Mode = CliOptions::Mode;

// What CLI11 records for a flag given without a value.
constexpr const char* kFlagGiven = "true";

constexpr const char* kUsage =
    "Usage: osdflash-cli [FILE | --image FILE] [--port PORT | --wait | --all | --station [--new-only]] [--json]\n"
    "                    [--quiet] [-v | -vv] [--trace FILE]\n"
    "  or:  osdflash-cli --check FILE [--json] [--quiet]\n"
    "  or:  osdflash-cli --list [--json]\n";

constexpr const char* kDescription =
    "Updates the firmware of the video transmitter (USB B6F2:0005) on a serial port\n"
    "/dev/ttyACM*, as the OsdFlash window does: finds the transmitter, checks that it\n"
    "answers, reads the image file and streams it in the pieces the transmitter asks for.";

std::string ExitStatusList() {
  std::ostringstream text;
  text << "Exit status:\n";
  for (const ExitStatusRow& row : ExitStatusTable()) text << "  " << Code(row.status) << "\t" << row.meaning << '\n';
  text << "With --all: 0 only when every transmitter finished, otherwise the status of the\n"
          "first one (in port order) that did not. With --station the same, in the order the\n"
          "updates started. With --check: 0 when the file would be flashed, 4 when it would\n"
          "be refused.";
  return text.str();
}

// The names of an option as --help shows them: "-q, --quiet", "--image FILE",
// "FILE" for the bare argument.
std::string OptionLabel(const CLI::Option& option) {
  if (option.get_snames().empty() && option.get_lnames().empty()) return option.get_type_name();
  std::string label;
  for (const std::string& name : option.get_snames()) label += "-" + name + ", ";
  for (const std::string& name : option.get_lnames()) label += "--" + name + ", ";
  label.resize(label.size() - 2);
  if (option.get_expected_max() > 0) {
    // A check added to an option appends ":WHAT" to its type name.
    const std::string type = option.get_type_name();
    label += " " + type.substr(0, type.find(':'));
  }
  return label;
}

// --help as osdflash-cli has always printed it: usage, description, one
// line per option in a column, and the exit statuses.
class HelpLayout : public CLI::FormatterBase {
 public:
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    const std::vector<const CLI::Option*> options = app->get_options();
    size_t width = 0;
    for (const CLI::Option* option : options) width = std::max(width, OptionLabel(*option).size());
    std::ostringstream text;
    text << kUsage << '\n' << app->get_description() << "\n\nOptions:\n";
    for (const CLI::Option* option : options) {
      const std::string label = OptionLabel(*option);
      text << "  " << label << std::string(width - label.size() + 2, ' ') << option->get_description() << '\n';
    }
    text << '\n' << app->get_footer() << '\n';
    return text.str();
  }
};

// Every option of osdflash-cli: a value option bound to where its value
// goes, a flag read from the parse. The order here is the order of --help.
std::unique_ptr<CLI::App> DefineOptions(CliOptions& options) {
  auto app = std::make_unique<CLI::App>(kDescription, "osdflash-cli");
  app->set_help_flag();  // -h is an ordinary flag: wrong arguments win over it, as they always have
  app->allow_extras();   // unknown words are reported in the program's own terms
  app->formatter(std::make_shared<HelpLayout>());
  app->footer(ExitStatusList());

  // A value option takes at most one word, so that a missing value is
  // reported as such rather than swallowing the next option.
  auto value = [&](const char* name, std::string& into, const char* type, const std::string& description) {
    app->add_option(name, into, description)
        ->type_name(type)
        ->expected(0, 1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  };
  app->add_option("file", options.image, "the image file to flash, as --image FILE does")->type_name("FILE");
  value("--image", options.image, "FILE",
        std::string("the image file (default ") + kImageFileName + " in the working folder)");
  value("--port", options.port, "PORT",
        "use this serial port (/dev/ttyACM0, or just ttyACM0) instead of looking on USB");
  app->add_flag("--list")->description("list the attached transmitters and their ports, and what stands in the way");
  app->add_flag("--wait")->description("wait until a transmitter is plugged in, then flash it");
  app->add_flag("--all")->description("flash every attached transmitter at once, with a summary at the end");
  app->add_flag("--station")->description("flash each transmitter as it is plugged in, side by side, until stopped");
  app->add_flag("--new-only")->description("with --station: leave the transmitters attached at its start alone");
  value("--check", options.check, "FILE",
        "inspect an image file as an update reads it, and say whether it would be flashed");
  value("--trace", options.trace, "FILE",
        "write every frame and event on the wire to FILE, with times, for a bug report");
  app->add_flag("--json")->description("JSON Lines on standard output; the text goes to standard error");
  app->add_flag("-q,--quiet")->description("print nothing but failures");
  app->add_flag("-v,--verbose")
      ->description("-v: each exchange's attempts and the reply windows that ran out; -vv: every frame, as --trace");
  app->add_flag("-h,--help")->description("show this help");
  app->add_flag("-V,--version")->description("show the version");
  return app;
}

// The modes that --list, --wait and --all ask for, in the order given.
std::vector<Mode> ModesGiven(const CLI::App& app) {
  std::vector<Mode> modes;
  for (const CLI::Option* given : app.parse_order()) {
    if (given->check_lname("list")) modes.push_back(Mode::List);
    if (given->check_lname("wait")) modes.push_back(Mode::Wait);
    if (given->check_lname("all")) modes.push_back(Mode::All);
    if (given->check_lname("station")) modes.push_back(Mode::Station);
    if (given->check_lname("check")) modes.push_back(Mode::Check);
  }
  return modes;
}

const char* ModeOption(Mode mode) {
  switch (mode) {
    case Mode::List: return "--list";
    case Mode::Wait: return "--wait";
    case Mode::All: return "--all";
    case Mode::Station: return "--station";
    case Mode::Check: return "--check";
    default: return "";
  }
}

// For a bare word that names no file: what it may have been meant as.
std::string HintFor(const CLI::App& app, const std::string& word) {
  for (const CLI::Option* option : app.get_options()) {
    if (option->check_lname(word)) return "Did you mean --" + word + "?";
  }
  // The window's COM numbers are the device nodes' numbers here.
  if (word.starts_with("COM") && word.size() > 3 && std::ranges::all_of(word.substr(3), ::isdigit)) {
    return "COM" + word.substr(3) + " is /dev/ttyACM" + word.substr(3) + " here: --port /dev/ttyACM" + word.substr(3);
  }
  if (word.starts_with("tty") || word.starts_with("/dev/")) return "To name the transmitter's port: --port " + word;
  return "A bare argument names the image file to flash.";
}

// What is wrong with parsed arguments, in the order a user would fix it;
// empty when nothing is.
std::string CheckArguments(const CLI::App& app, const CliOptions& options, const std::vector<Mode>& modes) {
  if (const std::vector<std::string> extra = app.remaining(); !extra.empty()) {
    const std::string& word = extra.front();
    return word.starts_with("-") ? "unknown option '" + word + "'" : "unexpected argument '" + word + "'";
  }
  const CLI::Option& bare = *app.get_option("file");
  const CLI::Option& image = *app.get_option("--image");
  if (bare.count() > 0 && image.count() > 0) return "the image is named twice: as FILE and with --image";
  if (bare.count() > 0) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(options.image, error)) {
      return "'" + options.image + "' is not a file. " + HintFor(app, options.image);
    }
  }
  for (const CLI::Option* option : app.get_options()) {
    if (option->count() == 0) continue;
    const CLI::results_t& given = option->results();
    if (option->get_expected_max() > 0) {
      if (std::ranges::any_of(given, &std::string::empty)) return option->get_name() + " needs a value";
    } else if (std::ranges::any_of(given, [](const std::string& value) { return value != kFlagGiven; })) {
      // "--quiet=no" would otherwise count as --quiet.
      return option->get_name() + " takes no value";
    }
  }
  if (options.new_only && std::ranges::find(modes, Mode::Station) == modes.end()) {
    return "--new-only is for --station";
  }
  if (modes.empty()) return "";
  const Mode mode = modes.front();
  for (const Mode other : modes) {
    if (other != mode) return std::string(ModeOption(mode)) + " and " + ModeOption(other) + " cannot be combined";
  }
  if (!options.port.empty()) return std::string("--port and ") + ModeOption(mode) + " cannot be combined";
  const std::string image_option = bare.count() > 0 ? "FILE" : "--image";
  if (mode == Mode::List && !options.image.empty()) {
    return "--list flashes nothing: " + image_option + " has no use with it";
  }
  if (mode == Mode::Check && !options.image.empty()) {
    return "--check names the file: " + image_option + " has no use with it";
  }
  if ((mode == Mode::List || mode == Mode::Check) && !options.trace.empty()) {
    return std::string(ModeOption(mode)) + " sends nothing to a transmitter: --trace has no use with it";
  }
  return "";
}

}  // namespace

CliOptions ParseCliArguments(const std::vector<std::string>& args) {
  CliOptions options;
  const std::unique_ptr<CLI::App> app = DefineOptions(options);
  // CLI11 takes the words last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app->parse(reversed);
  } catch (const CLI::ParseError& error) {
    options.error = error.what();
    return options;
  }
  const std::vector<Mode> modes = ModesGiven(*app);
  options.quiet = app->count("--quiet") > 0;
  options.json = app->count("--json") > 0;
  options.new_only = app->count("--new-only") > 0;
  options.verbose = static_cast<int>(app->count("--verbose"));
  for (const CLI::Option* option : app->get_options()) {
    if (option->get_expected_max() > 0 && option->count() > 1) {
      options.warnings.push_back(option->get_name() + " is given " + std::to_string(option->count()) +
                                 " times: the last one counts (" + option->results().back() + ")");
    }
  }
  options.error = CheckArguments(*app, options, modes);
  if (app->count("--help") > 0) {
    options.mode = Mode::Help;
  } else if (app->count("--version") > 0) {
    options.mode = Mode::Version;
  } else if (!modes.empty()) {
    options.mode = modes.front();
  }
  return options;
}

std::string HelpText() {
  CliOptions options;
  return DefineOptions(options)->help();
}

}  // namespace osdflash::cli
