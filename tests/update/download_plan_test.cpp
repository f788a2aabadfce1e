/*
 * Checks how an update manifest becomes a download plan: which address, file name, folder and
 * target path, or which error. A table feeds parsed manifests to plan_from_manifest() with the
 * platform passed in as a value, so rows for all three systems run on any host. Two further tests
 * go through plan_from_manifest_text() with raw bodies, covering undecodable input, the nesting
 * limit and how a bad name is shown. The rows derive their manifests from one complete manifest by
 * removing or replacing single fields.
 */
#include "update/download_plan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvana::update {
namespace {

// Each platform has its own address and name, and the generic url differs from them all, so a plan
// built from the wrong field cannot pass by accident.
const nlohmann::json kFullManifest = {
    {"version", "1.2.0"},
    {"url", "https://dl.example/generic"},
    {"win_url", "https://dl.example/Corvana.exe"},
    {"win_name", "Corvana-Setup.exe"},
    {"mac_url", "https://dl.example/Corvana.pkg"},
    {"mac_name", "Corvana.pkg"},
    {"linux_url", "https://dl.example/corvana.bin"},
    {"linux_name", "corvana.bin"},
};

// Takes the manifest by value: the change lands in a copy, so the shared full manifest stays
// intact for the other rows. Calls can be nested to drop several fields.
nlohmann::json without(nlohmann::json manifest, const std::string& field) {
  manifest.erase(field);
  return manifest;
}

nlohmann::json with(nlohmann::json manifest, const std::string& field, nlohmann::json value) {
  manifest[field] = std::move(value);
  return manifest;
}

// One row of the table. A set `plan` means success and `error_part` goes unread; an unset one
// means failure, and `error_part` must then hold a real fragment, since an empty one would be
// found in any text.
struct PlanCase {
  std::string what;
  Os os;
  nlohmann::json manifest;
  // Unset stands for a system that could name no cache folder.
  std::optional<std::string> cache_dir;
  // Expected plan, or a piece of the error text.
  std::optional<DownloadPlan> plan;
  std::string error_part;
};

// GoogleTest prints the parameter of a failing row through this operator; the rows are only
// numbered in the test names, so this text tells which one it was.
std::ostream& operator<<(std::ostream& out, const PlanCase& c) { return out << c.what; }

class PlanFromManifest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanFromManifest, ChoosesThePlatformFieldsOrSaysWhatIsMissing) {
  const PlanCase& c = GetParam();
  const PlanOutcome out = plan_from_manifest(c.manifest, c.os, c.cache_dir);
  if (c.plan) {
    // An unexpected error ends the row here, before out.plan is dereferenced.
    ASSERT_TRUE(out.plan) << out.error;
    EXPECT_EQ(out.plan->url, c.plan->url);
    EXPECT_EQ(out.plan->file_name, c.plan->file_name);
    EXPECT_EQ(out.plan->folder, c.plan->folder);
    EXPECT_EQ(out.plan->target_path, c.plan->target_path);
  } else {
    EXPECT_FALSE(out.plan);
    EXPECT_NE(out.error.find(c.error_part), std::string::npos) << out.error;
  }
}

const std::string kWinCache = "C:\\Users\\doc\\AppData\\Local";

