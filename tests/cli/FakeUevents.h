#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "cli/Uevent.h"
#include "port/UniqueFd.h"

namespace osdflash::testing {

inline cli::Uevent UeventMessage(const std::string& action, const std::string& devpath, const std::string& subsystem,
                                 const std::string& devname) {
  return {action, devpath, subsystem, devname};
}

// Device announcements played by a test in place of udev's or the kernel's:
// the CLI reads them from Source(), woken through a pipe as from a socket.
class FakeUevents {
 public:
  // after_udev: announced as udev announces, once a port is set up; else as
  // the kernel does, before.
  explicit FakeUevents(bool after_udev = false) : queue_(std::make_shared<Queue>()) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
    queue_->wake_read = UniqueFd(fds[0]);
    queue_->wake_write = UniqueFd(fds[1]);
    queue_->after_udev = after_udev;
  }

  std::unique_ptr<cli::UeventSource> Source() const { return std::make_unique<Reader>(queue_); }

  void Send(const cli::Uevent& event) const { Push({cli::UeventRead::Outcome::Event, event, 0}); }
  // The receive queue overflowed: announcements were dropped.
  void Overflow() const { Push({cli::UeventRead::Outcome::Lost, {}, 0}); }
  // Ends the announcements, as a source that closed: the reader gets what was
  // sent, then the end, so a wait on it cannot outlive the thread that plays
  // the system.
  void HangUp() const { Push({cli::UeventRead::Outcome::Failed, {}, EPIPE}); }

 private:
  struct Queue {
    std::mutex mutex;
    std::deque<cli::UeventRead> reads;
    UniqueFd wake_read;
    UniqueFd wake_write;
    bool after_udev = false;
  };

  class Reader : public cli::UeventSource {
   public:
    explicit Reader(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
    int Fd() const override { return queue_->wake_read.Get(); }
    bool AfterUdev() const override { return queue_->after_udev; }
    cli::UeventRead Read() override {
      const std::lock_guard lock(queue_->mutex);
      if (queue_->reads.empty()) return {};
      cli::UeventRead read = queue_->reads.front();
      // The end stays: every later read sees it too.
      if (read.outcome == cli::UeventRead::Outcome::Failed) return read;
      char byte;
      [[maybe_unused]] const ssize_t taken = ::read(queue_->wake_read.Get(), &byte, 1);
      queue_->reads.pop_front();
      return read;
    }

   private:
    std::shared_ptr<Queue> queue_;
  };

  void Push(const cli::UeventRead& read) const {
    const std::lock_guard lock(queue_->mutex);
    queue_->reads.push_back(read);
    const char byte = 1;
    if (::write(queue_->wake_write.Get(), &byte, 1) != 1) throw std::runtime_error("wake pipe");
  }

  std::shared_ptr<Queue> queue_;
};

}  // namespace osdflash::testing
