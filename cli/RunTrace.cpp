/*
 * Writes the "#" lines that open and close a run's trace file. The heading gives the command line,
 * the kernel, the image file with its digest when small enough, and each attached transmitter,
 * with the --port one last and marked. The ending gives a stop request if one came, each line of
 * the text shown, and the exit code with the end time.
 */
#include "cli/RunTrace.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "cli/JsonEvents.h"
#include "headless/Sha256.h"
#include "headless/StopRequest.h"
#include "headless/TransmitterScan.h"
#include "trace/TraceFile.h"
#include "trace/TraceHeading.h"

namespace osdflash::cli {
namespace {

// Larger than any image file the reader takes, with room to spare: a file
// beyond it is named without its digest rather than read whole.
constexpr uintmax_t kHashedFileBytes = 16 << 20;

std::string FileDigest(const std::string& file) {
  std::error_code error;
  // When file_size fails it returns the largest uintmax_t, which exceeds the limit, so an
  // unreadable size also gives no digest.
  if (!std::filesystem::is_regular_file(file, error) || std::filesystem::file_size(file, error) > kHashedFileBytes) {
    return "";
  }
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file sets fail too; only a failure before the end drops the digest.
  if (!in.eof() && in.fail()) return "";
  return Sha256Hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string TransmitterText(const TransmitterId& id) {
  std::string text = id.port;
  // Without a USB path there is no serial to tell either.
  if (id.usb_path.empty()) return text + ", no USB device known for this port";
  text += ", USB " + id.usb_path;
  return text + (id.serial.empty() ? ", no serial" : ", serial " + id.serial);
}

}  // namespace

void WriteRunHeading(TraceFile& trace, const std::vector<std::string>& args, const std::string& image_file,
                     const std::string& port_path, const CliEnvironment& environment) {
  std::vector<std::string> words = {"osdflash-cli"};
  words.insert(words.end(), args.begin(), args.end());
  trace.WriteLine("# command line: " + ShellWords(words));
  trace.WriteLine("# kernel: " + KernelText());
  std::string image = ImageFileText(image_file);
  if (const std::string digest = FileDigest(image_file); !digest.empty()) image += ", SHA-256 of the file " + digest;
  trace.WriteLine("# image: " + image);
  const std::vector<UsbSerialPort> attached = ScanTransmitters(environment.sysfs_root).ports;
  for (const UsbSerialPort& port : attached) {
    const std::string path = environment.dev_dir + "/" + port.tty_name;
    // The --port port is left out here and written last with its own mark.
    if (path != port_path) trace.WriteLine("# transmitter: " + TransmitterText(IdOf(port, path)));
  }
  if (!port_path.empty()) {
    trace.WriteLine("# transmitter: " + TransmitterText(IdentifyPort(environment, port_path)) + " (--port)");
  } else if (attached.empty()) {
    trace.WriteLine("# transmitter: none attached");
  }
}

void WriteRunEnding(TraceFile& trace, const std::string& shown, ExitStatus status, const CliEnvironment& environment) {
  if (environment.stop && environment.stop->Requested()) {
    trace.WriteLine("# " + StopRequestText(environment.stop->Signal()));
  }
  std::istringstream lines(shown);
  // Each line of the shown text gets its own prefix, so multi-line text stays in "#" lines.
  for (std::string line; std::getline(lines, line);) trace.WriteLine("# shown: " + line);
  trace.WriteLine("# exit status " + std::to_string(Code(status)) + ", ended " + TraceFile::UtcNow());
}

}  // namespace osdflash::cli
