#include "capture/ngb_library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/shared_library.h"
#include "platform/executable_path.h"
#include "ngb_standin/ngb_standin.h"
#include "platform/settings.h"

namespace corvana::capture {
namespace {

namespace fs = std::filesystem;

// The environment variable wins, with `/bin` added; without it the folder of the test executable
// is used. If that folder is unknown the result is an empty string, not an exception.
std::string bin_dir() {
  const char* dir = std::getenv("CORVANA_BINARY_DIR");
  return dir ? std::string(dir) + "/bin" : executable_dir(build_os()).path.value_or("");
}

std::string standin_path() { return bin_dir() + "/" + ngb_file_name(build_os()); }

// A window of 750 values: channel c gets values(c, i) for i in 0..249.
template <class F>
std::string window(F values) {
  std::string text;
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 250; ++i) {
      // Text is empty only before the very first value, so the separator also joins the last value
      // of one channel to the first of the next.
      if (!text.empty()) text += ", ";
      text += std::to_string(values(c, i));
    }
  return text;
}

// Gives 250 distinct values between 8000 and 8399, because 37 and 400 share no factor: i = 0, 1,
// 11 give 8000, 8037, 8007. The spread is not flat and no value touches a clipping end, so such a
// channel earns a '1'.
int wave(int i) { return 8000 + (i * 37) % 400; }

TEST(NgbLoader, BindsTheStandInOnceAndKeepsIt) {
  const NgbBinding first = bind_ngb(standin_path());
  ASSERT_TRUE(first) << first.failure;
  const NgbBinding second = bind_ngb(standin_path());
  EXPECT_EQ(second.ngb, first.ngb);
  EXPECT_STREQ(first.ngb(window([](int, int i) { return wave(i); }).c_str()), "111");
}

TEST(NgbLoader, ConcurrentCapturesShareOneLoadAndOwnAnswers) {
  // Two threads bind at once and call ngb with different windows: each gets
  // the same entry point, and its answer is not overwritten by the other's.
  const std::string varying = window([](int, int i) { return wave(i); });
  const std::string flat = window([](int, int) { return 5000; });
  // Each thread writes only its own element and the main thread reads after the joins, so no lock
  // is needed.
  NgbFunction seen[2] = {};
  bool answers_kept[2] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      const NgbBinding b = bind_ngb(standin_path());
      seen[t] = b.ngb;
      if (!b) return;
      bool kept = true;
      for (int i = 0; i < 200; ++i) {
        const char* answer = b.ngb((t == 0 ? varying : flat).c_str());
        // If both threads shared one answer buffer, the other thread could overwrite it here,
        // between the call and the comparison.
        std::this_thread::yield();
        kept = kept && std::string(answer) == (t == 0 ? "111" : "000");
      }
      answers_kept[t] = kept;
    });
  for (auto& th : threads) th.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_TRUE(answers_kept[0]);
  EXPECT_TRUE(answers_kept[1]);
}

TEST(NgbLoader, FailuresComeWithAReason) {
  struct Case {
    std::string path;
    std::string reason_part;
  };
  const Case cases[] = {
      {bin_dir() + "/absent_" + ngb_file_name(build_os()), "not found"},
      {ngb_file_name(build_os()), "not absolute"},  // never looked up in the working directory
      {"", "no library path"},
      {bin_dir() + "/libcapture_no_ngb.so", "no function ngb"},
      {bin_dir(), "not found"},  // a folder is not a library
  };
  for (const Case& c : cases) {
    const NgbBinding b = bind_ngb(c.path);
    EXPECT_FALSE(b) << c.path;
    EXPECT_NE(b.failure.find(c.reason_part), std::string::npos) << c.path << ": " << b.failure;
  }
}

TEST(NgbLoader, NotALibraryIsRefused) {
  const fs::path fake = fs::temp_directory_path() / "capture_test_not_a_library.so";
  { std::ofstream(fake) << "not a shared object"; }
  // The temporary stream is gone by now, so the text is flushed and the file closed before the
  // loader opens it.
  std::string reason;
  EXPECT_FALSE(SharedLibrary::open(fake.string(), reason));
  EXPECT_NE(reason.find("cannot load"), std::string::npos) << reason;
  fs::remove(fake);
}

TEST(NgbStandIn, JudgesEachChannelByRangeAndClipping) {
  const NgbBinding b = bind_ngb(standin_path());
  ASSERT_TRUE(b) << b.failure;
  using namespace corvana::ngb_standin;
  struct Case {
    const char* name;
    std::string text;
    const char* answer;
  };
  // The cases sit on both sides of each limit. `i % kFlatRange` spans kFlatRange - 1 and is flat,
  // while `i % (kFlatRange + 1)` spans kFlatRange and passes. The kapha case puts 25 of its 250
  // values at the top, never two in a row.
  const Case cases[] = {
      {"varying", window([](int, int i) { return wave(i); }), "111"},
      {"vata flat", window([](int c, int i) { return c == 0 ? 5000 + i % kFlatRange : wave(i); }), "011"},
      {"vata range at the threshold",
       window([](int c, int i) { return c == 0 ? 5000 + i % (kFlatRange + 1) : wave(i); }), "111"},
      {"pitta clipped at 0", window([](int c, int i) { return c == 1 && i < kClippedCount ? 0 : wave(i); }), "101"},
      {"kapha clipped at the top",
       window([](int c, int i) { return c == 2 && i % 10 == 0 ? kMaxValue : wave(i); }), "110"},
      {"just below the clipping count",
       window([](int c, int i) { return c == 2 && i < kClippedCount - 1 ? kMaxValue : wave(i); }), "111"},
  };
  for (const Case& c : cases) EXPECT_STREQ(b.ngb(c.text.c_str()), c.answer) << c.name;
}

TEST(NgbStandIn, MalformedInputGivesAllBad) {
  const NgbBinding b = bind_ngb(standin_path());
  ASSERT_TRUE(b) << b.failure;
  const std::string good = window([](int, int i) { return wave(i); });
  // Each text is the good window with one edit, so only one rule is broken at a time. Cutting at
  // the first comma swaps just the leading 8000 and keeps the count at 750.
  const std::string cases[] = {
      "",
      good + ", 5",                           // 751 values
      good.substr(0, good.rfind(", ")),      // 749 values
      "x" + good.substr(1),                  // not a digit
      "16384" + good.substr(good.find(',')),  // above the 14-bit range
      "01" + good.substr(good.find(',')),     // leading zero
      "-1" + good.substr(good.find(',')),     // negative
      good + " ",                             // trailing blank
      [&] { std::string t = good; t.replace(t.find(", "), 2, ","); return t; }(),
  };
  EXPECT_STREQ(b.ngb(nullptr), "000");
  for (const std::string& text : cases) EXPECT_STREQ(b.ngb(text.c_str()), "000") << text.substr(0, 40);
  EXPECT_STREQ(b.ngb(good.c_str()), "111") << "a bad call leaves nothing behind";
}

}  // namespace
}  // namespace corvana::capture
