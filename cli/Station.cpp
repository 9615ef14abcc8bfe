#include "cli/Station.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/DeviceBoard.h"
#include "cli/JsonEvents.h"
#include "cli/Uevent.h"
#include "cli/UpdateTally.h"
#include "headless/FlashRun.h"
#include "headless/StopRequest.h"
#include "headless/TransmitterScan.h"
#include "port/SystemErrorText.h"

namespace osdflash::cli {
namespace {

using Clock = std::chrono::steady_clock;

// "/dev/ttyACM1 (USB 1-2, serial AAA1)"
std::string Who(const std::string& path, const UsbSerialPort& port) {
  std::string text = path + " (USB " + port.usb_path;
  if (!port.serial.empty()) text += ", serial " + port.serial;
  return text + ")";
}

bool HasPort(const Transmitter& device, const std::string& tty) {
  return std::ranges::any_of(device.ports, [&](const UsbSerialPort& port) { return port.tty_name == tty; });
}

std::string Seconds(std::chrono::duration<double> duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", duration.count());
  return text;
}

// The line that stays once an update has ended.
std::string EndLine(const std::string& who, const FlashResult& result) {
  if (result.status == ExitStatus::Finished) return who + ": Finished in " + Seconds(result.duration);
  if (IsStopped(result.status)) return who + ": " + result.advice;
  std::string line = who + ": " + FailureName(result) + " after " + Seconds(result.duration) + ".";
  if (!result.advice.empty()) line += " " + result.advice;
  return line;
}

void PrintSummary(std::ostream& out, const UpdateTally& tally) {
  out << "\nSummary of " << tally.updates << (tally.updates == 1 ? " update" : " updates") << ":\n";
  size_t width = std::string("Interrupted").size();
  for (const auto& [status, count] : tally.failed) width = std::max(width, status.size());
  auto row = [&](const std::string& name, int count) {
    out << "  " << name << std::string(width + 2 - name.size(), ' ') << count << '\n';
  };
  row("Finished", tally.finished);
  for (const auto& [status, count] : tally.failed) row(status, count);
  row("Interrupted", tally.interrupted);
  out << std::flush;
}

class Station {
 public:
  Station(const std::string& image_file, const CliEnvironment& environment, const CliOutput& output)
      : image_file_(image_file), environment_(environment), output_(output) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    ended_read_ = UniqueFd(fds[0]);
    ended_write_ = UniqueFd(fds[1]);
    if (output.human) board_.emplace(*output.human, output.human_terminal, output.columns);
  }

  ExitStatus Run(UeventSource& uevents, bool new_only);

 private:
  // One update per USB device: a device's serial ports are one transmitter,
  // probed in turn, named by its first port.
  struct Update {
    Transmitter device;
    std::string path;
    size_t order = 0;  // in the order the updates started
    size_t row = 0;    // on the board
    FlashResult result;
    std::atomic<bool> ended = false;
    bool removed = false;        // unplugged while it ran
    bool plugged_again = false;  // and plugged in again since
    std::jthread worker;         // last: joined before the rest goes
  };

  // Starts an update of every transmitter sysfs shows that is neither
  // running nor flashed and still plugged in. open_retry_ms: how long its
  // port may take to become this user's. just_plugged: a device whose ports
  // are still on their way waits for them, up to kPortsPendingLimit.
  void StartNew(const TransmitterScan& scan, int open_retry_ms, bool just_plugged);
  void Start(const Transmitter& device, int open_retry_ms);
  void Work(Update& update, int open_retry_ms);
  // One of a device's ports is gone: so is the device.
  void Unplugged(const std::string& tty);
  // After lost announcements: what sysfs shows now is what is plugged in.
  void Resync(int open_retry_ms);
  // Collects the updates that have ended.
  void Reap(int open_retry_ms);
  void Ended(std::unique_ptr<Update> update, int open_retry_ms);

