#pragma once

namespace osdflash {

// What a call on a serial port came to. The values are the numbers traces
// have always shown for them, and stay so.
enum class PortResult : int {
  Ok = 0,
  // The port number lies outside 0..511, or the port is not open: the call
  // did nothing.
  BadPort = -1,
  BadParameter = -7,
  SystemFailure = -8,
  // Fewer bytes went out than were given, or they were not gone within the
  // write bound.
  ShortWrite = -12,
};

// The number a trace shows for result.
constexpr int ResultCode(PortResult result) { return static_cast<int>(result); }

}  // namespace osdflash
