#include "port/PortHolders.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace osdflash {
namespace fs = std::filesystem;

std::vector<PortHolder> PortHolders(const std::string& path, const std::string& proc_root) {
  std::vector<PortHolder> holders;
  std::error_code error;
  const fs::path device = fs::canonical(path, error);
  if (error) return holders;
  const std::string self = std::to_string(getpid());
  for (fs::directory_iterator process(proc_root, error), end; !error && process != end; process.increment(error)) {
    const std::string pid = process->path().filename().string();
    if (pid.empty() || pid == self || !std::ranges::all_of(pid, [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::error_code unreadable;  // another user's process, or one that has just ended
    for (fs::directory_iterator fd(process->path() / "fd", unreadable), fds_end; !unreadable && fd != fds_end;
         fd.increment(unreadable)) {
      std::error_code gone;
      if (fs::read_symlink(fd->path(), gone) != device) continue;
      std::string name;
      std::getline(std::ifstream(process->path() / "comm"), name);
      holders.push_back({std::stoi(pid), name});
      break;
    }
  }
  return holders;
}

}  // namespace osdflash