  const std::string& image_file_;
  const CliEnvironment& environment_;
  const CliOutput& output_;
  std::optional<DeviceBoard> board_;
  OpenDevices open_devices_{environment_.proc_root};
  UniqueFd ended_read_;
  UniqueFd ended_write_;
  std::map<std::string, std::unique_ptr<Update>> running_;  // by USB path
  std::map<std::string, Transmitter> done_;                 // by USB path: flashed, or left alone, and still plugged in
  std::map<std::string, Clock::time_point> waiting_;        // by USB path: for its ports, until
  std::map<size_t, FlashResult> results_;                   // by start order
  size_t started_ = 0;
};

void Station::StartNew(const TransmitterScan& scan, int open_retry_ms, bool just_plugged) {
  std::erase_if(waiting_, [&](const auto& entry) {
    return std::ranges::none_of(scan.devices,
                                [&](const Transmitter& device) { return device.usb_path == entry.first; });
  });
  const Clock::time_point now = Clock::now();
  for (const Transmitter& device : scan.devices) {
    if (const auto running = running_.find(device.usb_path); running != running_.end()) {
      if (running->second->removed) running->second->plugged_again = true;
      continue;
    }
    if (done_.contains(device.usb_path)) continue;
    if (just_plugged && device.ports_pending) {
      const auto [waiting, fresh] = waiting_.try_emplace(device.usb_path, now + kPortsPendingLimit);
      if (now < waiting->second) continue;
    }
    waiting_.erase(device.usb_path);
    Start(device, open_retry_ms);
  }
}

void Station::Start(const Transmitter& device, int open_retry_ms) {
  auto update = std::make_unique<Update>();
  update->device = device;
  update->path = environment_.dev_dir + "/" + device.First().tty_name;
  update->order = started_++;
  // The port alone, as --all shows it: the bar must fit the line.
  if (board_) update->row = board_->AddRow(update->path);
  Update& started = *update;
  running_[device.usb_path] = std::move(update);
  started.worker = std::jthread([this, &started, open_retry_ms] { Work(started, open_retry_ms); });
}

void Station::Work(Update& update, int open_retry_ms) {
  BoardObserver on_board(board_ ? &*board_ : nullptr, update.row);
  ObserverList observers;
  observers.Add(on_board);
  std::optional<JsonObserver> json;
  TransmitterId id = IdOf(update.device.First(), update.path);
  // Which of a device's ports is the transmitter's, its answer tells.
  if (update.device.ports.size() > 1) id.port.clear();
  if (output_.json) observers.Add(json.emplace(*output_.json, environment_, std::move(id)));

  try {
    FlashTarget target = TargetFor(update.device, environment_.dev_dir);
    target.open_retry_ms = open_retry_ms;
    update.result = FlashOne(target, image_file_, environment_, observers, &open_devices_);
  } catch (const std::exception& error) {
    update.result.status = ExitStatus::NotRun;
    update.result.advice = std::string("The update could not run: ") + error.what() + ".";
  }
  if (json) output_.json->Write(ResultEvent(json->Id(), image_file_, update.result, json->ProgressDropped()));
  update.ended = true;
  const char byte = 1;
  // A full pipe already wakes the station.
  [[maybe_unused]] const ssize_t written = ::write(ended_write_.Get(), &byte, 1);
}

void Station::Unplugged(const std::string& tty) {
  std::erase_if(done_, [&](const auto& entry) { return HasPort(entry.second, tty); });
  for (auto& [usb_path, update] : running_) {
    if (!HasPort(update->device, tty)) continue;
    update->removed = true;
    update->plugged_again = false;
  }
}

void Station::Resync(int open_retry_ms) {
  const TransmitterScan scan = ScanTransmitters(environment_.sysfs_root);
  auto shown = [&](const std::string& usb_path) {
    return std::ranges::any_of(scan.devices, [&](const Transmitter& device) { return device.usb_path == usb_path; });
  };
  std::erase_if(done_, [&](const auto& entry) { return !shown(entry.first); });
  for (auto& [usb_path, update] : running_) {
    if (shown(usb_path)) continue;
    update->removed = true;
    update->plugged_again = false;
  }
  StartNew(scan, open_retry_ms, true);
}

void Station::Reap(int open_retry_ms) {
  char drained[64];
  while (::read(ended_read_.Get(), drained, sizeof drained) > 0) {
  }
  std::vector<std::unique_ptr<Update>> ended;
  for (auto it = running_.begin(); it != running_.end();) {
    if (it->second->ended) {
      ended.push_back(std::move(it->second));
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
  for (std::unique_ptr<Update>& update : ended) Ended(std::move(update), open_retry_ms);
}

void Station::Ended(std::unique_ptr<Update> update, int open_retry_ms) {
  update->worker.join();
  const FlashResult& result = update->result;
  const std::string line = EndLine(Who(update->path, update->device.First()), result);
  if (board_) {
    board_->Retire(update->row, line);
  } else if (result.status != ExitStatus::Finished) {
    *output_.failures << line << '\n' << std::flush;
  }
  results_[update->order] = result;
  if (update->plugged_again) {
    StartNew(ScanTransmitters(environment_.sysfs_root), open_retry_ms, true);
  } else if (!update->removed) {
    done_.emplace(update->device.usb_path, update->device);
  }
}

ExitStatus Station::Run(UeventSource& uevents, bool new_only) {
  // Listening before looking: a transmitter plugged in between is not missed.
  const TransmitterScan attached = ScanTransmitters(environment_.sysfs_root);
  if (output_.human) {
    *output_.human << "Flashing every transmitter plugged in (Ctrl-C to stop).\n";
    if (new_only) {
      for (const Transmitter& device : attached.devices) {
        *output_.human << "Already attached, left alone: ";
        for (const UsbSerialPort& port : device.ports) {
          *output_.human << (&port == &device.First() ? "" : ", ") << environment_.dev_dir << "/" << port.tty_name;
        }
        *output_.human << " (plug it in again to flash it).\n";
      }
    }
    *output_.human << std::flush;
  }
  if (new_only) {
    for (const Transmitter& device : attached.devices) done_.emplace(device.usb_path, device);
  } else {
    StartNew(attached, 0, false);
  }
  // Ports announced from now on are just plugged in.
  const int open_retry_ms = PlugInOpenRetryMs(uevents);

  const StopRequest* stop = environment_.stop;
  int failed = 0;  // errno of the announcements, once they fail
  while (failed == 0 && !(stop && stop->Requested())) {
    std::array<pollfd, 3> waits{
        {{uevents.Fd(), POLLIN, 0}, {ended_read_.Get(), POLLIN, 0}, {stop ? stop->Fd() : -1, POLLIN, 0}}};
    // While a device's ports are on their way, sysfs is looked at again
    // soon: an interface added without a tty is announced only as a USB
    // interface, which is not listened to.
    const int timeout = waiting_.empty() ? -1 : static_cast<int>(kPortsPendingLook.count());
    const int ready = ::poll(waits.data(), waits.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      failed = errno;
      break;
    }
    if (stop && stop->Requested()) break;
    if (ready == 0) StartNew(ScanTransmitters(environment_.sysfs_root), open_retry_ms, true);
    if (waits[1].revents != 0) Reap(open_retry_ms);
    if (waits[0].revents == 0) continue;
    const UeventRead read = uevents.Read();
    switch (read.outcome) {
      case UeventRead::Outcome::Nothing: break;
      case UeventRead::Outcome::Failed: failed = read.error; break;
      case UeventRead::Outcome::Lost: Resync(open_retry_ms); break;
      case UeventRead::Outcome::Event:
        if (IsAcmRemove(read.event)) Unplugged(read.event.devname);
        if (IsAcmAdd(read.event)) StartNew(ScanTransmitters(environment_.sysfs_root), open_retry_ms, true);
        break;
    }
  }
  if (failed != 0) {
    *output_.failures << "Stopped listening for transmitters: receiving the system's device announcements failed: "
                      << SystemErrorText(failed) << ". The running updates go on to their end.\n";
  }

  // A stop reaches the running updates by itself; each ends at its next step
  // and closes its port before its thread returns.
  while (!running_.empty()) {
    std::unique_ptr<Update> update = std::move(running_.begin()->second);
    running_.erase(running_.begin());
    update->plugged_again = false;
    Ended(std::move(update), open_retry_ms);
  }

  std::vector<FlashResult> in_order;
  for (auto& [order, result] : results_) in_order.push_back(std::move(result));
  const UpdateTally tally = TallyOf(in_order);
  const ExitStatus status = failed != 0 ? ExitStatus::NotRun : tally.status;
  if (output_.human) PrintSummary(*output_.human, tally);
  if (output_.json) output_.json->Write(SummaryEvent(tally, status, output_.json->Dropped()));
  return status;
}

}  // namespace

ExitStatus RunStation(const std::string& image_file, const CliEnvironment& environment, const CliOutput& output,
                      bool new_only) {
  const std::unique_ptr<UeventSource> uevents = ListenForUevents(
      environment, *output.failures, "listen for transmitters", "Use --all to flash the transmitters attached now.");
  if (!uevents) {
    // A program reading the lines gets the summary that closes every station.
    if (output.json) output.json->Write(SummaryEvent({}, ExitStatus::NotRun, 0));
    return ExitStatus::NotRun;
  }
  Station station(image_file, environment, output);
  return station.Run(*uevents, new_only);
}

}  // namespace osdflash::cli
