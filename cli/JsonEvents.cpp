/*
 * Turns one update's headless window into JSON lines, and builds the result and summary events
 * that close an update and a run. JsonObserver is called with the window at each pump. It keeps
 * the last status text, lamp and percent it wrote, and writes a line only when one of them
 * changes. Progress goes through WriteLatest under a run-wide update number, so while the output
 * is held only the newest percent of each update survives. ResultEvent and SummaryEvent report how
 * many lines gave way.
 */
#include "cli/JsonEvents.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "headless/TransmitterScan.h"

namespace osdflash::cli {
namespace {

Json TextOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

Json TransmitterEvent(const char* event, const TransmitterId& id) {
  Json object = EventObject(event);
  object["port"] = TextOrNull(id.port);
  object["usb_path"] = TextOrNull(id.usb_path);
  object["serial"] = TextOrNull(id.serial);
  return object;
}

// The status picture's text, as the result names it at the end.
std::string StatusTextOf(const HeadlessWindow& window) {
  const int shown = window.ShownStatus();
  // A negative value means no status picture is shown; the empty text then keeps Pumped from
  // writing a status line.
  return shown >= 0 ? StatusText(static_cast<Indicator>(shown)) : "";
}

std::string LampOf(const HeadlessWindow& window) {
  // Red is checked first, so with both lamps visible the answer is red.
  if (window.IsVisible(Indicator::RedLedImage)) return "red";
  if (window.IsVisible(Indicator::GreenLedImage)) return "green";
  return "";
}

}  // namespace

namespace {
// Tells the updates of a run apart, for progress that may be merged.
std::atomic<uint64_t> next_update{0};
}  // namespace

JsonObserver::JsonObserver(JsonLines& out, const CliEnvironment& environment, TransmitterId id)
    : out_(out), environment_(environment), id_(std::move(id)), update_(next_update++) {}

void JsonObserver::Answered(int32_t, const std::string& path) {
  // Only a cleared port is filled in; a port known from the start keeps the id it was built with.
  if (id_.port.empty()) id_ = IdentifyPort(environment_, path);
}

void JsonObserver::Pumped(const HeadlessWindow& window) {
  const std::string status = StatusTextOf(window);
  const std::string lamp = LampOf(window);
  // An empty status is never written. A lamp change under the same text still writes a line.
  if (!status.empty() && (status != status_ || lamp != lamp_)) {
    status_ = status;
    lamp_ = lamp;
    Json event = TransmitterEvent("status", id_);
    event["status"] = status;
    event["lamp"] = TextOrNull(lamp);
    // The watchdog's picture while the transfer goes on is no ending.
    if (window.IsVisible(Indicator::ProgramFailImage)) event["goes_on"] = waiting_;
    out_.Write(event);
  }
  if (!window.IsVisible(Indicator::ImgProgressBar)) return;
  // A device asking in pieces smaller than a block drives the bar past 100.
  const int percent = std::clamp(window.ProgressPosition(), 0, 100);
  if (percent == percent_) return;
  percent_ = percent;
  Json event = TransmitterEvent("progress", id_);
  event["percent"] = percent;
  out_.WriteLatest(event, update_);
}

Json ResultEvent(const TransmitterId& id, const std::string& image_file, const FlashResult& result,
                 uint64_t progress_dropped) {
  Json event = TransmitterEvent("result", id);
  event["status"] = TextOrNull(result.status_text);
  event["exit_code"] = Code(result.status);
  Json image;
  image["path"] = AbsolutePath(image_file);
  image["data_bytes"] = result.image ? Json(result.image->data_bytes) : Json(nullptr);
  image["sha256"] = result.image ? Json(result.image->sha256) : Json(nullptr);
  event["image"] = image;
  event["blocks_sent"] = result.blocks_sent;
  event["blocks_acked"] = result.blocks_acked;
  event["block_total"] = result.block_total;
  // Seconds are rounded to milliseconds: 12.34567 becomes 12.346.
  event["duration_s"] = std::round(result.duration.count() * 1000) / 1000;
  event["advice"] = TextOrNull(result.advice);
  event["progress_dropped"] = progress_dropped;
  return event;
}

Json SummaryEvent(const UpdateTally& tally, ExitStatus exit, uint64_t progress_dropped) {
  Json event = EventObject("summary");
  event["updates"] = tally.updates;
  event["finished"] = tally.finished;
  // failed is an object even with no failures, so readers always find it.
  event["failed"] = Json::object();
  for (const auto& [status, count] : tally.failed) event["failed"][status] = count;
  event["interrupted"] = tally.interrupted;
  event["exit_code"] = Code(exit);
  event["progress_dropped"] = progress_dropped;
  return event;
}

}  // namespace osdflash::cli
