#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "port/PortChannel.h"
#include "port/PortCount.h"
#include "port/PortHolders.h"
#include "port/PortResult.h"

namespace osdflash {

class KitChannel;

// Why an open found its port still closing.
enum class PortClosing {
  No,
  // This program's own close of the port still runs in the background (the
  // driver holds it for output a transmitter stopped taking).
  Ours,
  // The kernel held the open past the kit's patience: a close of the port
  // still runs, in another program (or one this program cannot see).
  Held,
};

// Numbered serial ports, all that an update asks of the line: the serial kit
// is the real one; tests hand in a scripted one.
//
// Every operation takes the port number first and returns a PortResult, or a
// PortCount for reads and writes: BadPort when the number lies outside 0..511
// or the port is not open (the call then does nothing), the failures named
// below otherwise.
class SerialPorts {
 public:
  static constexpr int kPortCount = 512;

  static constexpr int kFlushInput = 0;
  static constexpr int kFlushOutput = 1;
  static constexpr int kFlushBoth = 2;

  // What was last seen to go wrong on a port, kept after the port closes
  // until it is opened again: what the failure advice tells the user.
  struct PortReport {
    int open_error = 0;        // errno of the last failed sio_open; 0 when it opened
    int modem_error = 0;       // errno of raising DTR and RTS at the last open; 0 when they rose or the port has none
    bool write_stuck = false;  // a write ran out of its bound: the device stopped taking bytes
    // The device went away: a read or write failed with EIO or ENXIO, the
    // port polled POLLHUP or POLLERR, or its device node is gone.
    bool hung_up = false;
    // For a port found held by another program before it was opened: who.
    std::vector<PortHolder> holders{};
    // For a port not opened because a close of it still ran (open_error is
    // then EBUSY): whose close it was.
    PortClosing closing = PortClosing::No;
    // For PortClosing::Ours: the longest the driver may still hold the port,
    // from that open on; -1 when it lets go only once the device leaves.
    int free_in_ms = 0;
  };

  virtual ~SerialPorts() = default;

  // Opens and sets up the port: Ok, or SystemFailure (the port stays closed).
  [[nodiscard]] virtual PortResult sio_open(int port) = 0;
  // Lets what is queued go out, discards what is left and closes: Ok, or
  // SystemFailure.
  [[nodiscard]] virtual PortResult sio_close(int port) = 0;
  // Copies at most length bytes that have already arrived; never waits.
  // Returns their number (0 when none wait), BadParameter for length < 1,
  // SystemFailure on a read error, also once the port has hung up.
  [[nodiscard]] virtual PortCount sio_read(int port, uint8_t* buffer, int length) = 0;
  // Returns once the bytes are gone: length; no bytes when the write cannot
  // be started; ShortWrite when fewer went out or they took too long;
  // BadParameter for length < 1.
  [[nodiscard]] virtual PortCount sio_write(int port, const uint8_t* buffer, int length) = 0;
  // Discards pending data: mode 0 input, 1 output, 2 both. Ok, BadParameter or
  // SystemFailure.
  [[nodiscard]] virtual PortResult sio_flush(int port, int mode) = 0;
  // Blocks until input waits on the port or max_ms pass, whichever comes
  // first; sooner when the device hangs up or whoever runs the update wants
  // it to look up.
  virtual void WaitForInput(int port, int max_ms) = 0;

  virtual bool IsOpen(int port) const = 0;
  // An empty report for a number outside 0..511.
  virtual const PortReport& Report(int port) const = 0;
  // The device node behind a port, as traces and advice name it.
  virtual std::string DevicePath(int port) const = 0;

  // The port whose number port holds, as a channel: it follows that number,
  // so its owner may move it from port to port.
  KitChannel Channel(const int32_t& port);
};

// A numbered port of serial ports as a channel.
class KitChannel final : public PortChannel {
 public:
  KitChannel(SerialPorts& kit, const int32_t& port) : kit_(kit), port_(port) {}

  PortCount Write(const uint8_t* bytes, int length) override { return kit_.sio_write(port_, bytes, length); }
  PortCount Read(uint8_t* buffer, int length) override { return kit_.sio_read(port_, buffer, length); }
  PortResult Purge() override { return kit_.sio_flush(port_, SerialPorts::kFlushBoth); }
  void WaitForInput(int max_ms) override { kit_.WaitForInput(port_, max_ms); }
  bool HungUp() const override { return kit_.Report(port_).hung_up; }
  int Port() const override { return port_; }

 private:
  SerialPorts& kit_;
  const int32_t& port_;
};

inline KitChannel SerialPorts::Channel(const int32_t& port) { return KitChannel(*this, port); }

}  // namespace osdflash