// Rules the rows pin down: directories in a name are cut off, so "../../Applications/Corvana.pkg"
// lands in the updates folder as "Corvana.pkg". What cannot be reduced to a plain name is refused:
// "a/.." would leave "..", and "C:setup.exe" carries a drive. A missing win_name fails on MAC and
// LINUX as well, whereas the LINUX fields may be absent on MAC. Folder and target are joined with
// the separator of the platform asked for, not of the host.
INSTANTIATE_TEST_SUITE_P(
    Table, PlanFromManifest,
    ::testing::Values(
        PlanCase{"win", Os::Win, kFullManifest, kWinCache,
                 DownloadPlan{"https://dl.example/Corvana.exe", "Corvana-Setup.exe", kWinCache + "\\updates",
                              kWinCache + "\\updates\\Corvana-Setup.exe"},
                 ""},
        PlanCase{"mac", Os::Mac, kFullManifest, "/Library/Caches",
                 DownloadPlan{"https://dl.example/Corvana.pkg", "Corvana.pkg", "/Library/Caches/updates",
                              "/Library/Caches/updates/Corvana.pkg"},
                 ""},
        PlanCase{"linux", Os::Linux, kFullManifest, "/home/doc/.cache/corvana",
                 DownloadPlan{"https://dl.example/corvana.bin", "corvana.bin",
                              "/home/doc/.cache/corvana/updates", "/home/doc/.cache/corvana/updates/corvana.bin"},
                 ""},
        // Older manifests without the LINUX fields still serve MAC and WIN.
        PlanCase{"mac_without_linux_fields", Os::Mac,
                 without(without(kFullManifest, "linux_url"), "linux_name"), "/Library/Caches",
                 DownloadPlan{"https://dl.example/Corvana.pkg", "Corvana.pkg", "/Library/Caches/updates",
                              "/Library/Caches/updates/Corvana.pkg"},
                 ""},
        PlanCase{"mac_name_with_directories", Os::Mac,
                 with(kFullManifest, "mac_name", "../../Applications/Corvana.pkg"),
                 "/Library/Caches",
                 DownloadPlan{"https://dl.example/Corvana.pkg", "Corvana.pkg", "/Library/Caches/updates",
                              "/Library/Caches/updates/Corvana.pkg"},
                 ""},
        PlanCase{"win_name_with_directories", Os::Win,
                 with(kFullManifest, "win_name", "..\\..\\Windows\\Corvana-Setup.exe"), kWinCache,
                 DownloadPlan{"https://dl.example/Corvana.exe", "Corvana-Setup.exe", kWinCache + "\\updates",
                              kWinCache + "\\updates\\Corvana-Setup.exe"},
                 ""},
        PlanCase{"mac_without_win_name", Os::Mac, without(kFullManifest, "win_name"),
                 "/Library/Caches", std::nullopt, "\"win_name\""},
        PlanCase{"linux_without_win_name", Os::Linux, without(kFullManifest, "win_name"),
                 "/tmp/c", std::nullopt, "\"win_name\""},
        PlanCase{"win_without_url", Os::Win, without(kFullManifest, "url"), kWinCache,
                 std::nullopt, "\"url\""},
        PlanCase{"linux_without_linux_url", Os::Linux, without(kFullManifest, "linux_url"),
                 "/tmp/c", std::nullopt, "\"linux_url\""},
        PlanCase{"mac_without_mac_name", Os::Mac, without(kFullManifest, "mac_name"),
                 "/Library/Caches", std::nullopt, "\"mac_name\""},
        PlanCase{"win_url_not_text", Os::Win, with(kFullManifest, "win_url", 7), kWinCache,
                 std::nullopt, "not text"},
        PlanCase{"linux_name_dot_dot", Os::Linux, with(kFullManifest, "linux_name", "a/.."),
                 "/tmp/c", std::nullopt, "not a bare file name"},
        PlanCase{"win_name_drive_only", Os::Win, with(kFullManifest, "win_name", "C:setup.exe"),
                 kWinCache, std::nullopt, "not a bare file name"},
        PlanCase{"win_without_localappdata", Os::Win, kFullManifest, std::nullopt, std::nullopt,
                 "LOCALAPPDATA"},
        // Only https is fetched; another platform's entry is not looked at.
        PlanCase{"mac_url_plain_http", Os::Mac, with(kFullManifest, "mac_url", "http://dl.example/C.pkg"),
                 "/c", std::nullopt, "\"mac_url\" is not an https address: \"http://dl.example/C.pkg\""},
        PlanCase{"win_url_without_scheme", Os::Win, with(kFullManifest, "win_url", "dl.example/C.exe"),
                 kWinCache, std::nullopt, "not an https address"},
        PlanCase{"linux_with_plain_http_for_mac", Os::Linux,
                 with(kFullManifest, "mac_url", "http://dl.example/C.pkg"), "/c",
                 DownloadPlan{"https://dl.example/corvana.bin", "corvana.bin", "/c/updates",
                              "/c/updates/corvana.bin"},
                 ""},
        PlanCase{"not_an_object", Os::Mac, nlohmann::json::array({kFullManifest}),
                 "/Library/Caches", std::nullopt, "not a JSON object"}));

TEST(PlanFromManifestText, UndecodableBodyIsAnErrorNotAThrow) {
  // The manifest with a member nested `depth` levels below its own.
  const auto deep = [](std::size_t depth) {
    const std::string text = kFullManifest.dump();
    // Drops the closing brace, appends the nested arrays as member "x" and closes the object
    // again. The object itself is level one, so deep(63) has 64 levels and deep(64) has 65.
    return text.substr(0, text.size() - 1) + ",\"x\":" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // nullptr: a plan
  };
  // The limit is tested from both sides: 64 levels still give a plan, with the extra member
  // ignored, and 65 do not. The body with 100,000 levels must end in the same message, not in an
  // exhausted stack.
  const Case cases[] = {
      {"HTML page", "<html><body>502 Bad Gateway</body></html>", "the manifest is not valid JSON: "},
      {"64 levels", deep(63), nullptr},
      {"65 levels", deep(64), "the manifest is not valid JSON: JSON nested deeper than 64 levels"},
      {"100,000 levels", std::string(100000, '[') + std::string(100000, ']'),
       "the manifest is not valid JSON: JSON nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanOutcome out = plan_from_manifest_text(c.body, Os::Mac, "/tmp");
    EXPECT_EQ(out.plan.has_value(), c.error == nullptr) << out.error;
    if (c.error) {
      // Only the beginning is compared, because the HTML case continues with the JSON parser's own
      // wording.
      EXPECT_TRUE(out.error.starts_with(c.error)) << out.error;
    }
  }
}

TEST(PlanFromManifestText, ARejectedNameIsShownEscapedSoTheLineStaysWhole) {
  const std::string body = R"({"url":"u","win_name":"w","mac_url":"m","mac_name":"a\u0000b/.."})";
  const PlanOutcome out = plan_from_manifest_text(body, Os::Mac, "/tmp");
  ASSERT_FALSE(out.plan);
  // The char overload looks for a real zero byte, which would cut the line short wherever it is
  // handled as a C string.
  EXPECT_EQ(out.error.find('\0'), std::string::npos);
  // This literal is a backslash followed by u0000, the visible escaped form.
  EXPECT_NE(out.error.find("\\u0000"), std::string::npos) << out.error;
}

}  // namespace
}  // namespace corvana::update
