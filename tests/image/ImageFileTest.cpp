/*
 * Tests ReadImageFile, which loads the record file named by Session::ImageFile into the session's
 * ImageData, ImageLength and BlockTotal, and can also fill an ImageReading with where and why the
 * reading stopped. A record is a type byte and a count byte; an 'F' record then carries its data
 * and a two-byte trailer, while the cases treat other types as two bytes in all. Each test writes
 * a file through the fixture, calls ReadImageFile and checks the return value, the payload and the
 * host's pump count, which rises once per record header. For refused files the tests check that
 * the image loaded earlier is untouched. ImageRefusalText and NoEndRecordWarning turn a reading
 * into the words shown to the user.
 */
#include "update/LoadImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "image/ImageVerdict.h"
#include "link/Host.h"
#include "port/MemoryRegistry.h"
#include "port/SerialKit.h"
#include "port/UniqueFd.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestHost.h"
#include "update/Session.h"
#include "update/StatusDisplay.h"

namespace osdflash {
namespace {

using Bytes = std::vector<uint8_t>;

// Record builders.
Bytes Data(const Bytes& payload, Bytes trailer = {0xAA, 0xBB}) {
  // The count is a single byte, so callers keep payloads to 255 bytes; a longer payload would wrap
  // its count.
  Bytes record{'F', static_cast<uint8_t>(payload.size())};
  record.insert(record.end(), payload.begin(), payload.end());
  record.insert(record.end(), trailer.begin(), trailer.end());
  return record;
}
Bytes Filled(size_t count, uint8_t first) {
  Bytes bytes(count);
  // Values wrap modulo 256, so Filled(3, 254) gives 254, 255, 0.
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
// A file of data records of 255 bytes (the last one shorter) carrying total bytes.
Bytes ImageOf(size_t total) {
  // Each record starts its values at the running total cast to a byte, so payload byte k holds k
  // mod 256 across records. For 300 bytes, the second record holds 45 bytes starting at 255, then
  // 0.
  Bytes file;
  for (size_t done = 0; done < total;) {
    const size_t count = std::min<size_t>(255, total - done);
    const Bytes record = Data(Filled(count, static_cast<uint8_t>(done)));
    file.insert(file.end(), record.begin(), record.end());
    done += count;
  }
  return file;
}
Bytes PayloadOf(size_t total) {
  // Yields the same data bytes as ImageOf(total) without headers or trailers, which is the payload
  // expected from that file.
  Bytes payload;
  for (size_t done = 0; done < total;) {
    const size_t count = std::min<size_t>(255, total - done);
    const Bytes part = Filled(count, static_cast<uint8_t>(done));
    payload.insert(payload.end(), part.begin(), part.end());
    done += count;
  }
  return payload;
}

// The start of a README: text, not records. The 'F' of "Firmware" falls on
// a record's start and reads as a data record of 0x69 bytes.
constexpr std::string_view kReadme =
    "# OsdFlash\n\nFirmware updater for the OSD video transmitter on USB. Plug the transmitter in, keep the cable in "
    "and run osdflash-cli with the image file in the working folder; it says Finished when the update is done.\n";

class ImageFileTest : public ::testing::Test {
 protected:
  // session_ is declared last, so the kit, registry, display and host it is built from already
  // exist, and it is destroyed before them.
  ImageFileTest() : session_(std::make_unique<Session>(kit_, registry_, display_, host_)) {
    session_->ImageFile = (folder_.Path() / "image.bin").string();
  }

  // Truncates, so a shorter file fully replaces the previous case's. A failed ASSERT only returns
  // from this helper, and the caller carries on.
  void WriteFile(const Bytes& bytes) const {
    std::ofstream out(session_->ImageFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }

  Bytes Payload() const {
    // ImageData extends past the image, so only the first ImageLength bytes are taken.
    return Bytes(session_->ImageData.begin(), session_->ImageData.begin() + session_->ImageLength);
  }

  testing::TempFolder folder_;
  // Keeps a FIFO's writing end open while a refusal case reads, and is reset after each case.
  UniqueFd fifo_writer_;
  SerialKit kit_;
  MemoryRegistry registry_;
  testing::RecordingDisplay display_;
  testing::TestHost host_;
  std::unique_ptr<Session> session_;
};

TEST_F(ImageFileTest, RecordsGiveThePayloadInFileOrder) {
  struct Case {
    const char* label;
    Bytes file;
    Bytes payload;
    int pumps;  // once per record, before its header is read
  };
  // clang-format off
  const Case cases[] = {
      {"data and end record; the trailer is not stored",
       {0x46, 0x03, 0x11, 0x22, 0x33, 0xAA, 0xBB, 0x45, 0x00}, {0x11, 0x22, 0x33}, 2},
      {"other types are 2 bytes long, their count ignored",
       Join({{0x58, 0x10}, Data({0x01, 0x02}), {0x45, 0x00}}), {0x01, 0x02}, 3},
      {"'f' and 'e' are other types", Join({{'f', 0x02}, Data({0x07}), {'e', 0x00}, Data({0x08}), {'E', 0x00}}),
       {0x07, 0x08}, 5},
      {"0x0D ends the reading with data records after it", Join({Data({0x01}), {0x0D, 0x46}, Data({0x02})}), {0x01}, 2},
      {"nothing after the end record is read", Join({Data({0x09}), {0x45, 0x00}, {0x46, 0x40, 0x01}}), {0x09}, 2},
      {"as many skipped records as data records", Join({{'X', 0x00}, Data({0x05}), {'E', 0x00}}), {0x05}, 3},
      {"a data record with count 0 takes 4 bytes", Join({Data({}, {0x46, 0x01}), Data({0x33}), {0x45, 0x00}}),
       {0x33}, 3},
      {"no end record: reading ends at the end of the file", Join({Data({0x01, 0x02}), Data({0x03})}),
       {0x01, 0x02, 0x03}, 3},
      {"file ends inside a header", Join({Data({0x01}), {0x46}}), {0x01}, 2},
      {"file ends inside the trailer", Join({Data({0x01}), Data({0x02, 0x03}, {0xAA})}), {0x01, 0x02, 0x03}, 2},
      {"file ends right after a record's data", Join({Data({0x01}), Data({0x04}, {})}), {0x01, 0x04}, 2},
      {"all 256 byte values pass", Join({Data(Filled(128, 0)), Data(Filled(128, 128))}), Filled(256, 0), 3},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(c.file);
    // Reset per case, so the count covers this file's records only; in the first case the data
    // record and the end record give 2.
    host_.pumps = 0;
    ASSERT_EQ(ReadImageFile(*session_), 1);
    EXPECT_EQ(Payload(), c.payload);
    // Every payload here is under 2048 bytes, so it fits in one block.
    EXPECT_EQ(session_->BlockTotal, c.payload.empty() ? 0 : 1);
    EXPECT_EQ(host_.pumps, c.pumps);
  }
}

TEST_F(ImageFileTest, BlockTotalCountsStartedBlocksOf2048Bytes) {
  struct Case {
    size_t length;
    int32_t blocks;
  };
  // The block count is the length rounded up to 2048: 4097 needs 3, and both 99999 and 100000 need
  // 49, since 49 × 2048 is 100352.
  const Case cases[] = {{1, 1}, {2048, 1}, {2049, 2}, {4096, 2}, {4097, 3}, {99999, 49}, {100000, 49}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    WriteFile(Join({ImageOf(c.length), {'E', 0x00}}));
    ASSERT_EQ(ReadImageFile(*session_), 1);
    EXPECT_EQ(session_->ImageLength, static_cast<int32_t>(c.length));
    EXPECT_EQ(session_->BlockTotal, c.blocks);
    EXPECT_EQ(Payload(), PayloadOf(c.length));
  }
}

TEST_F(ImageFileTest, ARefusedFileLeavesTheLoadedImageAsItWas) {
  namespace fs = std::filesystem;
  const std::string image_file = session_->ImageFile;
  const fs::path fifo_file = folder_.Path() / "fifo";
  const fs::path link_file = folder_.Path() / "link.bin";
  // Each case puts something at the image's name, or names something else.
  struct Case {
    const char* label;
    std::function<void()> place;
    bool read_at_all;  // false: refused before its first record is read
  };
  // Captures the bytes by value, so each case's closure owns its file contents.
  const auto contents = [this](Bytes bytes) { return [this, bytes] { WriteFile(bytes); }; };
  const auto fifo_at = [this](const fs::path& path) {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // A writer keeps it open: a reader that took it for a file would block
    // in its reads instead of in its open, and the pump below would tell.
    fifo_writer_ = UniqueFd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  };
  // Points the session at a fresh symlink; the loop's reset of ImageFile and its removal of
  // link_file undo this for the next case.
  const auto link_to = [this, link_file](const fs::path& target) {
    fs::create_symlink(target, link_file);
    session_->ImageFile = link_file.string();
  };
  // The first six cases are read and then refused, for a cut record, a size past 100000 bytes,
  // emptiness or text. The rest are refused by the kind of file before any record is read.
  const Case cases[] = {
      {"a data record cut short by the end of the file", contents(Join({Data({0x01}), {0x46, 0x05, 0x01, 0x02}})),
       true},
      {"a data record whose data bytes are all missing", contents({0x46, 0x01}), true},
      {"one byte more than the image holds", contents(ImageOf(100001)), true},
      {"an empty file", contents({}), true},
      {"a text file", contents(Bytes(kReadme.begin(), kReadme.end())), true},
      {"far more than the image holds", contents(Join({ImageOf(100000), ImageOf(5000)})), true},
      {"a folder", [&] { fs::create_directory(image_file); }, false},
      // Endless empty records that never reach the image's size.
      {"a character device", [this] { session_->ImageFile = "/dev/zero"; }, false},
      {"a FIFO", [&] { fifo_at(image_file); }, false},
      {"a link to a character device", [&] { link_to("/dev/zero"); }, false},
      {"a link to a FIFO",
       [&] {
         fifo_at(fifo_file);
         link_to(fifo_file);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Undoes a previous case's link_to, which renamed the file to read.
    session_->ImageFile = image_file;
    // remove_all clears a folder, FIFO or link left by the previous case. It removes a link
    // itself, not its target, so /dev/zero is untouched.
    for (const fs::path& path : {fs::path(image_file), fifo_file, link_file}) fs::remove_all(path);
    WriteFile(Join({Data({0x10, 0x20, 0x30}), {'E', 0x00}}));
    ASSERT_EQ(ReadImageFile(*session_), 1);
    // Filling past the 3 loaded bytes with 0x5C makes any byte a refused read leaves in the buffer
    // show in the comparison below.
    std::fill(session_->ImageData.begin() + 3, session_->ImageData.end(), 0x5C);
    const auto before = session_->ImageData;

    // The name must be free for place(), because mkfifo fails on an existing path.
    fs::remove_all(image_file);
    c.place();
    if (!c.read_at_all) {
      // The pump runs before each record: the first one found means reading began.
      host_.on_pump = [] { throw std::runtime_error("a record was read"); };
    }
    // In the cases with read_at_all false, a pump throws out of ReadImageFile and the test fails.
    EXPECT_EQ(ReadImageFile(*session_), 0);
    // Cleared before the next case's setup read, which must pump.
    host_.on_pump = nullptr;
    fifo_writer_.Reset();
    EXPECT_EQ(session_->ImageLength, 3);
    EXPECT_EQ(session_->BlockTotal, 1);
    EXPECT_TRUE(session_->ImageData == before);
  }
}

TEST_F(ImageFileTest, AMissingFileChangesNothing) {
  WriteFile(Data({0x10, 0x20, 0x30}));
  ASSERT_EQ(ReadImageFile(*session_), 1);
  const auto before = session_->ImageData;

  session_->ImageFile = (folder_.Path() / "absent.bin").string();
  // Zero pumps shows the missing file is refused before any record is read.
  host_.pumps = 0;
  EXPECT_EQ(ReadImageFile(*session_), 0);
  EXPECT_EQ(session_->ImageLength, 3);
  EXPECT_EQ(session_->BlockTotal, 1);
  EXPECT_TRUE(session_->ImageData == before);
  EXPECT_EQ(host_.pumps, 0);
}

TEST_F(ImageFileTest, AShorterImageRewritesThePayloadFromTheStart) {
  WriteFile(ImageOf(5000));
  ASSERT_EQ(ReadImageFile(*session_), 1);
  // A truncating rewrite: the 5000-byte image had 3 blocks, the 2-byte one has 1, and its bytes
  // start at ImageData's front.
  WriteFile(Data({0xC1, 0xC2}));
  ASSERT_EQ(ReadImageFile(*session_), 1);
  EXPECT_EQ(Payload(), (Bytes{0xC1, 0xC2}));
  EXPECT_EQ(session_->BlockTotal, 1);
}

TEST_F(ImageFileTest, TheReadingTellsWhereAndWhyItStopped) {
  using Stop = ImageReading::Stop;
  struct Case {
    const char* label;
    Bytes file;
    uint8_t result;
    Stop stop;
    uint64_t offset;
    uint64_t record_offset;
    uint64_t data_bytes;
    std::vector<std::pair<uint8_t, uint32_t>> records;  // type byte, count; the others 0
  };
  // clang-format off
  const Case cases[] = {
      {"an end record", Join({Data({1, 2, 3}), {'E', 0x00}, {0x46, 0x01}}), 1, Stop::EndRecord, 9, 7, 3,
       {{'F', 1}, {'E', 1}}},
      {"the end marker after another type", Join({{'X', 0x10}, Data({1}), {0x0D, 0x00}}), 1, Stop::EndRecord, 9, 7, 1,
       {{'X', 1}, {'F', 1}, {0x0D, 1}}},
      {"the end of the file between records", Join({Data({1}), Data({2, 3})}), 1, Stop::EndOfFile, 11, 11, 3,
       {{'F', 2}}},
      {"the end of the file inside a header", Join({Data({1}), {0x46}}), 1, Stop::EndOfFile, 6, 5, 1, {{'F', 1}}},
      {"the end of the file inside a trailer", Join({Data({1}), Data({2, 3}, {0xAA})}), 1, Stop::EndOfFile, 10, 5, 3,
       {{'F', 2}}},
      {"an empty file", {}, 0, Stop::EndOfFile, 0, 0, 0, {}},
      {"skipped records", Join({{'#', ' '}, {'O', 's'}, Data({1}), {'\n', 'x'}, {'E', 0x00}}), 0, Stop::EndRecord, 13, 11,
       1, {{'#', 1}, {'O', 1}, {'F', 1}, {'\n', 1}, {'E', 1}}},
      {"a data record cut short", Join({Data({1}), {0x46, 0x05, 0x01, 0x02}}), 0, Stop::CutShort, 9, 5, 3,
       {{'F', 2}}},
      {"one byte more than the image holds", Join({ImageOf(100000), Data({7}), {'E', 0x00}}), 0, Stop::TooLarge,
       ImageOf(100000).size() + 3, ImageOf(100000).size(), 100001, {{'F', 394}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(c.file);
    ImageReading reading;
    reading.data_bytes = 12345;  // left from an earlier reading: rewritten
    // In "an end record", Data({1,2,3}) spans bytes 0 to 6 and the end record spans 7 to 8, giving
    // offset 9 and record_offset 7; the 0x46 0x01 behind it is never reached.
    EXPECT_EQ(ReadImageFile(*session_, &reading), c.result);
    // "skipped records" stops at an end record yet returns 0: its three records of unknown type
    // outnumber its one data record.
    EXPECT_EQ(reading.stop, c.stop);
    EXPECT_EQ(reading.error, 0);
    EXPECT_EQ(reading.offset, c.offset);
    // For TooLarge, ImageOf(100000) is 393 records, 392 of 255 bytes and one of 40. The 394th
    // record's header and first data byte give offset size+3 and data_bytes 100001, while
    // record_offset marks that record's start.
    EXPECT_EQ(reading.record_offset, c.record_offset);
    EXPECT_EQ(reading.data_bytes, c.data_bytes);
    // Counts indexed by type byte. Each case lists only the non-zero entries, so a record of any
    // other type fails the comparison.
    std::array<uint32_t, 256> records{};
    for (const auto& [type, count] : c.records) records[type] = count;
    EXPECT_EQ(reading.records, records);
  }
}

TEST_F(ImageFileTest, TheReadingNamesTheErrorOfAFileThatCannotBeRead) {
  ImageReading reading;
  session_->ImageFile = (folder_.Path() / "absent.bin").string();
  EXPECT_EQ(ReadImageFile(*session_, &reading), 0);
  EXPECT_EQ(reading.stop, ImageReading::Stop::NotOpened);
  EXPECT_EQ(reading.error, ENOENT);

  // Refused for its type before it is opened: no error to name.
  session_->ImageFile = folder_.Path().string();
  // Reusing the same reading shows that the folder case clears the ENOENT left by the first call.
  EXPECT_EQ(ReadImageFile(*session_, &reading), 0);
  EXPECT_EQ(reading.stop, ImageReading::Stop::NotOpened);
  EXPECT_EQ(reading.error, 0);
  EXPECT_EQ(reading.offset, 0u);
}

TEST_F(ImageFileTest, AFileThatHoldsNoFirmwareIsRefused) {
  using Content = ImageReading::Content;
  // The fixed seed keeps the noise identical on every run.
  std::mt19937 random(19);
  Bytes noise(4096);
  for (uint8_t& byte : noise) byte = static_cast<uint8_t>(random());
  struct Case {
    const char* label;
    Bytes file;
    Content content;
    const char* words;  // a part of the refusal's words
  };
  // clang-format off
  const Case cases[] = {
      {"0 bytes", {}, Content::EmptyFile, "it is empty (0 bytes): it holds no firmware"},
      {"only an end record", {'E', 0x00}, Content::NoData, "its one record holds no data byte: it holds no firmware"},
      {"data records of count 0", Join({Data({}), Data({}), {'E', 0x00}}), Content::NoData,
       "its 3 records hold no data byte: it holds no firmware"},
      {"a README", Bytes(kReadme.begin(), kReadme.end()), Content::NotAnImage,
       "it is not an image file: 53 records with a type byte the format does not know, against 1 record of data"},
      {"random bytes", noise, Content::NotAnImage, "it is not an image file: "},
      {"one skipped record more than data records", Join({{'X', 0x00}, {'Y', 0x00}, Data({0x05}), {'E', 0x00}}),
       Content::NotAnImage, "2 records with a type byte the format does not know, against 1 record of data"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(c.file);
    ImageReading reading;
    EXPECT_EQ(ReadImageFile(*session_, &reading), 0);
    EXPECT_EQ(reading.content, c.content);
    // The session keeps the content of the last scan, which must match the reading's.
    EXPECT_EQ(session_->ImageScan.content, c.content);
    const std::string words = ImageRefusalText(reading);
    // A substring check, since only part of each message is pinned here.
    EXPECT_NE(words.find(c.words), std::string::npos) << words;
    // A refused file gets no missing-end-record warning on top of its refusal.
    EXPECT_EQ(NoEndRecordWarning(reading), "");
  }
}

TEST_F(ImageFileTest, DataWithoutAnEndRecordIsFlashedWithAWarning) {
  struct Case {
    const char* label;
    Bytes file;
    bool warned;
  };
  const Case cases[] = {
      {"an end record", Join({Data({0x01, 0x02}), {'E', 0x00}}), false},
      {"an end marker", Join({Data({0x01, 0x02}), {0x0D, 0x00}}), false},
      {"the end of the file after a trailer", Data({0x01, 0x02}), true},
      {"the end of the file inside a trailer", Data({0x01, 0x02}, {0xAA}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(c.file);
    ImageReading reading;
    ASSERT_EQ(ReadImageFile(*session_, &reading), 1);
    EXPECT_EQ(Payload(), (Bytes{0x01, 0x02}));
    EXPECT_EQ(ImageRefusalText(reading), "");
    const std::string warning = NoEndRecordWarning(reading);
    // The warning appears only when the file ran out before an end record or 0x0D marker; the data
    // is loaded either way.
    EXPECT_EQ(warning.find("no end record") != std::string::npos, c.warned) << warning;
  }
}

// Changes the working folder for the life of the object.
class WorkingFolder {
 public:
  // Saves the current folder before switching, so the destructor can return to it.
  explicit WorkingFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  // Copying is deleted, so the previous folder is restored exactly once.
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  ~WorkingFolder() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

TEST_F(ImageFileTest, TheDefaultNameIsLookedForInTheWorkingFolder) {
  // A relative name, so ReadImageFile resolves it against the working folder set on the next line.
  session_->ImageFile = kImageFileName;
  const WorkingFolder here(folder_.Path());
  // No file with that name exists yet in the temporary folder.
  EXPECT_EQ(ReadImageFile(*session_), 0);

  // The temporary stream closes at the end of the statement, flushing the file before the read.
  // The bytes are a 2-byte data record with a zero trailer, then an end record.
  std::ofstream(folder_.Path() / "OSDControllerImageFile_V1.3.bin", std::ios::binary)
      << std::string("\x46\x02\x5A\xA5\x00\x00\x45\x00", 8);
  // Succeeds only if the name written above is the one kImageFileName looks for in the working
  // folder.
  EXPECT_EQ(ReadImageFile(*session_), 1);
  EXPECT_EQ(Payload(), (Bytes{0x5A, 0xA5}));
}

}  // namespace
}  // namespace osdflash
