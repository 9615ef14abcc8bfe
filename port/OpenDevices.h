#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace osdflash {

// Which processes have which device nodes open, as /proc shows them (every
// process's open files for root, only this user's otherwise), by the link
// text of each open file (/proc/<pid>/fd/<n>): a node is named as the kernel
// names it there, "/dev/ttyACM0". What a link leads to is never looked at: a
// stat of another program's file on a hung network or FUSE mount would block
// the look, and no signal ends that. A reading costs three system calls per
// process and one per open file, so updates side by side share them: a
// caller gets the first reading that began after it asked, the same or
// fresher than a reading of its own, and all that ask while one runs share
// the next.
class OpenDevices {
 public:
  explicit OpenDevices(std::string proc_root = "/proc") : proc_root_(std::move(proc_root)) {}

  // The processes other than this one with a file open whose link reads
  // node exactly (a path below /dev).
  std::vector<int> Openers(const std::string& node);

 private:
  using Reading = std::map<std::string, std::vector<int>>;  // link below /dev → pids, ascending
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
