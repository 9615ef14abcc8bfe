#pragma once

#include <memory>
#include <optional>
#include <string>

#include "trace/TraceFile.h"
#include "trace/WireLog.h"

namespace osdflash {

class SerialKit;
struct Session;

// The wire trace the environment asks for with OSDFLASH_TRACE=FILE, in the
// format of osdflash-cli's --trace, headed by the command line, the kernel
// and the image file. Without the variable there is none.
class EnvironmentTrace {
 public:
  static constexpr const char* kVariable = "OSDFLASH_TRACE";

  // Creates the file the variable names, if it names one.
  EnvironmentTrace();
  EnvironmentTrace(const EnvironmentTrace&) = delete;
  EnvironmentTrace& operator=(const EnvironmentTrace&) = delete;
  // Closes the file with the time it ended.
  ~EnvironmentTrace();

  // Why the file named cannot be written; empty when it can or none is named.
  const std::string& Error() const { return error_; }
  // From now on the traffic of kit and of session, which updates through it,
  // goes to the file, if there is one. The trace must outlive the kit, which
  // closes its ports as it goes.
  void Attach(SerialKit& kit, Session& session);
  // Waits until what was traced so far is in the file (it is written by a
  // thread of its own); true when it is, or there is no file.
  bool Flush();

 private:
  std::unique_ptr<TraceFile> file_;
  std::optional<WireLog> log_;
  std::string error_;
};

}  // namespace osdflash
