/*
 * Turns what the headless window shows into console text at each pump. Update builds one line from
 * the visible status pictures and their lamps, and prints it only when it differs from the last
 * one printed. With each new status it also prints each explanation once. The progress bar goes
 * through WriteLatest, drawn in place with a carriage return on a terminal and as one line per
 * position otherwise. bar_drawn_ marks an unfinished in-place line, which Finish ends with a
 * newline before the next status.
 */
#include "headless/ConsoleReporter.h"

#include <algorithm>

#include "update/QueuedStream.h"

namespace osdflash {

std::string ProgressBarText(int position, int width) {
  // Clamping keeps filled between 0 and width, so width - filled never goes negative; e.g.
  // position 50, width 40 gives 20 '#' and 20 '.'. The percent shown is the unclamped position.
  const int filled = std::clamp(position, 0, 100) * width / 100;
  return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] " + std::to_string(position) + "%";
}

ConsoleReporter::ConsoleReporter(const HeadlessWindow& window, std::ostream& out, bool terminal)
    : window_(window), out_(out), terminal_(terminal) {}

namespace {

// The window's short texts that a pilot may not read at once, said in full
// where they first appear.
const char* Explanation(Indicator picture) {
  switch (picture) {
    case Indicator::CommuFailImage:
      return "(\"Commu. Fail\": communication failed: the transmitter did not acknowledge the image size.)";
    case Indicator::COMOverImage:
      return "(\"COM No. Overflow\": the transmitter's serial port number is above 200, the highest probed: "
             "/dev/ttyACM201 and up.)";
    default: return nullptr;
  }
}

}  // namespace

std::string ConsoleReporter::StatusLine() const {
  std::string line;
  for (int i = 0; i < kStatusImageCount; ++i) {
    const auto picture = static_cast<Indicator>(i);
    if (!window_.IsVisible(picture)) continue;
    if (!line.empty()) line += ' ';
    line += StatusText(picture);
  }
  if (line.empty()) return line;
  // Returning empty hides the whole line, not only the watchdog's picture, so Update prints
  // nothing and leaves last_status_ as it was.
  if (watchdog_waiting_ && window_.IsVisible(Indicator::ProgramFailImage)) return {};
  if (window_.IsVisible(Indicator::RedLedImage)) line += "  (red lamp)";
  if (window_.IsVisible(Indicator::GreenLedImage)) line += "  (green lamp)";
  return line;
}

void ConsoleReporter::Update() {
  const std::string status = StatusLine();
  if (!status.empty() && status != last_status_) {
    // Ends a bar drawn in place first, so the status does not land on the bar's line.
    Finish();
    out_ << status << '\n';
    last_status_ = status;
    for (int i = 0; i < kStatusImageCount; ++i) {
      const auto picture = static_cast<Indicator>(i);
      const char* explanation = Explanation(picture);
      // explained_ is indexed by picture, so each explanation goes out at most once per reporter.
      if (!explanation || explained_[i] || !window_.IsVisible(picture)) continue;
      explained_[i] = true;
      out_ << explanation << '\n';
    }
  }
  const int progress = window_.ProgressPosition();
  // last_progress_ starts at -1, so the first visible position is drawn, even 0.
  if (window_.IsVisible(Indicator::ImgProgressBar) && progress != last_progress_) {
    last_progress_ = progress;
    // A newer bar may take the place of one still waiting for the output.
    if (terminal_) {
      // No newline here: the next '\r' overwrites this bar, and bar_drawn_ tells Finish to end the
      // line.
      WriteLatest(out_, {this}, '\r' + ProgressBarText(progress));
      bar_drawn_ = true;
    } else {
      WriteLatest(out_, {this}, ProgressBarText(progress) + '\n');
    }
  }
  out_.flush();
}

void ConsoleReporter::Finish() {
  if (!bar_drawn_) return;
  out_ << '\n';
  bar_drawn_ = false;
}

}  // namespace osdflash
