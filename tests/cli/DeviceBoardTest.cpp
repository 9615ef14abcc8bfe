// The board of several updates on a terminal: a bar that moves faster than a
// terminal can show is not redrawn at every step, and nothing it shows is
// lost for it.

#include "cli/DeviceBoard.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace osdflash::testing {
namespace {

size_t Redraws(const std::string& text) {
  size_t count = 0;
  for (size_t at = text.find("\x1b[2K"); at != std::string::npos; at = text.find("\x1b[2K", at + 1)) ++count;
  return count;
}

TEST(DeviceBoard, AMovingBarIsRedrawnNoFasterThanATerminalShowsAndEndsOnItsLastFigure) {
  std::ostringstream out;
  cli::DeviceBoard board(out, true, 80, {"/dev/ttyACM0"});
  HeadlessWindow window;
  window.SetVisible(Indicator::ProgrammingImage, true);
  window.SetVisible(Indicator::ImgProgressBar, true);
  for (int percent = 0; percent <= 100; ++percent) {
    window.SetProgressPosition(percent);
    board.Update(0, window);
  }
  // 101 steps in a tight loop: a board drawn at every one would show 101 lines.
  EXPECT_LE(Redraws(out.str()), 50u);
  board.Flush();
  const std::string text = out.str();
  EXPECT_NE(text.rfind("100%"), std::string::npos);
  EXPECT_GT(text.rfind("100%"), text.rfind("\x1b[2K")) << "the last redraw shows the last figure";

  // A new status is drawn at once, whatever the interval.
  const size_t before = Redraws(out.str());
  window.SetVisible(Indicator::ProgrammingImage, false);
  window.SetVisible(Indicator::FinishedImage, true);
  board.Update(0, window);
  EXPECT_EQ(Redraws(out.str()), before + 1);
  EXPECT_NE(out.str().rfind("Finished"), std::string::npos);
}

}  // namespace
}  // namespace osdflash::testing
