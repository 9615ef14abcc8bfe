#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>

#include "port/UniqueFd.h"

namespace osdflash::testing {

// A kernel uevent message as the netlink socket delivers it.
inline std::string UeventMessage(const std::string& action, const std::string& devpath, const std::string& subsystem,
                                 const std::string& devname) {
  std::string message = action + "@" + devpath;
  message += '\0' + ("ACTION=" + action);
  message += '\0' + ("DEVPATH=" + devpath);
  message += '\0' + ("SUBSYSTEM=" + subsystem);
  if (!devname.empty()) message += '\0' + ("DEVNAME=" + devname);
  message += '\0' + std::string("SEQNUM=4711");
  message += '\0';
  return message;
}

// A socket pair in place of the kernel's uevent socket: the CLI gets one end.
struct FakeUevents {
  FakeUevents() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    cli_end = UniqueFd(fds[0]);
    kernel_end = UniqueFd(fds[1]);
  }
  void Send(const std::string& message) const {
    ASSERT_EQ(send(kernel_end.Get(), message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
  }
  // Ends the stream: the CLI end reads what was sent, then the end, so a wait
  // on it cannot outlive the thread that plays the kernel.
  void HangUp() { kernel_end.Reset(); }
  UniqueFd cli_end;
  UniqueFd kernel_end;
};

}  // namespace osdflash::testing
