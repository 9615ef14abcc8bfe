/*
 * Counts a run's results in the order given: each is either finished, interrupted, or counted
 * under its shown status text.
 */
#include "cli/UpdateTally.h"

namespace osdflash::cli {

std::string FailureName(const FlashResult& result) {
  return result.status_text.empty() ? "(nothing shown)" : result.status_text;
}

UpdateTally TallyOf(const std::vector<FlashResult>& results) {
  UpdateTally tally;
  for (const FlashResult& result : results) {
    ++tally.updates;
    if (result.status == ExitStatus::Finished) {
      ++tally.finished;
      continue;
    }
    // Only the first unfinished result sets the status: results Finished, A, B give A.
    if (tally.status == ExitStatus::Finished) tally.status = result.status;
    if (IsStopped(result.status)) {
      ++tally.interrupted;
    } else {
      ++tally.failed[FailureName(result)];
    }
  }
  return tally;
}

}  // namespace osdflash::cli
