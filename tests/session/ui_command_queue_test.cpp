// The UI command queue: a run of status texts keeps only its last, nothing
// merges across another command, and a drain takes a bounded batch.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "session/ui_command_queue.h"

namespace corvana {
namespace {

// These tests post commands to a queue and compare what a take returns with the expected list,
// names and arguments alike. The two helpers build the commands: one a status update carrying its
// text, the other a bare name without arguments. The first test covers which neighbours merge, the
// second the size and order of batches.
UiCommand status(std::string text) { return {"UpdateStatus", {std::move(text)}}; }
UiCommand named(std::string name) { return {std::move(name), {}}; }

TEST(UiCommandQueue, StatusRunsMergeButNeverAcrossAnotherCommand) {
  struct Case {
    const char* name;
    std::vector<UiCommand> posted;
    // With a, b, mark, c, d posted, b replaces a and d replaces c, but d cannot replace b because
    // the mark lies between them.
    std::vector<UiCommand> waiting;
  };
  const Case cases[] = {
      {"a run keeps its last", {status("a"), status("b"), status("c")}, {status("c")}},
      {"a mark between two runs",
       {status("a"), status("b"), named("MarkServerConnected"), status("c"), status("d")},
       {status("b"), named("MarkServerConnected"), status("d")}},
      {"repeated marks stay", {named("MarkServerConnected"), named("MarkServerConnected")},
       {named("MarkServerConnected"), named("MarkServerConnected")}},
      {"a status after a mark stays after it",
       {named("MarkDeviceDisconnected"), status("x")},
       {named("MarkDeviceDisconnected"), status("x")}},
      {"other commands split runs too",
       {status("a"), named("ReplaceSessionConsent"), status("b")},
       {status("a"), named("ReplaceSessionConsent"), status("b")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UiCommandQueue queue;
    for (const auto& command : c.posted) queue.post(command);
    // The limit of 100 is above what any case posts, so one take returns everything waiting.
    const auto taken = queue.take(100);
    EXPECT_EQ(std::vector<UiCommand>(taken.begin(), taken.end()), c.waiting);
  }
}

TEST(UiCommandQueue, TakesAtMostOneBatchOldestFirst) {
  UiCommandQueue queue;
  // Five commands of one name stay five, since only status texts merge; their arguments 0 to 4
  // show the order.
  for (int i = 0; i < 5; ++i) queue.post({"Op", {std::to_string(i)}});
  const auto first = queue.take(3);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first.front().args.at(0), "0");
  EXPECT_EQ(first.back().args.at(0), "2");
  // Posted between two takes, this joins behind the leftovers 3 and 4, so the second batch is
  // exactly full.
  queue.post(status("late"));
  const auto second = queue.take(3);
  EXPECT_EQ(std::vector<UiCommand>(second.begin(), second.end()),
            (std::vector<UiCommand>{{"Op", {"3"}}, {"Op", {"4"}}, status("late")}));
  // Taking from an emptied queue gives an empty batch.
  EXPECT_TRUE(queue.take(3).empty());
}

}  // namespace
}  // namespace corvana
