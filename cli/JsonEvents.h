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

// The "result" that closes an update.
Json ResultEvent(const TransmitterId& id, const std::string& image_file, const FlashResult& result);

// The "summary" that closes --all and --station, with the exit status of the run.
Json SummaryEvent(const UpdateTally& tally, ExitStatus exit);

}  // namespace osdflash::cli
