/*
 * Checks FailureAdvice, which turns a FailureObservation into advice text, and ObserveFailure,
 * which gathers that observation from a session. The observation holds the picture shown, the
 * ports seen with their errors and holders, the update's port, the image file and the transfer
 * counts. A table of situations, each built from Seen plus small helpers that alter one field,
 * runs as a parameterized test. It looks for an expected piece of the advice and, where a transfer
 * may still be running or another program holds a port, forbids any word asking the user to
 * unplug. A last test builds a registry, a kit with two failing ports and image files on disk, and
 * checks what ObserveFailure reads from them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "headless/HeadlessWindow.h"
#include "port/MemoryRegistry.h"
#include "port/SerialKit.h"
#include "tests/support/TempFolder.h"
#include "update/FailureAdvice.h"
#include "update/Session.h"

namespace osdflash {
namespace {

// One situation: the label names the test, seen is handed to FailureAdvice, and advice is matched
// as a substring.
struct Case {
  const char* label;
  FailureObservation seen;
  const char* advice;  // a part of it; "" for none at all
};

// Lets gtest name a failing case by its label.
void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

// A fixed background that each case varies only in the picture, the ports seen and the count of
// USB devices without a port. The update port is 0 and the image exists with size 100. The counts
// give 3 blocks sent and 2 acknowledged of 49, which DataFrameNotAcknowledged expects to read back
// as "2 of 49 blocks acknowledged (3 sent)".
FailureObservation Seen(Indicator shown, std::vector<PortObservation> ports = {}, int usb_without_port = 0) {
  FailureObservation seen;
  seen.shown = shown;
  seen.ports = std::move(ports);
  seen.update_port = {0, "/dev/ttyACM0", 0};
  seen.usb_without_port = usb_without_port;
  seen.image = {"./OSDControllerImageFile_V1.3.bin", "/home/pilot/fw", true, "", "", 100, 0};
  // Quoted by SizeNotAcknowledged as "(5000 bytes)".
  seen.image_length = 5000;
  seen.blocks_sent = 3;
  seen.blocks_acked = 2;
  seen.block_total = 49;
  return seen;
}

// Always FileErrorImage with one plain port, so only the image fields decide what the advice says.
FailureObservation WithImage(ImageObservation image) {
  FailureObservation seen = Seen(Indicator::FileErrorImage, {{0, "/dev/ttyACM0", 0}});
  seen.image = std::move(image);
  return seen;
}

// The refused length matters only for RequestTooLarge, where 4096 is quoted against the 2549 bytes
// a data frame carries.
FailureObservation Because(FailureCause cause, FailureObservation seen, int32_t refused_request_length = 0) {
  seen.cause = cause;
  seen.refused_request_length = refused_request_length;
  return seen;
}

// The same port serves both as a seen port and as the update's port, so advice about the update
// names it.
FailureObservation WithUpdatePort(Indicator shown, PortObservation port) {
  FailureObservation seen = Seen(shown, {port});
  seen.update_port = std::move(port);
  return seen;
}

// The plain ports the cases start from; each helper below changes one field of a copy.
const PortObservation kAcm0{0, "/dev/ttyACM0", 0};
const PortObservation kAcm1{1, "/dev/ttyACM1", 0};

// open_error is an errno value, which the advice turns into text: EACCES gives "Permission
// denied", EIO gives "Input/output error".
PortObservation Failing(PortObservation port, int error) {
  port.open_error = error;
  return port;
}

// The errno from raising DTR and RTS; the advice quotes its text in parentheses, with EPIPE giving
// "Broken pipe".
PortObservation ModemLinesDown(PortObservation port, int error) {
  port.modem_error = error;
  return port;
}

// A holder with pid 4242 and an empty lock-file field, which the advice shows as the program name
// followed by its pid.
PortObservation HeldBy(PortObservation port) {
  port.holders = {{4242, "picocom", ""}};
  return port;
}

// A lock file names a running program, which may have the pid of the one
// that wrote it and ended.
PortObservation LockedBy(PortObservation port) {
  // The same pid, this time found through a lock-file path; the advice then adds that the lock
  // file may be stale.
  port.holders = {{4242, "sleep", "/run/lock/LCK..ttyACM0"}};
  return port;
}

// EBUSY plus who is closing the port and when it becomes free. 27400 ms shows as "within 28 s",
// rounded up, while -1 gives "until the transmitter leaves USB".
PortObservation StillClosing(PortObservation port, PortClosing whose, int free_in_ms) {
  port.open_error = EBUSY;
  port.closing = whose;
  port.free_in_ms = free_in_ms;
  return port;
}

// Sets the hung_up flag, which the advice reports as the transmitter leaving USB while that port
// was probed.
PortObservation HungUp(PortObservation port) {
  port.hung_up = true;
  return port;
}

// Sets write_stuck, which the advice reports as a stuck USB input.
PortObservation Stuck(PortObservation port) {
  port.write_stuck = true;
  return port;
}

// clang-format off
const Case kCases[] = {
    {"NoTransmitterOnUsb", Seen(Indicator::ConnectionFailImage),
     "No transmitter on USB (no device B6F2:0005 is plugged in): check the cable"},
    {"OnUsbWithoutSerialPort", Seen(Indicator::ConnectionFailImage, {}, 1),
     "The transmitter is on USB but has no serial port: load the cdc_acm driver"},
    {"PermissionDenied", Seen(Indicator::ConnectionFailImage, {Failing(kAcm0, EACCES)}),
     "Permission denied on /dev/ttyACM0: install the udev rule, see README"},
    {"PermissionNamedBeforeSilence", Seen(Indicator::ConnectionFailImage, {kAcm0, Failing(kAcm1, EPERM)}),
     "Permission denied on /dev/ttyACM1"},
    {"InUse", Seen(Indicator::ConnectionFailImage, {Failing(kAcm0, EBUSY)}),
     "/dev/ttyACM0 is in use by another program: wait until it is done or close it, then try again."},
    {"InUseByAProgramProcTells", Seen(Indicator::ConnectionFailImage, {kAcm1, HeldBy(Failing(kAcm0, EBUSY))}),
     "/dev/ttyACM0 is in use by another program (picocom (pid 4242)): wait until it is done or close it, then "
     "try again."},
    {"InUseByTheProgramALockFileNames", Seen(Indicator::ConnectionFailImage, {LockedBy(Failing(kAcm0, EBUSY))}),
     "/dev/ttyACM0 is in use by another program (sleep (pid 4242, lock file /run/lock/LCK..ttyACM0)): wait until it "
     "is done or close it, then try again. If sleep has nothing to do with serial ports, the lock file may be stale: "
     "remove /run/lock/LCK..ttyACM0."},
    {"StillClosingHere", Seen(Indicator::ConnectionFailImage, {StillClosing(kAcm0, PortClosing::Ours, 27400)}),
     "/dev/ttyACM0 is still closing after a transfer the transmitter stopped taking: it is free within 28 s, sooner "
     "if the transmitter leaves USB; try again then."},
    {"StillClosingUntilUnplugged",
     Seen(Indicator::ConnectionFailImage, {StillClosing(kAcm0, PortClosing::Ours, -1)}),
     "/dev/ttyACM0 is still closing after a transfer the transmitter stopped taking: it stays busy until the "
     "transmitter leaves USB."},
    {"BusyClosingElsewhere", Seen(Indicator::ConnectionFailImage, {StillClosing(kAcm0, PortClosing::Held, 0)}),
     "/dev/ttyACM0 is busy closing: a close of it (maybe another program's) still waits, up to 30 s, for output the "
     "transmitter did not take: try again then."},
    {"Gone", Seen(Indicator::ConnectionFailImage, {Failing(kAcm0, ENOENT)}), "/dev/ttyACM0 does not exist (any more)"},
    {"NotASerialPort", Seen(Indicator::ConnectionFailImage, {Failing(kAcm0, ENOTTY)}),
     "/dev/ttyACM0 is not a serial port."},
    {"OtherOpenError", Seen(Indicator::ConnectionFailImage, {Failing(kAcm0, EIO)}),
     "Cannot open /dev/ttyACM0: Input/output error."},
    {"NoAnswer", Seen(Indicator::ConnectionFailImage, {kAcm0, kAcm1}),
     "The transmitter did not answer on /dev/ttyACM0, /dev/ttyACM1: unplug it, plug it in again and retry."},
    {"NoAnswerWithModemLinesDown", Seen(Indicator::ConnectionFailImage, {ModemLinesDown(kAcm0, EPIPE)}),
     "The transmitter did not answer on /dev/ttyACM0 (raising its DTR and RTS lines failed: Broken pipe): unplug it, "
     "plug it in again and retry."},
    {"StartNotAcknowledgedWithModemLinesDown",
     WithUpdatePort(Indicator::DeviceErrorImage, ModemLinesDown(kAcm0, EIO)),
     "The transmitter on /dev/ttyACM0 (raising its DTR and RTS lines failed: Input/output error) did not acknowledge "
     "the start of the update"},
    {"PortAbove200", WithUpdatePort(Indicator::COMOverImage, {201, "/dev/ttyACM201", 0}),
     "The transmitter is on /dev/ttyACM201, a port number above 200"},
    {"ImageMissing", WithImage({"./OSDControllerImageFile_V1.3.bin", "/home/pilot/fw", false, "", "", 0, 0}),
     "./OSDControllerImageFile_V1.3.bin not found in /home/pilot/fw."},
    {"AbsoluteImageMissing", WithImage({"/tmp/fw.bin", "/home/pilot", false, "", "", 0, 0}), "/tmp/fw.bin not found."},
    {"ImageIsAFolder", WithImage({"fw.bin", "/home/pilot", true, "a folder", "", 0, 0}),
     "fw.bin in /home/pilot is a folder, not an image file: put the image file there."},
    {"ImageIsACharacterDevice", WithImage({"/dev/zero", "/home/pilot", true, "a character device", "", 0, 0}),
     "/dev/zero is a character device, not an image file: put the image file there."},
    {"ImageIsAFifo", WithImage({"fw.bin", "/home/pilot", true, "a FIFO (named pipe)", "", 0, 0}),
     "fw.bin in /home/pilot is a FIFO (named pipe), not an image file"},
    {"ImageIsALinkToADevice", WithImage({"fw.bin", "/home/pilot", true, "a character device", "/dev/zero", 0, 0}),
     "fw.bin in /home/pilot is a link to /dev/zero, a character device, not an image file"},
    {"ImageUnreadable", WithImage({"fw.bin", "/home/pilot", true, "", "", 9, EACCES}),
     "Permission denied reading fw.bin in /home/pilot."},
    {"ImageRefusedWithoutAReason", WithImage({"fw.bin", "/home/pilot", true, "", "", 123, 0}),
     "fw.bin in /home/pilot (123 bytes) was refused: it could not be read whole. Get the image file again."},
    {"ImageHoldsNoFirmware",
     WithImage({"fw.bin", "/home/pilot", true, "", "", 0, 0, "it is empty (0 bytes): it holds no firmware"}),
     "fw.bin in /home/pilot (0 bytes) was refused: it is empty (0 bytes): it holds no firmware. Get the image file "
     "again."},
    {"StartNotAcknowledged", WithUpdatePort(Indicator::DeviceErrorImage, kAcm0),
     "The transmitter on /dev/ttyACM0 did not acknowledge the start of the update"},
    {"PortTakenAfterTheProbe", WithUpdatePort(Indicator::DeviceErrorImage, HeldBy(Failing(kAcm0, EBUSY))),
     "/dev/ttyACM0 is in use by another program (picocom (pid 4242)) since the transmitter answered: wait until "
     "it is done or close it, then try again."},
    {"PortNotReopened", WithUpdatePort(Indicator::DeviceErrorImage, Failing(kAcm0, EACCES)),
     "Cannot open /dev/ttyACM0 again after the transmitter answered: Permission denied."},
    {"SizeNotAcknowledged", Seen(Indicator::CommuFailImage, {kAcm0}),
     "The transmitter on /dev/ttyACM0 did not acknowledge the image size (5000 bytes)"},
    // While the watchdog shows "Programming Fail" the transfer goes on: never "unplug" then.
    {"WatchdogWhileTheTransferGoesOn", Because(FailureCause::WatchdogStall, Seen(Indicator::ProgramFailImage, {kAcm0})),
     "No answer for 2 s. The update goes on if it answers again. Keep the cable in."},
    {"DataFrameNotAcknowledged", Because(FailureCause::NotAcknowledged, Seen(Indicator::ProgramFailImage, {kAcm0})),
     "The transmitter on /dev/ttyACM0 stopped acknowledging the image: 2 of 49 blocks acknowledged (3 sent): unplug "
     "it, plug it in again and flash it again"},
    {"RequestTooLargeRefused",
     Because(FailureCause::RequestTooLarge, Seen(Indicator::ProgramFailImage, {kAcm0}), 4096),
     "The transmitter on /dev/ttyACM0 asked for 4096 bytes in one piece, more than a data frame carries (2549): the "
     "request was refused rather than send a clipped piece of firmware. This transmitter asks for something OsdFlash "
     "will not send, so flashing it again ends the same way."},
    {"TransmitterLeftUsb", Seen(Indicator::ProgramFailImage), "The transmitter left USB during the transfer"},
    {"HangUpDuringTheTransfer", Because(FailureCause::HungUp, Seen(Indicator::ProgramFailImage, {kAcm0})),
     "The transmitter left USB during the transfer: check the cable, plug it in again and flash it again."},
    {"HangUpBeforeTheStart", Because(FailureCause::HungUp, Seen(Indicator::DeviceErrorImage, {kAcm0})),
     "The transmitter left USB before it acknowledged the start"},
    {"HangUpBeforeTheImageSize", Because(FailureCause::HungUp, Seen(Indicator::CommuFailImage, {kAcm0})),
     "The transmitter left USB before it acknowledged the image size"},
    {"PortGoneBeforeTheStart", WithUpdatePort(Indicator::DeviceErrorImage, Failing(kAcm0, ENOENT)),
     "The transmitter left USB after it answered (/dev/ttyACM0 is gone)"},
    {"HangUpDuringTheProbe", Seen(Indicator::ConnectionFailImage, {kAcm1, HungUp(kAcm0)}),
     "The transmitter left USB while /dev/ttyACM0 was probed"},
    {"StoppedTakingBytesWhenProbed", Seen(Indicator::ConnectionFailImage, {kAcm1, Stuck(kAcm0)}),
     "The transmitter on /dev/ttyACM0 stopped taking bytes (its USB input is stuck): unplug it, plug it in again and "
     "retry."},
    {"StoppedTakingBytesDuringTheTransfer", Because(FailureCause::NotTaken, Seen(Indicator::ProgramFailImage, {kAcm0})),
     "The transmitter on /dev/ttyACM0 stopped taking bytes (its USB input is stuck): unplug it, plug it in again and "
     "flash it again."},
    {"FinishedAfterAWatchdogStall", Because(FailureCause::WatchdogStall, Seen(Indicator::FinishedImage, {kAcm0})), ""},
};
// clang-format on

class FailureAdviceCases : public ::testing::TestWithParam<Case> {};

TEST_P(FailureAdviceCases, SaysWhatToDo) {
  const Case& c = GetParam();
  const std::string advice = FailureAdvice(c.seen);
  // An empty expected string means that no advice at all may be given.
  if (*c.advice == '\0') {
    EXPECT_EQ(advice, "");
  } else {
    // Only a substring must match, so a case pins down the one part of the advice it is about.
    EXPECT_NE(advice.find(c.advice), std::string::npos) << advice;
  }
  // Only a transfer that has ended, or never reached the transmitter, may be
  // pulled; a port another program holds may be in the middle of one. Not a
  // word of it anywhere in the advice, whatever its case.
  const auto in_use = [](const PortObservation& p) { return p.open_error == EBUSY; };
  // The watchdog and the refused request leave a transfer running, and EBUSY on any port means
  // another program may be in the middle of one.
  if (c.seen.cause == FailureCause::WatchdogStall || c.seen.cause == FailureCause::RequestTooLarge ||
      in_use(c.seen.update_port) || std::ranges::any_of(c.seen.ports, in_use)) {
    std::string lower = advice;
    // Lower-cases the advice so that "Unplug" is caught too; the cast to unsigned char keeps
    // tolower defined for bytes above 127.
    std::ranges::transform(lower, lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    // These phrases cover any way of telling the user to take the cable out.
    for (const char* pull : {"unplug", "plug it in", "plug in", "pull", "disconnect", "remove the", "replug"}) {
      EXPECT_EQ(lower.find(pull), std::string::npos) << pull << " in: " << advice;
    }
  }
}

// Each case's label becomes its test name.
INSTANTIATE_TEST_SUITE_P(Situations, FailureAdviceCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The observation comes from the registry's port names, the kit's last open
// errors and the file system.
TEST(ObserveFailure, ReadsRegistryKitAndImage) {
  testing::TempFolder folder;
  const std::string not_a_tty = (folder.Path() / "plain-file").string();
  // A plain file with content: it exists but is no terminal, so opening it as a port fails with
  // ENOTTY.
  std::ofstream(not_a_tty) << "x";
  SerialKit kit;
  // A path never created inside the folder, so opening port 3 fails with ENOENT.
  kit.MapPort(3, (folder.Path() / "gone").string());
  kit.MapPort(5, not_a_tty);
  // Both fail on purpose: the advice reads why from the kit's report.
  (void)kit.sio_open(3);
  (void)kit.sio_open(5);
  // Only COM3 and COM5 come back as seen ports. COMx, which is not a number, is passed over, and
  // the key under another vendor and product ID is not searched.
  MemoryRegistry registry;
  const std::string device = "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_B6F2&PID_0005\\";
  registry.AddKey(device + "A\\Device Parameters").SetValue("PortName", "COM3");
  registry.AddKey(device + "B\\Device Parameters").SetValue("PortName", "COMx");
  registry.AddKey(device + "C\\Device Parameters").SetValue("PortName", "COM5");
  registry.AddKey("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_2E8A&PID_000A\\D\\Device Parameters")
      .SetValue("PortName", "COM4");
  // One HeadlessWindow serves the session both as its display and as its host.
  HeadlessWindow window;
  auto session = std::make_unique<Session>(kit, registry, window, window);
  session->ImageFile = (folder.Path() / "missing.bin").string();
  // The session's port becomes the observation's update port.
  session->ComPortNo = 5;

  const FailureObservation seen = ObserveFailure(*session, Indicator::ConnectionFailImage);
  ASSERT_EQ(seen.ports.size(), 2u);
  EXPECT_EQ(seen.ports[0].port, 3);
  EXPECT_EQ(seen.ports[0].open_error, ENOENT);
  EXPECT_EQ(seen.ports[1].path, not_a_tty);
  EXPECT_EQ(seen.ports[1].open_error, ENOTTY);
  EXPECT_EQ(seen.update_port.port, 5);
  EXPECT_FALSE(seen.image.exists);
  // The folder is the working directory, even though the image name is an absolute path into the
  // temp folder.
  EXPECT_EQ(seen.image.folder, std::filesystem::current_path().string());

  // What the name leads to, and through what link.
  std::filesystem::create_symlink("/dev/zero", folder.Path() / "zero.bin");
  session->ImageFile = (folder.Path() / "zero.bin").string();
  const ImageObservation image = ObserveFailure(*session, Indicator::FileErrorImage).image;
  EXPECT_TRUE(image.exists);
  EXPECT_EQ(image.kind, "a character device");
  EXPECT_EQ(image.link_target, "/dev/zero");
  // Observing must close every registry key it opened.
  EXPECT_EQ(registry.OpenKeyCount(), 0u);
}

}  // namespace
}  // namespace osdflash
