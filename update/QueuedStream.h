#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "update/OutputQueue.h"

namespace osdflash {

// An output stream whose text goes into an OutputQueue as kept text, a line
// at a time, and what is left of a line at a flush: whoever writes to it
// never waits for the output.
class QueuedStream : private std::streambuf, public std::ostream {
 public:
  QueuedStream(OutputQueue& queue, size_t sink);
  QueuedStream(const QueuedStream&) = delete;
  QueuedStream& operator=(const QueuedStream&) = delete;
  ~QueuedStream() override;

  // Text that a newer piece with the same key may replace while the output
  // is held (OutputQueue::PutLatest), after what was written before it.
  void PutLatest(OutputQueue::Key key, std::string text);

  // What OutputQueue::Dropped tells of this stream's output.
  uint64_t Dropped() const { return queue_.Dropped(sink_); }
  uint64_t Dropped(OutputQueue::Key key) const { return queue_.Dropped(sink_, key); }

 private:
  using Traits = std::char_traits<char>;
  Traits::int_type overflow(Traits::int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;
  // With mutex_ held: hands over the whole lines written, or everything.
  void HandOver(bool everything);

  OutputQueue& queue_;
  const size_t sink_;
  std::mutex mutex_;
  std::string line_;  // written, not yet handed over
};

// Writes text to out as a latest piece (see OutputQueue) when out is a
// QueuedStream, and as plain text with a flush otherwise.
void WriteLatest(std::ostream& out, OutputQueue::Key key, std::string_view text);

// The pieces written to out that gave way while its output was held (see
// OutputQueue::Dropped): all of them, or the latest pieces with key. 0 when
// out is no QueuedStream.
uint64_t DroppedPieces(const std::ostream& out);
uint64_t DroppedPieces(const std::ostream& out, OutputQueue::Key key);

}  // namespace osdflash
