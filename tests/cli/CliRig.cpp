/*
 * Builds a CLI run on a fixture machine: the constructor makes sys, dev, proc, rules and lock
 * folders in a temporary folder and points the environment at them, Run times one call of RunCli
 * and collects both streams, and WriteImage saves an image in record form beside them.
 */
#include "tests/cli/CliRig.h"

#include <stdexcept>

#include "cli/Cli.h"
#include "tools/imagefile/ImageFileWriter.h"

namespace osdflash::testing {
namespace fs = std::filesystem;

CliRig::CliRig() {
  for (const char* dir : {"sys", "dev", "proc", "rules", "lock"}) fs::create_directories(folder.Path() / dir);
  environment.sysfs_root = (folder.Path() / "sys").string();
  environment.dev_dir = (folder.Path() / "dev").string();
  environment.proc_root = (folder.Path() / "proc").string();
  environment.lock_dirs = {(folder.Path() / "lock").string()};
  environment.udev_rule_dirs = {(folder.Path() / "rules").string()};
  environment.port_access = [](const std::string&) { return 0; };
  environment.pause = [](int) {};
  environment.give_up_ms = kGiveUpMs;
}

CliRun CliRig::Run(const std::vector<std::string>& args) {
  // Both streams are cleared first so each CliRun holds only this run's text when one rig runs
  // several times.
  out.Clear();
  err.Clear();
  const auto start = std::chrono::steady_clock::now();
  CliRun run;
  run.status = cli::RunCli(args, environment);
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  run.out = out.Text();
  run.err = err.Text();
  return run;
}

std::string CliRig::WriteImage(const std::vector<uint8_t>& image, const std::string& name) {
  const std::string path = (folder.Path() / name).string();
  // Throwing rather than returning a path makes a failed write stop the test at setup instead of
  // handing the CLI a missing file.
  if (!WriteImageFile(path, image)) throw std::runtime_error("cannot write " + path);
  return path;
}

}  // namespace osdflash::testing
