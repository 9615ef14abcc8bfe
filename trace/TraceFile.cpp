#include "trace/TraceFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "port/SystemErrorText.h"
#include "port/UniqueFd.h"

namespace osdflash {
namespace {

// Wire lines that may wait before they are dropped: the trace of a hundred
// whole updates.
constexpr size_t kWaitingBytes = 4 << 20;

std::string LostNote(uint64_t lost) {
  return "# " + std::to_string(lost) + " wire lines lost here: the trace file did not take them in time.\n";
}

}  // namespace

TraceFile::TraceFile(OutputQueue::Sink sink) : queue_({std::move(sink)}, kWaitingBytes, LostNote) {}

std::string TraceFile::UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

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
  // The sink owns the descriptor: the writing thread may outlive the file.
  const auto owned = std::make_shared<UniqueFd>(std::move(fd));
  const OutputQueue::Sink write = OutputQueue::FdSink(owned->Get());
  std::unique_ptr<TraceFile> file(new TraceFile([owned, write](std::string_view text) { return write(text); }));
  file->WriteLine("# " + std::string(program) + " wire trace, started " + UtcNow() +
                  ". Columns: microseconds since then, port, direction (> to the transmitter, < from it, . an event),"
                  " what.");
  return file;
}

int64_t TraceFile::Micros() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count();
}

void TraceFile::WriteLine(std::string_view text) {
  // The kit's callers may still look at errno after a traced call.
  const int saved_errno = errno;
  queue_.Put(0, std::string(text) + '\n');
  errno = saved_errno;
}

bool TraceFile::Flush() { return queue_.Drain(OutputQueue::kDrainPatience); }

void TraceFile::WriteWireLine(std::string_view text) {
  const int saved_errno = errno;
  queue_.PutDroppable(0, std::string(text) + '\n');
  errno = saved_errno;
}

}  // namespace osdflash
