#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "update/OutputQueue.h"

namespace osdflash::testing {

// An output that holds every write until it is opened, and keeps what it was
// given. Shared with the queue's thread, which may outlive the test's hold.
class HeldOutput : public std::enable_shared_from_this<HeldOutput> {
 public:
  OutputQueue::Sink Sink() {
    return [self = shared_from_this()](std::string_view text) {
      std::unique_lock lock(self->mutex_);
      ++self->writes_;
      self->changed_.notify_all();
      self->changed_.wait(lock, [&] { return self->open_; });
      self->text_ += text;
      self->changed_.notify_all();
      return self->works_;
    };
  }
  // Until the queue's thread is inside a write.
  void WaitForWrites(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return writes_ >= count; });
  }
  void Open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // From now on each write reports the output gone.
  void Break() {
    const std::lock_guard lock(mutex_);
    works_ = false;
  }
  std::string Text() {
    const std::lock_guard lock(mutex_);
    return text_;
  }
  // Until it has been given text.
  void WaitForText() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !text_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool works_ = true;
  int writes_ = 0;
  std::string text_;
};

}  // namespace osdflash::testing
