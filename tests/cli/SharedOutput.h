#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace osdflash::testing {

// An output stream whose text another thread may read, and wait for, while
// it is written.
class SharedOutput : private std::streambuf, public std::ostream {
 public:
  SharedOutput() : std::ostream(static_cast<std::streambuf*>(this)) {}

  std::string Text() const {
    const std::lock_guard lock(mutex_);
    return text_;
  }
  void Clear() {
    const std::lock_guard lock(mutex_);
    text_.clear();
  }
  // True once text holds needle; false when timeout passes first.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout) { return WaitFor(needle, 1, timeout); }
  // True once text holds needle count times.
  bool WaitFor(const std::string& needle, size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return Count(needle) >= count; });
  }

 private:
  using Traits = std::char_traits<char>;

  Traits::int_type overflow(Traits::int_type c) override {
    if (Traits::eq_int_type(c, Traits::eof())) return Traits::not_eof(c);
    const char ch = Traits::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      const std::lock_guard lock(mutex_);
      text_.append(s, static_cast<size_t>(n));
    }
    changed_.notify_all();
    return n;
  }

  // With mutex_ held.
  size_t Count(const std::string& needle) const {
    size_t count = 0;
    for (size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + needle.size())) ++count;
    return count;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

}  // namespace osdflash::testing
