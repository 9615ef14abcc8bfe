// osdflash-cli in-process, its standard output and error wired as the
// program wires them but through a queue of a few hundred bytes, whose
// outputs take nothing until the update has ended (a reader that pauses, a
// terminal held with Ctrl-S). The update is not held up; the progress lines
// that gave way are counted, in words for people and in the JSON for
// programs, and every other line comes out.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "cli/CliEnvironment.h"
#include "tests/cli/SchemaCheck.h"
#include "tests/support/HeldOutput.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TimeLimit.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/emulator/PacedClock.h"
#include "tools/imagefile/ImageFileWriter.h"
#include "update/OutputQueue.h"
#include "update/QueuedStream.h"

namespace osdflash::testing {
namespace {

using namespace std::chrono_literals;

constexpr size_t kImageBytes = 20000;  // 10 blocks: the bar shows 0 %, 10 %, ... 100 %
constexpr int64_t kPercentsShown = 11;
// What waits before progress gives way: a few lines.
constexpr size_t kWaitingBytes = 512;

struct Row {
  const char* label;
  std::vector<std::string> args;  // besides --port and the image
  bool json;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.label; }

// "7 progress lines were dropped ...": the number said, -1 when none is.
int64_t SaidDropped(const std::string& text) {
  std::smatch said;
  static const std::regex kWords(
      "\n([0-9]+) progress lines? (were|was) dropped while the output was held: newer ones took their place\\.\n");
  return std::regex_search(text, said, kWords) ? std::stoll(said[1]) : -1;
}

int64_t CountOf(const std::string& text, const std::string& needle) {
  int64_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

class CliHeldOutput : public ::testing::TestWithParam<Row> {};

TEST_P(CliHeldOutput, ProgressThatGaveWayIsCounted) {
  const Row& row = GetParam();
  const TimeLimit limit(60s, "an update whose output is held");
  const std::vector<uint8_t> image = SampleFirmware(kImageBytes);
  emulator::EmulatorOptions options;
  options.expected_image = image;
  emulator::DeviceEmulator device(options);
  const TempFolder folder;
  const std::string image_file = (folder.Path() / "fw.bin").string();
  ASSERT_TRUE(WriteImageFile(image_file, image));

  const auto out = std::make_shared<HeldOutput>();
  const auto err = std::make_shared<HeldOutput>();
  int status = -1;
  {
    OutputQueue console({out->Sink(), err->Sink()}, kWaitingBytes);
    QueuedStream out_stream(console, 0);
    QueuedStream err_stream(console, 1);
    cli::CliEnvironment environment(out_stream, err_stream);
    cli::UseMachineDefaults(environment);
    environment.clock = emulator::PacedClock::For({&device});
    environment.pause = [](int) {};
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--port", device.SlavePath(), image_file});
    status = cli::RunCli(args, environment);
    // Nothing was written while the update ran: the outputs move from now on.
    out->Open();
    err->Open();
  }
  EXPECT_EQ(status, 0) << out->Text() << err->Text();
  EXPECT_TRUE(device.Stop().Succeeded());

  const std::string human = row.json ? err->Text() : out->Text();
  const int64_t bars = CountOf(human, "%\n");
  const int64_t said = SaidDropped(human);
  EXPECT_GT(said, 0) << human;
  EXPECT_EQ(bars + said, kPercentsShown) << human;
  EXPECT_NE(human.find("[########################################] 100%\nFinished  (green lamp)\n"), std::string::npos)
      << human;
  if (!row.json) return;
  const std::string lines = out->Text();
  EXPECT_EQ(SchemaComplaints(lines), "") << lines;
  const nlohmann::json result = nlohmann::json::parse(lines.substr(lines.rfind("{\"time\"")));
  ASSERT_EQ(result.at("event"), "result") << lines;
  const int64_t progress = CountOf(lines, "\"event\":\"progress\"");
  EXPECT_GT(result.at("progress_dropped").get<int64_t>(), 0) << lines;
  EXPECT_EQ(progress + result.at("progress_dropped").get<int64_t>(), kPercentsShown) << lines;
  EXPECT_NE(lines.find("\"percent\":100}\n"), std::string::npos) << lines;
}

INSTANTIATE_TEST_SUITE_P(Table, CliHeldOutput,
                         ::testing::Values(Row{"PlainLines", {}, false}, Row{"JsonLines", {"--json"}, true}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace osdflash::testing
