#pragma once

#include <map>
#include <string>
#include <vector>

#include "headless/ExitStatus.h"
#include "headless/FlashRun.h"

namespace osdflash::cli {

// How the updates of a run (--all, --station) ended, counted by final status.
struct UpdateTally {
  int updates = 0;
  int finished = 0;
  int interrupted = 0;
  std::map<std::string, int> failed;  // by the status shown at the end
  // Finished only when every update finished; otherwise the status of the
  // first one, in the order given, that did not.
  ExitStatus status = ExitStatus::Finished;
};

UpdateTally TallyOf(const std::vector<FlashResult>& results);

// The status a failed update is counted under: the text shown at the end.
std::string FailureName(const FlashResult& result);

}  // namespace osdflash::cli
