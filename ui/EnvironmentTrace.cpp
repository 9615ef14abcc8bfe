/*
 * Opens the trace file that the environment variable names and heads it with the command line, the
 * kernel and the image file. The destructor closes it with the time it ended. Attach then sends a
 * kit's and a session's port traffic to it through the WireLog held in log_. When the file cannot
 * be created, the reason goes to error_ and every other method does nothing.
 */
#include "ui/EnvironmentTrace.h"

#include <cstdlib>

#include "port/SerialKit.h"
#include "trace/AttachWireTrace.h"
#include "trace/TraceHeading.h"
#include "update/Session.h"

#ifndef OSDFLASH_VERSION
#error "OSDFLASH_VERSION comes from the project's version"
#endif

namespace osdflash {

EnvironmentTrace::EnvironmentTrace() {
  const char* path = std::getenv(kVariable);
  // A missing variable and an empty one both mean no trace and no error.
  if (path == nullptr || *path == '\0') return;
  std::string reason;
  file_ = TraceFile::Create(path, "OsdFlash " OSDFLASH_VERSION, reason);
  if (!file_) {
    error_ = std::string("cannot write the trace that ") + kVariable + " names, " + path + ": " + reason;
    return;
  }
  // What a bug report needs besides the wire: what ran, where, on which file.
  file_->WriteLine("# command line: " + ShellWords(OwnCommandLine()));
  file_->WriteLine("# kernel: " + KernelText());
  file_->WriteLine("# image: " + ImageFileText(kImageFileName));
}

EnvironmentTrace::~EnvironmentTrace() {
  if (file_) file_->WriteLine("# ended " + TraceFile::UtcNow());
}

bool EnvironmentTrace::Flush() { return !file_ || file_->Flush(); }

void EnvironmentTrace::Attach(SerialKit& kit, Session& session) {
  if (!file_) return;
  // log_ keeps the WireLog alive as long as this object; a second Attach destroys the first log
  // and builds a new one in its place.
  AttachWireTrace(kit, session, log_.emplace(*file_, kit));
}

}  // namespace osdflash
