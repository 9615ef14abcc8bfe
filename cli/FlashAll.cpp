/*
 * Flashes every transmitter that a sysfs scan finds, all at once, and then reports the outcome.
 * FlashAll names each USB device by its first port. It starts one jthread per device, and each
 * thread builds its own observers (a board line, plus a JSON observer when asked) and runs
 * FlashOne. The threads share the board, the JSON stream and one OpenDevices, but each writes only
 * its own slot of results. After the threads join, the board is flushed, the summary table is
 * printed, advice for each unfinished update goes to failures, and the tally gives the exit
 * status.
 */
#include "cli/FlashAll.h"

#include <exception>
#include <iomanip>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "cli/DeviceBoard.h"
#include "cli/JsonEvents.h"
#include "cli/UpdateTally.h"
#include "headless/FlashRun.h"
#include "headless/TransmitterScan.h"
#include "update/FailureAdvice.h"

namespace osdflash::cli {
namespace {

// devices, paths and results are parallel, indexed alike. Each column is as wide as its longest
// entry, with the header word as the minimum, plus two: paths of 12 characters give a Port column
// of 14.
void PrintSummary(std::ostream& out, const std::vector<Transmitter>& devices, const std::vector<std::string>& paths,
                  const std::vector<FlashResult>& results) {
  size_t path_width = 4;
  for (const std::string& path : paths) path_width = std::max(path_width, path.size());
  size_t serial_width = 6;
  for (const Transmitter& device : devices) serial_width = std::max(serial_width, device.First().serial.size());

  out << "\nSummary:\n" << std::left;
  out << "  " << std::setw(static_cast<int>(path_width + 2)) << "Port" << std::setw(static_cast<int>(serial_width + 2))
      << "Serial" << std::setw(20) << "Result"
      << "Exit\n";
  size_t finished = 0;
  for (size_t i = 0; i < devices.size(); ++i) {
    const FlashResult& result = results[i];
    if (result.status == ExitStatus::Finished) ++finished;
    // An update that ended without any status picture gets a placeholder rather than a blank cell
    // that would shift the Exit column.
    const std::string shown = result.status_text.empty() ? "(nothing shown)" : result.status_text;
    out << "  " << std::setw(static_cast<int>(path_width + 2)) << paths[i]
        << std::setw(static_cast<int>(serial_width + 2))
        << (devices[i].First().serial.empty() ? "-" : devices[i].First().serial) << std::setw(20) << shown
        << Code(result.status) << '\n';
  }
  // std::right undoes the sticky std::left set for the table.
  out << std::right << finished << " of " << devices.size() << " transmitters finished.\n";
}

}  // namespace

ExitStatus FlashAll(const std::string& image_file, const CliEnvironment& environment, const CliOutput& output) {
  const TransmitterScan scan = ScanTransmitters(environment.sysfs_root);
  // With no port at all, the advice counts USB devices that showed no serial port, and JSON still
  // gets a closing summary of zero updates.
  if (scan.ports.empty()) {
    FailureObservation seen;
    seen.usb_without_port = static_cast<int>(scan.usb_without_port.size());
    *output.failures << FailureAdvice(seen) << '\n';
    if (output.json) output.json->Write(SummaryEvent(TallyOf({}), ExitStatus::Connection, 0));
    return ExitStatus::Connection;
  }

  // One update per USB device: a device's serial functions are one
  // transmitter, probed in turn; it is named by its first port.
  std::vector<std::string> paths;
  // paths[i] is the name device i goes by in the board, the summary and the failure lines.
  for (const Transmitter& device : scan.devices) paths.push_back(environment.dev_dir + "/" + device.First().tty_name);
  std::optional<DeviceBoard> board;
  if (output.human) board.emplace(*output.human, output.human_terminal, output.columns, paths);
  std::vector<FlashResult> results(scan.devices.size());
  OpenDevices open_devices(environment.proc_root);
  {
    // The jthreads join when this block ends, so every results slot is final before the board is
    // flushed and the summary reads them.
    std::vector<std::jthread> workers;
    for (size_t i = 0; i < scan.devices.size(); ++i) {
      // i is captured by value so each thread keeps its own index; everything else is shared by
      // reference and outlives the threads.
      workers.emplace_back([&, i] {
        BoardObserver on_board(board ? &*board : nullptr, i);
        ObserverList observers;
        observers.Add(on_board);
        std::optional<JsonObserver> json;
        TransmitterId id = IdOf(scan.devices[i].First(), paths[i]);
        // Which of a device's ports is the transmitter's, its answer tells.
        if (scan.devices[i].ports.size() > 1) id.port.clear();
        if (output.json) observers.Add(json.emplace(*output.json, environment, std::move(id)));
        const FlashTarget target = TargetFor(scan.devices[i], environment.dev_dir);
        try {
          results[i] = FlashOne(target, image_file, environment, observers, &open_devices);
        } catch (const std::exception& error) {
          // An exception from FlashOne becomes a NotRun result carrying its message, rather than
          // escaping the thread, which would call std::terminate.
          results[i].status = ExitStatus::NotRun;
          results[i].advice = std::string("The update could not run: ") + error.what() + ".";
        }
        // Result lines come out as each update ends, so their order follows completion, not port
        // order.
        if (json) output.json->Write(ResultEvent(json->Id(), image_file, results[i], json->ProgressDropped()));
      });
    }
  }

  if (board) board->Flush();
  if (output.human) PrintSummary(*output.human, scan.devices, paths, results);
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].status != ExitStatus::Finished && !results[i].advice.empty()) {
      *output.failures << paths[i] << ": " << results[i].advice << '\n';
    }
  }
  // TallyOf picks the exit status from the results in port order.
  const UpdateTally tally = TallyOf(results);
  if (output.json) output.json->Write(SummaryEvent(tally, tally.status, output.json->Dropped()));
  return tally.status;
}

}  // namespace osdflash::cli
