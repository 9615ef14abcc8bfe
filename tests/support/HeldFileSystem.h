#pragma once

#include <filesystem>
#include <memory>
#include <thread>

struct fuse_session;

namespace osdflash::testing {

struct HeldRequests;

// A FUSE file system that answers no lookup and no request for attributes,
// as a hung sshfs or NFS mount does: a stat of anything below it blocks until
// the request is let go. Mounted through fusermount3 where mount(2) is
// refused, so it needs no root where /dev/fuse is open to all (Debian's
// udev rule); unmounted when the object goes. Should the program end first,
// the kernel ends every request with the connection.
class HeldFileSystem {
 public:
  // Mounts it on mount_point, an empty folder; Mounted() tells whether that
  // worked (FUSE may be missing or refused, as in some containers).
  explicit HeldFileSystem(const std::filesystem::path& mount_point);
  HeldFileSystem(const HeldFileSystem&) = delete;
  HeldFileSystem& operator=(const HeldFileSystem&) = delete;
  ~HeldFileSystem();

  bool Mounted() const { return session_ != nullptr; }
  // The requests it was asked so far, all held until LetGo.
  int Asked() const;
  // Answers each held request with ENOENT, so what waits on it goes on.
  void LetGo();

 private:
  void Serve();

  std::unique_ptr<HeldRequests> held_;
  fuse_session* session_ = nullptr;
  int stop_[2] = {-1, -1};  // a pipe: a byte ends Serve
  std::thread server_;
};

}  // namespace osdflash::testing
