/*
 * Writes difference series to a result file and checks the exact JSON text, the replacement of an
 * earlier file and the behaviour on failure. Samples go into a DifferenceSeries one by one,
 * write_result_file stores the series at the given path, and the test reads the file back. The
 * function's result is true when there is an error, so ASSERT_FALSE means the write succeeded.
 */
#include "capture/result_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/read_file.h"

namespace corvana::capture {
namespace {

namespace fs = std::filesystem;
using corvana::test::read_file;

class ResultFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name keeps the folders of different tests apart. The same name can recur in a later
    // run, so leftovers are removed before the folder is created.
    dir_ = fs::temp_directory_path() / ("capture_result_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path() const { return (dir_ / "nadiData.txt").string(); }

  fs::path dir_;
};

TEST_F(ResultFileTest, ExactTextOnOneLine) {
  struct Case {
    std::vector<ChannelValues> samples;
    std::string text;
  };
  const Case cases[] = {
      {{}, R"({"vata_input": [], "pitta_input": [], "kapha_input": []})"},
      {{{100, 0, 7}}, R"({"vata_input": [100], "pitta_input": [0], "kapha_input": [7]})"},
      {{{100, 16383, 0}, {103, 0, 0}, {98, 16383, 1}},
       R"({"vata_input": [100, 3, -5], "pitta_input": [16383, -16383, 16383], "kapha_input": [0, 0, 1]})"},
  };
  // Each channel starts with its first value and continues with the change from the previous
  // sample: vata 100, 103, 98 is stored as 100, 3, -5. The pitta swings show that differences
  // reach -16383 and 16383.
  for (const Case& c : cases) {
    DifferenceSeries series;
    for (const auto& v : c.samples) series.append(v);
    ASSERT_FALSE(write_result_file(path(), series));
    EXPECT_EQ(read_file(path()), c.text);
  }
  EXPECT_FALSE(fs::exists(path() + ".partial"));
}

TEST_F(ResultFileTest, ReplacesAnEarlierCaptureWhole) {
  DifferenceSeries long_series;
  for (int i = 0; i < 20000; ++i) long_series.append({static_cast<std::uint16_t>(i % 16384), 1, 2});
  ASSERT_FALSE(write_result_file(path(), long_series));
  const auto long_size = fs::file_size(path());
  DifferenceSeries short_series;
  // A short capture after a long one would leave the tail of the old text behind if the file were
  // overwritten without being cut.
  short_series.append({1, 2, 3});
  ASSERT_FALSE(write_result_file(path(), short_series));
  EXPECT_LT(fs::file_size(path()), long_size);
  EXPECT_EQ(read_file(path()), R"({"vata_input": [1], "pitta_input": [2], "kapha_input": [3]})");
}

TEST_F(ResultFileTest, FailureLeavesNoPartialFileAndKeepsWhatWasThere) {
  DifferenceSeries series;
  series.append({1, 2, 3});
  // No folder to write into.
  const auto missing = (dir_ / "absent" / "nadiData.txt").string();
  EXPECT_TRUE(write_result_file(missing, series));
  EXPECT_FALSE(fs::exists(missing));
  // The target is a folder that cannot be replaced by a file.
  fs::create_directories(path());
  // The subfolder makes the target non-empty and later shows that the failed write did not delete
  // it.
  fs::create_directories(fs::path(path()) / "kept");
  EXPECT_TRUE(write_result_file(path(), series));
  EXPECT_TRUE(fs::is_directory(fs::path(path()) / "kept"));
  EXPECT_FALSE(fs::exists(path() + ".partial"));
}

}  // namespace
}  // namespace corvana::capture
