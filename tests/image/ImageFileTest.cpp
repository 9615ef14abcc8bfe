#include "image/ImageFile.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "port/MemoryRegistry.h"
#include "port/SerialKit.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestHost.h"
#include "update/Host.h"
#include "update/Session.h"
#include "update/StatusDisplay.h"

namespace osdflash {
namespace {

using Bytes = std::vector<uint8_t>;

// Record builders.
Bytes Data(const Bytes& payload, Bytes trailer = {0xAA, 0xBB}) {
  Bytes record{'F', static_cast<uint8_t>(payload.size())};
  record.insert(record.end(), payload.begin(), payload.end());
  record.insert(record.end(), trailer.begin(), trailer.end());
  return record;
}
Bytes Filled(size_t count, uint8_t first) {
  Bytes bytes(count);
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
  Bytes payload;
  for (size_t done = 0; done < total;) {
    const size_t count = std::min<size_t>(255, total - done);
    const Bytes part = Filled(count, static_cast<uint8_t>(done));
    payload.insert(payload.end(), part.begin(), part.end());
    done += count;
  }
  return payload;
}

class ImageFileTest : public ::testing::Test {
 protected:
  ImageFileTest() : session_(std::make_unique<Session>(kit_, registry_, display_, host_)) {
    session_->ImageFile = (folder_.Path() / "image.bin").string();
  }

  void WriteFile(const Bytes& bytes) const {
    std::ofstream out(session_->ImageFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }

  Bytes Payload() const {
    return Bytes(session_->ImageData.begin(), session_->ImageData.begin() + session_->ImageLength);
  }

  testing::TempFolder folder_;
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
  const Case cases[] = {
      {"data and end record; the trailer is not stored",
       {0x46, 0x03, 0x11, 0x22, 0x33, 0xAA, 0xBB, 0x45, 0x00}, {0x11, 0x22, 0x33}, 2},
      {"empty file", {}, {}, 1},
      {"other types are 2 bytes long, their count ignored",
       Join({{0x58, 0x10}, Data({0x01, 0x02}), {0x45, 0x00}}), {0x01, 0x02}, 3},
      {"'f' and 'e' are other types", Join({{'f', 0x02}, Data({0x07}), {'e', 0x00}, Data({0x08}), {'E', 0x00}}),
       {0x07, 0x08}, 5},
      {"0x0D ends the reading with data records after it", Join({Data({0x01}), {0x0D, 0x46}, Data({0x02})}), {0x01}, 2},
      {"nothing after the end record is read", Join({{0x45, 0x00}, {0x46, 0x40, 0x01}}), {}, 1},
      {"a data record with count 0 takes 4 bytes", Join({Data({}, {0x46, 0x01}), Data({0x33}), {0x45, 0x00}}),
       {0x33}, 3},
      {"no end record: reading ends at the end of the file", Join({Data({0x01, 0x02}), Data({0x03})}),
       {0x01, 0x02, 0x03}, 3},
      {"file ends inside a header", Join({Data({0x01}), {0x46}}), {0x01}, 2},
      {"file ends inside the trailer", Join({Data({0x01}), Data({0x02, 0x03}, {0xAA})}), {0x01, 0x02, 0x03}, 2},
      {"file ends right after a record's data", Join({Data({0x01}), Data({0x04}, {})}), {0x01, 0x04}, 2},
      {"all 256 byte values pass", Join({Data(Filled(128, 0)), Data(Filled(128, 128))}), Filled(256, 0), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(c.file);
    host_.pumps = 0;
    ASSERT_EQ(ReadImageFile(*session_), 1);
    EXPECT_EQ(Payload(), c.payload);
    EXPECT_EQ(session_->BlockTotal, c.payload.empty() ? 0 : 1);
    EXPECT_EQ(host_.pumps, c.pumps);
  }
}

TEST_F(ImageFileTest, BlockTotalCountsStartedBlocksOf2048Bytes) {
  struct Case {
    size_t length;
    int32_t blocks;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {2048, 1}, {2049, 2}, {4096, 2}, {4097, 3}, {99999, 49}, {100000, 49}};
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
  struct Case {
    const char* label;
    Bytes file;
  };
  const Case cases[] = {
      {"a data record cut short by the end of the file", Join({Data({0x01}), {0x46, 0x05, 0x01, 0x02}})},
      {"a data record whose data bytes are all missing", {0x46, 0x01}},
      {"one byte more than the image holds", ImageOf(100001)},
      {"far more than the image holds", Join({ImageOf(100000), ImageOf(5000)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(Join({Data({0x10, 0x20, 0x30}), {'E', 0x00}}));
    ASSERT_EQ(ReadImageFile(*session_), 1);
    std::fill(session_->ImageData.begin() + 3, session_->ImageData.end(), 0x5C);
    const auto before = session_->ImageData;

    WriteFile(c.file);
    EXPECT_EQ(ReadImageFile(*session_), 0);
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
  host_.pumps = 0;
  EXPECT_EQ(ReadImageFile(*session_), 0);
  EXPECT_EQ(session_->ImageLength, 3);
  EXPECT_EQ(session_->BlockTotal, 1);
  EXPECT_TRUE(session_->ImageData == before);
  EXPECT_EQ(host_.pumps, 0);
}

TEST_F(ImageFileTest, AFileThatFailsToReadIsRefused) {
  WriteFile(Data({0x10, 0x20, 0x30}));
  ASSERT_EQ(ReadImageFile(*session_), 1);
  const auto before = session_->ImageData;

  // A folder of that name opens, but every read of it fails.
  const std::filesystem::path folder = folder_.Path() / "folder.bin";
  std::filesystem::create_directory(folder);
  session_->ImageFile = folder.string();
  EXPECT_EQ(ReadImageFile(*session_), 0);
  EXPECT_EQ(session_->ImageLength, 3);
  EXPECT_EQ(session_->BlockTotal, 1);
  EXPECT_TRUE(session_->ImageData == before);
}

TEST_F(ImageFileTest, AShorterImageRewritesThePayloadFromTheStart) {
  WriteFile(ImageOf(5000));
  ASSERT_EQ(ReadImageFile(*session_), 1);
  WriteFile(Data({0xC1, 0xC2}));
  ASSERT_EQ(ReadImageFile(*session_), 1);
  EXPECT_EQ(Payload(), (Bytes{0xC1, 0xC2}));
  EXPECT_EQ(session_->BlockTotal, 1);
}

// Changes the working folder for the life of the object.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  ~WorkingFolder() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

TEST_F(ImageFileTest, TheDefaultNameIsLookedForInTheWorkingFolder) {
  session_->ImageFile = kImageFileName;
  const WorkingFolder here(folder_.Path());
  EXPECT_EQ(ReadImageFile(*session_), 0);

  std::ofstream(folder_.Path() / "OSDControllerImageFile_V1.3.bin", std::ios::binary)
      << std::string("\x46\x02\x5A\xA5\x00\x00\x45\x00", 8);
  EXPECT_EQ(ReadImageFile(*session_), 1);
  EXPECT_EQ(Payload(), (Bytes{0x5A, 0xA5}));
}

}  // namespace
}  // namespace osdflash
