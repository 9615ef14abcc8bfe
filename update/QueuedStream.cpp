/*
 * Collects text written through the stream and passes it to the OutputQueue under its sink: whole
 * lines once a newline arrives, the rest at a flush, at destruction or before a latest piece. A
 * mutex guards the pending line, and the free functions find a QueuedStream behind any ostream by
 * dynamic_cast.
 */
#include "update/QueuedStream.h"

namespace osdflash {

QueuedStream::QueuedStream(OutputQueue& queue, size_t sink)
    : std::ostream(static_cast<std::streambuf*>(this)), queue_(queue), sink_(sink) {}

QueuedStream::~QueuedStream() {
  const std::lock_guard lock(mutex_);
  HandOver(true);
}

void QueuedStream::PutLatest(OutputQueue::Key key, std::string text) {
  const std::lock_guard lock(mutex_);
  HandOver(true);
  queue_.PutLatest(sink_, key, std::move(text));
}

QueuedStream::Traits::int_type QueuedStream::overflow(Traits::int_type c) {
  if (Traits::eq_int_type(c, Traits::eof())) return Traits::not_eof(c);
  const char ch = Traits::to_char_type(c);
  xsputn(&ch, 1);
  return c;
}

std::streamsize QueuedStream::xsputn(const char* s, std::streamsize n) {
  const std::lock_guard lock(mutex_);
  line_.append(s, static_cast<size_t>(n));
  HandOver(false);
  return n;
}

int QueuedStream::sync() {
  const std::lock_guard lock(mutex_);
  HandOver(true);
  return 0;
}

void QueuedStream::HandOver(bool everything) {
  // For "ab\ncd", rfind finds 2 and end is 3: "ab\n" goes and "cd" waits.
  const size_t end = everything ? line_.size() : line_.rfind('\n') + 1;  // npos + 1 == 0
  if (end == 0) return;
  queue_.Put(sink_, line_.substr(0, end));
  line_.erase(0, end);
}

void WriteLatest(std::ostream& out, OutputQueue::Key key, std::string_view text) {
  if (auto* queued = dynamic_cast<QueuedStream*>(&out)) {
    queued->PutLatest(key, std::string(text));
    return;
  }
  out << text << std::flush;
}

uint64_t DroppedPieces(const std::ostream& out) {
  const auto* queued = dynamic_cast<const QueuedStream*>(&out);
  return queued ? queued->Dropped() : 0;
}

uint64_t DroppedPieces(const std::ostream& out, OutputQueue::Key key) {
  const auto* queued = dynamic_cast<const QueuedStream*>(&out);
  return queued ? queued->Dropped(key) : 0;
}

}  // namespace osdflash
