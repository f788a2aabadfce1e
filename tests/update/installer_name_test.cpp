/*
 * Checks how a file name from a manifest is reduced to its last component, with both slash and
 * backslash as separators on whatever system the test runs, and that names with no usable last
 * component give no value.
 */
#include "update/installer_name.h"

#include <gtest/gtest.h>

namespace corvana::update {
namespace {

struct NameCase {
  std::string manifest_name;
  std::optional<std::string> bare;
};

class BareFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(BareFileName, KeepsOnlyTheFinalComponentAndRejectsNonNames) {
  EXPECT_EQ(bare_file_name(GetParam().manifest_name), GetParam().bare);
}

// A colon is refused only after a single leading letter, as in a drive prefix: "C:setup.exe"
// fails, "ab:c.exe" passes. This applies after the folders are cut, so "dir/d:setup.exe" fails
// too. The last row gives its length, 14, because a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, BareFileName,
    ::testing::Values(
        NameCase{"Corvana-1.2.0.pkg", "Corvana-1.2.0.pkg"},
        NameCase{".hidden", ".hidden"},
        NameCase{"ab:c.exe", "ab:c.exe"},
        NameCase{"releases/1.2/Corvana.pkg", "Corvana.pkg"},
        NameCase{"../../../etc/cron.d/job", "job"},
        NameCase{"/Library/Caches/../../Applications/Corvana.pkg", "Corvana.pkg"},
        NameCase{"..\\..\\Windows\\System32\\setup.exe", "setup.exe"},
        NameCase{"C:\\Users\\doc\\setup.exe", "setup.exe"},
        NameCase{"mixed/dir\\setup.exe", "setup.exe"},
        NameCase{"", std::nullopt},
        NameCase{".", std::nullopt},
        NameCase{"..", std::nullopt},
        NameCase{"releases/", std::nullopt},
        NameCase{"releases/..", std::nullopt},
        NameCase{"releases\\.", std::nullopt},
        NameCase{"C:setup.exe", std::nullopt},
        NameCase{"dir/d:setup.exe", std::nullopt},
        NameCase{"z:", std::nullopt},
        NameCase{std::string("setup.exe\0.pkg", 14), std::nullopt}));

}  // namespace
}  // namespace corvana::update
