// The queue between the program and its outputs, with an output that does
// not take what it is given until the test lets it: nothing that puts text
// waits for it, progress gives way to newer progress, and kept text is never
// lost.

#include "update/OutputQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/HeldOutput.h"
#include "tests/support/TimeLimit.h"
#include "update/QueuedStream.h"

namespace osdflash::testing {
namespace {

using namespace std::chrono_literals;

std::string LostNote(uint64_t lost) { return "[" + std::to_string(lost) + " lost]\n"; }

enum class Kind { Kept, Latest, Droppable };

struct Put {
  Kind kind;
  std::string text;
  uint64_t key = 0;
};

struct Case {
  const char* label;
  size_t capacity;  // bytes waiting before progress gives way, the held first line's included
  std::vector<Put> puts;
  std::string written;                  // after "held\n"
  uint64_t dropped;                     // pieces that gave way
  std::vector<uint64_t> replaced = {};  // by key 0, 1, ...: latest pieces that gave way
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

const Case kCases[] = {
    {"RoomForAll",
     100,
     {{Kind::Kept, "s1\n"},
      {Kind::Latest, "p1\n"},
      {Kind::Latest, "p2\n"},
      {Kind::Droppable, "d1\n"},
      {Kind::Kept, "s2\n"}},
     "s1\np1\np2\nd1\ns2\n",
     0,
     {0}},
    // "held\n" and "s1\n" fill the 8 bytes: from then on the newest progress
    // takes the place of the one waiting, behind the statuses put since; wire
    // lines are counted, and the count goes out before the next line.
    {"FullProgressMergedStatusesKept",
     8,
     {{Kind::Kept, "s1\n"},
      {Kind::Latest, "p1\n"},
      {Kind::Latest, "p2\n"},
      {Kind::Kept, "s2\n"},
      {Kind::Latest, "p3\n"},
      {Kind::Droppable, "d1\n"},
      {Kind::Droppable, "d2\n"},
      {Kind::Kept, "s3\n"}},
     "s1\ns2\np3\n[2 lost]\ns3\n",
     4,
     {2}},
    {"FullEachKeyKeepsItsNewest",
     5,
     {{Kind::Latest, "a1\n", 1}, {Kind::Latest, "b1\n", 2}, {Kind::Latest, "a2\n", 1}, {Kind::Latest, "b2\n", 2}},
     "a2\nb2\n",
     2,
     {0, 1, 1}},
    {"FullKeptTextAllKept", 1, {{Kind::Kept, "s1\n"}, {Kind::Kept, "s2\n"}, {Kind::Kept, "s3\n"}}, "s1\ns2\ns3\n", 0},
};

class OutputQueueHeld : public ::testing::TestWithParam<Case> {};

TEST_P(OutputQueueHeld, WritesInOrderOnceTheOutputMoves) {
  const Case& c = GetParam();
  const auto output = std::make_shared<HeldOutput>();
  OutputQueue queue({output->Sink()}, c.capacity, LostNote);
  queue.Put(0, "held\n");
  output->WaitForWrites(1);
  // Had any of these waited for the output, the test would hang here.
  for (const Put& put : c.puts) {
    switch (put.kind) {
      case Kind::Kept: queue.Put(0, put.text); break;
      case Kind::Latest: queue.PutLatest(0, {&queue, put.key}, put.text); break;
      case Kind::Droppable: queue.PutDroppable(0, put.text); break;
    }
  }
  output->Open();
  EXPECT_TRUE(queue.Drain(10s));
  EXPECT_EQ(output->Text(), "held\n" + c.written);
  EXPECT_EQ(queue.Dropped(0), c.dropped);
  for (uint64_t key = 0; key < c.replaced.size(); ++key) {
    EXPECT_EQ(queue.Dropped(0, {&queue, key}), c.replaced[key]) << "key " << key;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OutputQueueHeld, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A thousand progress lines while the output is held leave one waiting.
TEST(OutputQueue, ProgressWhileHeldStaysBounded) {
  const auto output = std::make_shared<HeldOutput>();
  OutputQueue queue({output->Sink()}, 64, LostNote);
  queue.Put(0, "Programming\n");
  output->WaitForWrites(1);
  for (int percent = 0; percent <= 1000; ++percent) {
    queue.PutLatest(0, {&queue}, "[" + std::to_string(percent) + "]\n");
  }
  queue.Put(0, "Finished\n");
  output->Open();
  ASSERT_TRUE(queue.Drain(10s));
  const std::string text = output->Text();
  EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 64 / 4 + 3) << text;
  EXPECT_TRUE(text.ends_with("[1000]\nFinished\n")) << text;
}

// An output that is gone takes nothing more; the others go on.
TEST(OutputQueue, AGoneOutputIsLeftTheOthersGoOn) {
  const auto gone = std::make_shared<HeldOutput>();
  const auto going = std::make_shared<HeldOutput>();
  gone->Break();
  OutputQueue queue({gone->Sink(), going->Sink()}, 1000);
  gone->Open();
  going->Open();
  for (const char* line : {"a\n", "b\n", "c\n"}) {
    queue.Put(0, line);
    queue.Put(1, line);
  }
  EXPECT_TRUE(queue.Drain(10s));
  EXPECT_EQ(gone->Text(), "a\n");
  EXPECT_EQ(going->Text(), "a\nb\nc\n");
}

// An output that never moves again: the drain gives up, and so does the end,
// leaving the held write behind rather than waiting for it.
TEST(OutputQueue, AnOutputThatNeverMovesIsGivenUp) {
  const auto output = std::make_shared<HeldOutput>();
  {
    OutputQueue queue({output->Sink()}, 1000, {}, 50ms);
    queue.Put(0, "held\n");
    queue.Put(0, "waiting\n");
    output->WaitForWrites(1);
    EXPECT_FALSE(queue.Drain(50ms));
  }
  // The thread left behind finishes its write and takes nothing more.
  output->Open();
  output->WaitForText();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(output->Text(), "held\n");
}

// An end without a limit waits for an output held far longer than any
// patience, and everything put reaches it.
TEST(OutputQueue, AnEndWithoutLimitWaitsForTheOutput) {
  const TimeLimit limit(20s, "the end of a queue whose output moves again");
  const auto output = std::make_shared<HeldOutput>();
  std::thread reader;
  {
    OutputQueue queue({output->Sink()}, 1000, {}, OutputQueue::kNoLimit);
    queue.Put(0, "held\n");
    output->WaitForWrites(1);
    queue.Put(0, "Finished\n");
    reader = std::thread([&] {
      std::this_thread::sleep_for(300ms);
      output->Open();
    });
  }
  reader.join();
  EXPECT_EQ(output->Text(), "held\nFinished\n");
}

// A stream into the queue hands over whole lines, and what is left at a
// flush; progress goes through PutLatest behind what came before it.
TEST(QueuedStream, LinesWholeAndProgressInOrder) {
  const auto output = std::make_shared<HeldOutput>();
  OutputQueue queue({output->Sink()}, 1000);
  {
    QueuedStream stream(queue, 0);
    stream << "Conn"
           << "ected\nProgr";
    WriteLatest(stream, {&stream}, "\r[50%]");
    stream << "left at the end";
  }
  output->Open();
  ASSERT_TRUE(queue.Drain(10s));
  EXPECT_EQ(output->Text(), "Connected\nProgr\r[50%]left at the end");

  std::ostringstream plain;
  WriteLatest(plain, {&plain}, "\r[50%]");
  EXPECT_EQ(plain.str(), "\r[50%]");
}

}  // namespace
}  // namespace osdflash::testing
