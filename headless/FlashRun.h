#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "headless/ExitStatus.h"
#include "headless/HeadlessWindow.h"
#include "headless/UpdateEnvironment.h"
#include "port/OpenDevices.h"

namespace osdflash {

// Where an update looks for the transmitter.
struct FlashTarget {
  // True: through the sysfs registry, as the window finds it. False: the one
  // port below, named in a registry of its own, so that the same connect
  // stage and probe run on it.
  bool discover = true;
  int32_t port = 0;
  std::string path;
  // With discovery: only this USB device's ports ("1-2"), probed in turn as
  // the window probes what it finds; empty for every transmitter.
  std::string usb_path = "";
  // A port just plugged in: opens that fail while udev may still be setting
  // it up (no node yet, not yet this user's) are tried again for this long.
  int open_retry_ms = 0;
};

// The image as an update read it.
struct LoadedImage {
  int32_t data_bytes = 0;
  std::string sha256;  // of the data bytes, in hex
};

// The target for one transmitter: its one port, or, for a device with
// several serial functions, discovery among them.
struct Transmitter;
FlashTarget TargetFor(const Transmitter& device, const std::string& dev_dir);

// Follows one update as it runs.
class FlashObserver {
 public:
  virtual ~FlashObserver() = default;
  // At every message pump of the update, and once more when it has ended.
  virtual void Pumped(const HeadlessWindow& window) = 0;
  // What the window does not show: the watchdog tripped while the transfer
  // goes on, the transfer resumed, the update was given up.
  virtual void Note(const std::string& text) = 0;
  // The transmitter answered the probe on this port (its number and device
  // node): with discovery, the first the update knows of where it is.
  virtual void Answered(int32_t /*port*/, const std::string& /*path*/) {}
  // The image was read and accepted, "Connected" shows, nothing is sent yet.
  // warning: why the image may be cut short, or empty.
  virtual void Loaded(const LoadedImage& /*image*/, const std::string& /*warning*/) {}
  // The watchdog shows "Programming Fail" while the transfer goes on (true),
  // until the update ends (false): the picture is no ending then.
  virtual void Waiting(bool /*waiting*/) {}
  // With -v or -vv: a line of what goes over the wire, as the trace writes it.
  virtual void Wire(const std::string& /*line*/) {}
};

// Several observers of one update, each told in the order they were added.
class ObserverList : public FlashObserver {
 public:
  void Add(FlashObserver& observer) { observers_.push_back(&observer); }

  void Pumped(const HeadlessWindow& window) override {
    for (FlashObserver* observer : observers_) observer->Pumped(window);
  }
  void Note(const std::string& text) override {
    for (FlashObserver* observer : observers_) observer->Note(text);
  }
  void Answered(int32_t port, const std::string& path) override {
    for (FlashObserver* observer : observers_) observer->Answered(port, path);
  }
  void Loaded(const LoadedImage& image, const std::string& warning) override {
    for (FlashObserver* observer : observers_) observer->Loaded(image, warning);
  }
  void Waiting(bool waiting) override {
    for (FlashObserver* observer : observers_) observer->Waiting(waiting);
  }
  void Wire(const std::string& line) override {
    for (FlashObserver* observer : observers_) observer->Wire(line);
  }

 private:
  std::vector<FlashObserver*> observers_;
};

struct FlashResult {
  ExitStatus status = ExitStatus::Connection;
  int shown = -1;           // the status picture at the end (an Indicator), -1 for none
  std::string status_text;  // its text: "Finished", "Connection Fail", ...
  std::string advice;       // for a failure, what the user can do; empty otherwise
  std::string port;         // the device node of the port the transmitter answered on; empty when none did
  int32_t blocks_sent = 0;
  int32_t blocks_acked = 0;  // of those sent, the ones the transmitter acknowledged
  int32_t block_total = 0;
  std::optional<LoadedImage> image;  // none when the image was not read, or was refused
  std::chrono::duration<double> duration{};
};

// Runs one whole update headless: its own serial kit, registry, window and
// session, the same sequence as the window's Update picture. Once the
// watchdog has tripped and no request has been served for give_up_ms, or a
// stop is requested, it closes the way the window's close picture does.
// Safe to run on several threads at once, one target each; updates side by
// side share open_devices, the look for other programs on their ports.
FlashResult FlashOne(const FlashTarget& target, const std::string& image_file, const UpdateEnvironment& environment,
                     FlashObserver& observer, OpenDevices* open_devices = nullptr);

// "10 s", "300 ms".
std::string DurationText(int ms);

}  // namespace osdflash
