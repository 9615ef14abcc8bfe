/*
 * Maps how an update ended to the process exit status. A fixed table pairs each status with its
 * meaning for listing. StoppedBy turns a signal number into one of three stop statuses, and
 * IsStopped recognises exactly those three. ExitStatusForPicture turns the index of the final
 * status picture into a failure kind.
 */
#include "headless/ExitStatus.h"

#include <array>
#include <csignal>

namespace osdflash {
namespace {

// The size 11 matches the enumerators one for one; rows come out in this order.
constexpr std::array<ExitStatusRow, 11> kTable = {{
    {ExitStatus::Finished, "the transmitter reported the update complete (\"Finished\")"},
    {ExitStatus::NotRun,
     "the program could not do what was asked (e.g. --wait where no device announcements can be received)"},
    {ExitStatus::Usage, "wrong arguments"},
    {ExitStatus::Connection,
     "no transmitter answered, or its port cannot be opened (\"Connection Fail\", \"COM No. Overflow\")"},
    {ExitStatus::File, "the image file is missing or refused (\"File Error\")"},
    {ExitStatus::Device, "the transmitter did not acknowledge the start (\"Device Error\")"},
    {ExitStatus::Communication, "the transmitter did not acknowledge the image size (\"Commu. Fail\")"},
    {ExitStatus::Programming,
     "a piece of the image was not acknowledged or refused, the transfer stalled, or the transmitter left USB "
     "(\"Programming Fail\")"},
    {ExitStatus::HungUp, "stopped by SIGHUP (the terminal closed; nohup keeps it running): the port released"},
    {ExitStatus::Interrupted, "interrupted (Ctrl-C, SIGINT): the update was stopped and the port released"},
    {ExitStatus::Terminated, "stopped by SIGTERM (kill): the update was stopped and the port released"},
}};

}  // namespace

std::span<const ExitStatusRow> ExitStatusTable() { return kTable; }

ExitStatus StoppedBy(int signal) {
  switch (signal) {
    case SIGHUP: return ExitStatus::HungUp;
    case SIGTERM: return ExitStatus::Terminated;
    // Any other number, including 0 for a stop request with no signal, gives Interrupted (130).
    default: return ExitStatus::Interrupted;
  }
}

bool IsStopped(ExitStatus status) {
  return status == ExitStatus::HungUp || status == ExitStatus::Interrupted || status == ExitStatus::Terminated;
}

ExitStatus ExitStatusForPicture(int shown) {
  // -1, no status picture shown, counts as a connection failure.
  if (shown < 0) return ExitStatus::Connection;
  switch (static_cast<Indicator>(shown)) {
    case Indicator::FinishedImage: return ExitStatus::Finished;
    case Indicator::ConnectionFailImage:
    case Indicator::COMOverImage: return ExitStatus::Connection;
    case Indicator::FileErrorImage: return ExitStatus::File;
    case Indicator::DeviceErrorImage: return ExitStatus::Device;
    case Indicator::CommuFailImage: return ExitStatus::Communication;
    // Every picture not named above, "Programming Fail" among them, gives Programming (7); e.g.
    // FinishedImage gives 0 and COMOverImage gives 3.
    default: return ExitStatus::Programming;
  }
}

}  // namespace osdflash
