#pragma once

#include <cstdint>
#include <string>

#include "cli/CliEnvironment.h"
#include "cli/JsonLines.h"
#include "cli/UpdateTally.h"
#include "headless/FlashRun.h"
#include "headless/TransmitterScan.h"

namespace osdflash::cli {

// --json's events of one update as it runs: "status" at every change of the
// window's status text or lamp, "progress" at every new percent (a newer
// one may take the place of one still waiting for a held output).
class JsonObserver : public FlashObserver {
 public:
  JsonObserver(JsonLines& out, const CliEnvironment& environment, TransmitterId id);

  void Pumped(const HeadlessWindow& window) override;
  void Note(const std::string&) override {}
  void Answered(int32_t port, const std::string& path) override;
  void Waiting(bool waiting) override { waiting_ = waiting; }

  const TransmitterId& Id() const { return id_; }
  // Its progress lines that gave way while the output was held.
  uint64_t ProgressDropped() const { return out_.Dropped(update_); }

 private:
  JsonLines& out_;
  const CliEnvironment& environment_;
  TransmitterId id_;
  const uint64_t update_;  // its number in the run
  std::string status_;
  std::string lamp_;
  int percent_ = -1;
  bool waiting_ = false;
};

// The "result" that closes an update, with the number of its progress lines
// that gave way while the output was held.
Json ResultEvent(const TransmitterId& id, const std::string& image_file, const FlashResult& result,
                 uint64_t progress_dropped);

// The "summary" that closes --all and --station, with the exit status of the
// run and the number of progress lines that gave way in it.
Json SummaryEvent(const UpdateTally& tally, ExitStatus exit, uint64_t progress_dropped);

}  // namespace osdflash::cli
