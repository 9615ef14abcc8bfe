#include "update/TraceFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "port/SystemErrorText.h"

namespace osdflash {
namespace {

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

std::unique_ptr<TraceFile> TraceFile::Create(const std::string& path, std::string_view program, std::string& error) {
  // Not blocking while it opens: a FIFO without a reader is refused rather
  // than hold the program before its first step.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
  int failure = fd.Valid() ? 0 : errno;
  if (failure == 0) {
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) failure = errno;
  }
  if (failure != 0) {
    error = SystemErrorText(failure);
    return nullptr;
  }
  std::unique_ptr<TraceFile> file(new TraceFile(std::move(fd)));
  file->WriteLine("# " + std::string(program) + " wire trace, started " + UtcNow() +
                  ". Columns: microseconds since then, port, direction (> to the transmitter, < from it, . an event),"
                  " what.");
  return file;
}

int64_t TraceFile::Micros() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count();
}

void TraceFile::WriteLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  const std::lock_guard lock(mutex_);
  // The kit's callers may still look at errno after a traced call.
  const int saved_errno = errno;
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd_.Get(), line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A full disk loses trace lines, never the update.
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  errno = saved_errno;
}

}  // namespace osdflash
