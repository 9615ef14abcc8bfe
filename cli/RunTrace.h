#pragma once

#include <string>
#include <vector>

#include "cli/CliEnvironment.h"
#include "headless/ExitStatus.h"

namespace osdflash {
class TraceFile;
}

namespace osdflash::cli {

// The lines that make a --trace file a bug report on its own: at its top,
// after the file's heading, what was run and on what
//
//   # command line: osdflash-cli --trace t.txt --image fw.bin
//   # kernel: Linux 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01) x86_64
//   # image: /home/me/fw.bin, 101574 bytes, SHA-256 of the file 6f1d...
//   # transmitter: /dev/ttyACM0, USB 1-2, serial 0042
//
// (one transmitter line for each that sysfs shows attached, and one for the
// port --port names); at its end how the run ended
//
//   # stop requested by SIGTERM
//   # shown: <each line the run wrote on standard error as its failures and advice>
//   # exit status 143, ended 2026-12-14T02:30:00Z
//
// The updates' own lines between say when each transmitter answered, when it
// saw a stop, and how it ended ("update ended: Finished, exit status 0").
void WriteRunHeading(TraceFile& trace, const std::vector<std::string>& args, const std::string& image_file,
                     const std::string& port_path, const CliEnvironment& environment);
void WriteRunEnding(TraceFile& trace, const std::string& shown, ExitStatus status, const CliEnvironment& environment);

}  // namespace osdflash::cli
