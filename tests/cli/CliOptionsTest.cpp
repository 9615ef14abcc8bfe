/*
 * Checks ParseCliArguments against tables of command lines. Each row fixes the mode, image, port,
 * check file and flags the parser must derive, or the exact error it must report. Further tables
 * cover bare file arguments and the hints for words that name no file, warnings for repeated value
 * options, and counting of -v. The last tests run the whole CLI through CliRig: the exit status
 * and hint line for a bad combination, that --help lists every exit status and option, and the
 * --version line.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli/CliOptions.h"
#include "headless/ExitStatus.h"
#include "tests/cli/CliRig.h"
#include "tests/support/TempFolder.h"

namespace osdflash::cli {
namespace {

using Mode = CliOptions::Mode;

// The trailing fields have defaults, so most rows leave out check, json and new_only. An empty
// error means the parse must succeed.
struct Case {
  const char* label;
  std::vector<std::string> args;
  Mode mode;
  std::string image;
  std::string port;
  bool quiet;
  std::string error;
  std::string check = "";
  bool json = false;
  bool new_only = false;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

// Several rows pin down precedence. --help wins over --all, but not over an unknown option. -qh
// applies both short flags. A word starting with a dash is never taken as --image's value. An
// empty last --image is an error even after a valid one. In error rows, mode is left as Flash and
// the other fields are not compared.
const Case kCases[] = {
    {"Nothing", {}, Mode::Flash, "", "", false, ""},
    {"ImageAndPort",
     {"--image", "fw.bin", "--port=/dev/ttyACM2", "-q"},
     Mode::Flash,
     "fw.bin",
     "/dev/ttyACM2",
     true,
     ""},
    {"ImageWithEquals", {"--image=a b.bin"}, Mode::Flash, "a b.bin", "", false, ""},
    {"List", {"--list"}, Mode::List, "", "", false, ""},
    {"WaitWithImage", {"--wait", "--image", "x.bin"}, Mode::Wait, "x.bin", "", false, ""},
    {"AllQuiet", {"--all", "--quiet"}, Mode::All, "", "", true, ""},
    {"HelpWins", {"--all", "--help"}, Mode::Help, "", "", false, ""},
    {"Version", {"-V"}, Mode::Version, "", "", false, ""},
    {"ShortFlagsTogether", {"-qh"}, Mode::Help, "", "", true, ""},
    {"LastPortWins", {"--port", "ttyACM0", "--port", "ttyACM1"}, Mode::Flash, "", "ttyACM1", false, ""},
    {"ImageWithoutValue", {"--image"}, Mode::Flash, "", "", false, "--image needs a value"},
    {"ImageBeforeAnOption", {"--image", "--list"}, Mode::Flash, "", "", false, "--image needs a value"},
    {"LastImageEmpty", {"--image", "a.bin", "--image="}, Mode::Flash, "", "", false, "--image needs a value"},
    {"EmptyPort", {"--port="}, Mode::Flash, "", "", false, "--port needs a value"},
    {"Unknown", {"--baud", "9600"}, Mode::Flash, "", "", false, "unknown option '--baud'"},
    {"UnknownShort", {"-qx"}, Mode::Flash, "", "", false, "unknown option '-x'"},
    {"FlagWithValue", {"--quiet=no"}, Mode::Flash, "", "", false, "--quiet takes no value"},
    {"ModeWithValue", {"--list=foo"}, Mode::Flash, "", "", false, "--list takes no value"},
    {"HelpDoesNotHideAWrongOption", {"--help", "--baud"}, Mode::Flash, "", "", false, "unknown option '--baud'"},
    {"Stray",
     {"fw.bin"},
     Mode::Flash,
     "fw.bin",
     "",
     false,
     "'fw.bin' is not a file. A bare argument names the image file to flash."},
    {"WaitAndAll", {"--wait", "--all"}, Mode::Flash, "", "", false, "--wait and --all cannot be combined"},
    {"PortAndList",
     {"--list", "--port", "/dev/ttyACM0"},
     Mode::Flash,
     "",
     "/dev/ttyACM0",
     false,
     "--port and --list cannot be combined"},
    {"ListAndImage",
     {"--list", "--image", "x"},
     Mode::Flash,
     "x",
     "",
     false,
     "--list flashes nothing: --image has no use with it"},
    {"Station", {"--station"}, Mode::Station, "", "", false, ""},
    {"StationNewOnlyJson",
     {"--station", "--new-only", "--json", "--image", "x.bin"},
     Mode::Station,
     "x.bin",
     "",
     false,
     "",
     "",
     true,
     true},
    {"JsonWithPort", {"--json", "--port", "ttyACM0", "-q"}, Mode::Flash, "", "ttyACM0", true, "", "", true},
    {"AllJson", {"--all", "--json"}, Mode::All, "", "", false, "", "", true},
    {"Check", {"--check", "fw.bin", "--json"}, Mode::Check, "", "", false, "", "fw.bin", true},
    {"NewOnlyWithoutStation", {"--all", "--new-only"}, Mode::Flash, "", "", false, "--new-only is for --station"},
    {"StationAndAll", {"--station", "--all"}, Mode::Flash, "", "", false, "--station and --all cannot be combined"},
    {"PortAndStation",
     {"--station", "--port", "ttyACM0"},
     Mode::Flash,
     "",
     "ttyACM0",
     false,
     "--port and --station cannot be combined"},
    {"CheckWithoutValue", {"--check"}, Mode::Flash, "", "", false, "--check needs a value"},
    {"CheckAndImage",
     {"--check", "a.bin", "--image", "b.bin"},
     Mode::Flash,
     "b.bin",
     "",
     false,
     "--check names the file: --image has no use with it"},
    {"CheckAndWait",
     {"--check", "a.bin", "--wait"},
     Mode::Flash,
     "",
     "",
     false,
     "--check and --wait cannot be combined"},
    {"ListAndJson", {"--list", "--json"}, Mode::List, "", "", false, "", "", true},
    {"JsonWithValue", {"--json=yes"}, Mode::Flash, "", "", false, "--json takes no value"},
};

class CliArguments : public ::testing::TestWithParam<Case> {};

TEST_P(CliArguments, Parse) {
  const Case& c = GetParam();
  const CliOptions options = ParseCliArguments(c.args);
  EXPECT_EQ(options.error, c.error);
  // The other fields may be partly filled when parsing fails; the Stray row, for instance, lists
  // fw.bin as its image. So only the error is compared.
  if (!c.error.empty()) return;
  EXPECT_EQ(options.mode, c.mode);
  EXPECT_EQ(options.image, c.image);
  EXPECT_EQ(options.port, c.port);
  EXPECT_EQ(options.quiet, c.quiet);
  EXPECT_EQ(options.check, c.check);
  EXPECT_EQ(options.json, c.json);
  EXPECT_EQ(options.new_only, c.new_only);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, CliArguments, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The image named by a bare argument, as esptool and dfu-util name theirs; a
// word that names no file gets a hint at what it may have been meant as.
TEST(CliBareArgument, NamesTheImageOrGetsAHint) {
  // Real files in a temporary folder, so a bare argument can name an existing file; their one-byte
  // content does not matter.
  const testing::TempFolder folder;
  const std::string file = (folder.Path() / "fw.bin").string();
  const std::string other = (folder.Path() / "other.bin").string();
  std::ofstream(file) << "F";
  std::ofstream(other) << "F";
  struct Row {
    const char* label;
    std::vector<std::string> args;
    std::string error;
  };
  // A word that names no file gets a hint from what it looks like. An option name without dashes
  // suggests that option, a tty name suggests --port, COM7 maps to /dev/ttyACM7 by its number, and
  // anything else, a folder included, gets the generic message.
  const Row rows[] = {
      {"a file", {file, "--port", "ttyACM3"}, ""},
      {"a file after the options", {"--json", file}, ""},
      {"with --image as well", {file, "--image", other}, "the image is named twice: as FILE and with --image"},
      {"two files", {file, other}, "unexpected argument '" + other + "'"},
      {"with --list", {"--list", file}, "--list flashes nothing: FILE has no use with it"},
      {"with --check", {"--check", other, file}, "--check names the file: FILE has no use with it"},
      {"an option without its dashes", {"list"}, "'list' is not a file. Did you mean --list?"},
      {"a port", {"ttyACM0"}, "'ttyACM0' is not a file. To name the transmitter's port: --port ttyACM0"},
      {"a window's port", {"COM7"}, "'COM7' is not a file. COM7 is /dev/ttyACM7 here: --port /dev/ttyACM7"},
      {"a missing file",
       {"nowhere.bin"},
       "'nowhere.bin' is not a file. A bare argument names the image file to flash."},
      {"a folder",
       {folder.Path().string()},
       "'" + folder.Path().string() + "' is not a file. A bare argument names the image file to flash."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const CliOptions options = ParseCliArguments(row.args);
    EXPECT_EQ(options.error, row.error);
    // Both rows that succeed name fw.bin, whether it comes before the options or after them.
    if (row.error.empty()) {
      EXPECT_EQ(options.image, file);
    }
  }
}

// A value option given twice takes the last, and says so; -v counts.
TEST(CliRepeatedOptions, WarnOfValuesAndCountVerbosity) {
  struct Row {
    const char* label;
    std::vector<std::string> args;
    std::vector<std::string> warnings;
    int verbose;
  };
  // A warning gives the count of occurrences and the value that counts. Warnings come in the order
  // their options first appear: --port before --trace.
  const Row rows[] = {
      {"once each", {"--image", "a.bin", "--port", "ttyACM1", "-v"}, {}, 1},
      {"--image twice",
       {"--image", "a.bin", "--image=b.bin"},
       {"--image is given 2 times: the last one counts (b.bin)"},
       0},
      {"--port and --trace",
       {"--port", "ttyACM1", "--trace", "t1", "--port", "ttyACM2", "--trace", "t2", "--trace", "t3"},
       {"--port is given 2 times: the last one counts (ttyACM2)", "--trace is given 3 times: the last one counts (t3)"},
       0},
      {"-vv", {"-vv"}, {}, 2},
      {"-v and --verbose", {"-v", "--verbose", "-q"}, {}, 2},
  };
  // Repeats only warn: every row must parse without an error.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const CliOptions options = ParseCliArguments(row.args);
    EXPECT_EQ(options.error, "");
    EXPECT_EQ(options.warnings, row.warnings);
    // -v and --verbose add to the same count, and -q does not reset it.
    EXPECT_EQ(options.verbose, row.verbose);
  }
}

// A usage error exits with 2. Standard error gets the parser's message prefixed with the program
// name, followed by a line pointing to --help.
TEST(CliUsage, WrongArgumentsExit2WithAHint) {
  testing::CliRig rig;
  const testing::CliRun run = rig.Run({"--all", "--wait"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "osdflash-cli: --all and --wait cannot be combined\nTry 'osdflash-cli --help' for more.\n");
}

TEST(CliUsage, HelpListsEveryExitStatus) {
  testing::CliRig rig;
  const testing::CliRun run = rig.Run({"--help"});
  EXPECT_EQ(run.status, 0);
  // Each exit status must appear on its own line: two spaces, the numeric code, a tab, then its
  // meaning.
  for (const ExitStatusRow& row : ExitStatusTable()) {
    EXPECT_NE(run.out.find("  " + std::to_string(Code(row.status)) + "\t" + row.meaning + "\n"), std::string::npos)
        << row.meaning;
  }
  // Each option only has to appear somewhere in the help text; the order and descriptions are not
  // checked.
  for (const char* option : {"FILE ", "--image FILE", "--port PORT", "--list", "--wait", "--all", "--station",
                             "--new-only", "--check FILE", "--json", "--quiet", "-v, --verbose", "--version"}) {
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  }
}

TEST(CliUsage, VersionIsTheProjectVersion) {
  testing::CliRig rig;
  const testing::CliRun run = rig.Run({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "osdflash-cli 1.3\n");
}

}  // namespace
}  // namespace osdflash::cli
