#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace osdflash {

// Which processes have which character devices open, as /proc shows them
// (every process's open files for root, only this user's otherwise). A
// reading costs about three system calls per process and one per open file,
// so updates side by side share them: a caller gets the first reading that
// began after it asked, the same or fresher than a reading of its own, and
// all that ask while one runs share the next.
class OpenDevices {
 public:
  explicit OpenDevices(std::string proc_root = "/proc") : proc_root_(std::move(proc_root)) {}

  // The processes other than this one that have device open.
  std::vector<int> Openers(dev_t device);

 private:
  using Reading = std::map<dev_t, std::vector<int>>;  // device → pids, ascending
  Reading Read() const;

  const std::string proc_root_;
  std::mutex mutex_;
  std::condition_variable reading_done_;
  uint64_t started_ = 0;
  uint64_t finished_ = 0;  // the reading latest_ holds
  bool running_ = false;
  Reading latest_;
};

}  // namespace osdflash
