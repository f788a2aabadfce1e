#include "platform/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace corvana {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Settings, EnvironmentOverridesBuildConstants) {
  const auto s = load_settings(env_of({{"CORVANA_BACKEND_URL", "https://127.0.0.1:8443/"},
                                       {"CORVANA_SOCKET_URL", "wss://127.0.0.1:9"},
                                       {"CORVANA_MANIFEST_URL", "https://127.0.0.1/v.json"},
                                       {"CORVANA_CA_FILE", "/tmp/ca.pem"},
                                       {"CORVANA_SERIAL_PORTS", "/tmp/a*::/tmp/b?"},
                                       {"CORVANA_CACHE_DIR", "/tmp/cache"},
                                       {"CORVANA_NGB_LIBRARY", "/opt/ngb.so"},
                                       {"CORVANA_UPLOAD_TIMEOUT", "3"},
                                       {"CORVANA_OUTBOX_RETRY", "2"},
                                       {"CORVANA_REJECTED_DAYS", "7"}}),
                               Os::Linux, "/opt/corvana");
  EXPECT_EQ(s.backend_url, "https://127.0.0.1:8443");  // paths are appended later
  EXPECT_EQ(s.socket_url, "wss://127.0.0.1:9");
  EXPECT_EQ(s.manifest_url, "https://127.0.0.1/v.json");
  EXPECT_EQ(s.ca_file, "/tmp/ca.pem");
  EXPECT_EQ(s.serial_patterns, (std::vector<std::string>{"/tmp/a*", "/tmp/b?"}));
  EXPECT_EQ(s.cache_dir, "/tmp/cache");
  EXPECT_EQ(s.ngb_library, "/opt/ngb.so");
  EXPECT_EQ(s.upload_timeout, std::chrono::seconds(3));
  EXPECT_EQ(s.outbox_retry, std::chrono::seconds(2));
  EXPECT_EQ(s.rejected_days, std::chrono::days(7));
}

struct PlatformDefaults {
  Os os;
  std::map<std::string, std::string> env;
  std::vector<std::string> patterns;
  std::optional<std::string> cache_dir;
  std::string ngb_library;
};

