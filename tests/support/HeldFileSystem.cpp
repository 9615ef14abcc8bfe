/*
 * Mounts a FUSE low-level session whose lookup and getattr handlers never reply, but park each
 * request in HeldRequests. That struct is shared with the test's thread through the session's user
 * data and guarded by its mutex. A server thread polls the session and a stop pipe, then
 * dispatches requests. LetGo answers parked requests with ENOENT. The destructor lets them go,
 * stops the thread, then unmounts.
 */
#include "tests/support/HeldFileSystem.h"

// Must be defined before fuse_lowlevel.h is included, since the header picks its API by it.
#define FUSE_USE_VERSION 34
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace osdflash::testing {

struct HeldRequests {
  mutable std::mutex mutex;
  std::vector<fuse_req_t> waiting;
  // Counts every request ever held; LetGo empties waiting but leaves this count.
  int asked = 0;
};

namespace {

// Leaving the request unanswered keeps the caller blocked. The user data is the HeldRequests given
// to fuse_session_new.
void Hold(fuse_req_t request) {
  auto* held = static_cast<HeldRequests*>(fuse_req_userdata(request));
  const std::lock_guard lock(held->mutex);
  held->waiting.push_back(request);
  ++held->asked;
}

void HoldLookup(fuse_req_t request, fuse_ino_t, const char*) { Hold(request); }
void HoldGetAttr(fuse_req_t request, fuse_ino_t, fuse_file_info*) { Hold(request); }

}  // namespace

HeldFileSystem::HeldFileSystem(const std::filesystem::path& mount_point) : held_(std::make_unique<HeldRequests>()) {
  fuse_lowlevel_ops operations{};
  operations.lookup = HoldLookup;
  operations.getattr = HoldGetAttr;
  char program[] = "held";
  char* argv[] = {program, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, argv);
  fuse_session* session = fuse_session_new(&args, &operations, sizeof operations, held_.get());
  fuse_opt_free_args(&args);
  if (!session) return;
  if (fuse_session_mount(session, mount_point.c_str()) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
    fuse_session_destroy(session);
    return;
  }
  // Set only once mount and pipe both succeeded, so Mounted and the destructor see any failure as
  // no mount.
  session_ = session;
  server_ = std::thread([this] { Serve(); });
}

HeldFileSystem::~HeldFileSystem() {
  if (!session_) return;
  LetGo();
  const char stop = 0;
  (void)!write(stop_[1], &stop, 1);
  server_.join();
  // Requests asked after LetGo end with the connection.
  fuse_session_unmount(session_);
  fuse_session_destroy(session_);
  close(stop_[0]);
  close(stop_[1]);
}

int HeldFileSystem::Asked() const {
  const std::lock_guard lock(held_->mutex);
  return held_->asked;
}

void HeldFileSystem::LetGo() {
  const std::lock_guard lock(held_->mutex);
  for (fuse_req_t request : held_->waiting) fuse_reply_err(request, ENOENT);
  held_->waiting.clear();
}

void HeldFileSystem::Serve() {
  fuse_buf buffer{};
  pollfd waits[] = {{fuse_session_fd(session_), POLLIN, 0}, {stop_[0], POLLIN, 0}};
  for (;;) {
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A stop byte ends the loop even while requests are pending.
    if (waits[1].revents != 0) break;
    if (waits[0].revents == 0) continue;
    const int got = fuse_session_receive_buf(session_, &buffer);
    if (got == -EINTR) continue;
    if (got <= 0) break;
    fuse_session_process_buf(session_, &buffer);
  }
  // The receive buffer is reused for every request and freed once here.
  std::free(buffer.mem);
}

}  // namespace osdflash::testing