TEST(Settings, PlatformDefaults) {
  const PlatformDefaults cases[] = {
      {Os::Mac, {{"HOME", "/Users/d"}}, {"/dev/tty.usb*"}, "/Users/d/Library/Caches/Corvana",
       "/app/libngb_mac_universal.dylib"},
      {Os::Linux, {{"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}}, {"/dev/ttyUSB*", "/dev/ttyACM*"},
       "/x/corvana", "/app/libngb_linux.so"},
      {Os::Linux, {{"HOME", "/h"}}, {"/dev/ttyUSB*", "/dev/ttyACM*"}, "/h/.cache/corvana",
       "/app/libngb_linux.so"},
      {Os::Win, {{"LOCALAPPDATA", "C:\\Users\\d\\AppData\\Local"}}, {},
       "C:\\Users\\d\\AppData\\Local", "/app\\libngb_windows.so"},
      {Os::Win, {}, {}, std::nullopt, "/app\\libngb_windows.so"},  // no LOCALAPPDATA: unset
      {Os::Win, {{"LOCALAPPDATA", ""}}, {}, std::nullopt, "/app\\libngb_windows.so"},  // empty: unset too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.os)));
    const auto s = load_settings(env_of(c.env), c.os, "/app", [](const std::string&) { return false; });
    EXPECT_EQ(s.serial_patterns, c.patterns);
    EXPECT_EQ(s.cache_dir, c.cache_dir);
    EXPECT_EQ(s.ngb_library, c.ngb_library);
    EXPECT_EQ(s.upload_timeout, std::chrono::seconds(25));
    EXPECT_FALSE(s.ca_file.has_value());
  }
}

struct NgbLookup {
  const char* what;
  Os os;
  std::map<std::string, std::string> env;
  std::vector<std::string> present;  // files that exist
  std::string ngb_library;
};

TEST(Settings, NgbLibraryLookupOrder) {
  const std::string beside = "/opt/corvana/libngb_linux.so";
  const NgbLookup cases[] = {
      {"environment wins over both files", Os::Linux, {{"CORVANA_NGB_LIBRARY", "/x/ngb.so"}},
       {beside, kSystemNgbLibrary}, "/x/ngb.so"},
      {"a copy beside the program wins", Os::Linux, {}, {beside, kSystemNgbLibrary}, beside},
      {"the system copy when none is beside", Os::Linux, {}, {kSystemNgbLibrary}, kSystemNgbLibrary},
      {"neither: the program's folder, named in the load error", Os::Linux, {}, {}, beside},
      {"an empty variable counts as unset", Os::Linux, {{"CORVANA_NGB_LIBRARY", ""}},
       {kSystemNgbLibrary}, kSystemNgbLibrary},
      {"MAC never looks in the Linux system folder", Os::Mac, {}, {kSystemNgbLibrary},
       "/opt/corvana/libngb_mac_universal.dylib"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto exists = [&c](const std::string& path) {
      return std::find(c.present.begin(), c.present.end(), path) != c.present.end();
    };
    EXPECT_EQ(load_settings(env_of(c.env), c.os, "/opt/corvana", exists).ngb_library, c.ngb_library);
  }
}

TEST(Settings, BadSecondsKeepTheDefaults) {
  for (const char* bad : {"", "0", "-4", "12s", "x"}) {
    const auto s = load_settings(env_of({{"CORVANA_UPLOAD_TIMEOUT", bad}, {"CORVANA_OUTBOX_RETRY", bad}}),
                                 Os::Linux, "/app");
    EXPECT_EQ(s.upload_timeout, std::chrono::seconds(25)) << bad;
    EXPECT_EQ(s.outbox_retry, std::chrono::seconds(60)) << bad;
  }
  // A day count past a century is a mistake, not a wish to keep for ever.
  for (const char* bad : {"", "0", "-4", "3d", "36501", "99999999999999999999"}) {
    const auto s = load_settings(env_of({{"CORVANA_REJECTED_DAYS", bad}}), Os::Linux, "/app");
    EXPECT_EQ(s.rejected_days, std::chrono::days(30)) << bad;
  }
  EXPECT_EQ(load_settings(env_of({{"CORVANA_REJECTED_DAYS", "36500"}}), Os::Linux, "/app").rejected_days,
            std::chrono::days(36500));
}

// The proxy variables are read under the names libcurl reads, lower case
// first; an empty value counts as unset.
TEST(Settings, ProxyVariablesFollowLibcurlsNames) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    ProxySettings expected;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"lower case",
       {{"http_proxy", "h:1"}, {"https_proxy", "s:2"}, {"all_proxy", "a:3"}, {"no_proxy", "n"}},
       {"h:1", "s:2", "a:3", "n"}},
      {"upper case; HTTP_PROXY is never read",
       {{"HTTP_PROXY", "H:1"}, {"HTTPS_PROXY", "S:2"}, {"ALL_PROXY", "A:3"}, {"NO_PROXY", "N"}},
       {std::nullopt, "S:2", "A:3", "N"}},
      {"lower case wins", {{"https_proxy", "s:2"}, {"HTTPS_PROXY", "S:2"}, {"no_proxy", "n"}, {"NO_PROXY", "N"}},
       {std::nullopt, "s:2", std::nullopt, "n"}},
      {"empty lower case falls back", {{"https_proxy", ""}, {"HTTPS_PROXY", "S:2"}, {"no_proxy", ""}},
       {std::nullopt, "S:2", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = load_settings(env_of(c.env), Os::Linux, "/app").proxy;
    EXPECT_EQ(p.http_proxy, c.expected.http_proxy);
    EXPECT_EQ(p.https_proxy, c.expected.https_proxy);
    EXPECT_EQ(p.all_proxy, c.expected.all_proxy);
    EXPECT_EQ(p.no_proxy, c.expected.no_proxy);
  }
}

TEST(Settings, SupportLogFolder) {
  struct Case {
    Os os;
    std::map<std::string, std::string> env;
    std::optional<std::string> dir;
  };
  const Case cases[] = {
      {Os::Linux, {{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}}, "/s/corvana"},
      {Os::Linux, {{"XDG_STATE_HOME", ""}, {"HOME", "/h"}}, "/h/.local/state/corvana"},
      {Os::Mac, {{"HOME", "/Users/d"}}, "/Users/d/Library/Logs/Corvana"},
      {Os::Win, {{"LOCALAPPDATA", "C:\\L"}}, "C:\\L\\Corvana\\Logs"},
      {Os::Win, {}, std::nullopt},
      {Os::Linux, {{"CORVANA_LOG_DIR", "/var/x"}, {"XDG_STATE_HOME", "/s"}}, "/var/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.os)) + " " + c.dir.value_or("unset"));
    EXPECT_EQ(load_settings(env_of(c.env), c.os, "/app").log_dir, c.dir);
  }
  for (const auto& [text, bytes] : std::map<std::string, std::uint64_t>{
           {"4096", 4096}, {"0", 5u << 20}, {"-1", 5u << 20}, {"1k", 5u << 20}}) {
    EXPECT_EQ(load_settings(env_of({{"CORVANA_LOG_ROTATE_BYTES", text}}), Os::Linux, "/app")
                  .log_rotate_bytes,
              bytes)
        << text;
  }
}

TEST(Settings, JoinPathUsesPlatformSeparator) {
  EXPECT_EQ(join_path(Os::Win, "C:\\L", "nadiData.txt"), "C:\\L\\nadiData.txt");
  EXPECT_EQ(join_path(Os::Mac, "/Library/Caches", "nadiData.txt"), "/Library/Caches/nadiData.txt");
  EXPECT_EQ(join_path(Os::Linux, "/c/", "n"), "/c/n");
}

}  // namespace
}  // namespace corvana
