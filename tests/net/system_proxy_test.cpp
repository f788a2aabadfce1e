// The Windows proxy settings as the linker reads them: WinHTTP's strings
// turned into ProxySettings, and the bypass list applied by the same proxy
// choice the proxy variables go through. Pure: runs on every platform.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/proxy_bypass.h"
#include "net/proxy_route.h"
#include "platform/system_proxy.h"

namespace corvana::net {
namespace {

TEST(SystemProxy, TurnsWinHttpStringsIntoProxySettings) {
  struct Case {
    const char* name;
    SystemProxyConfig config;
    std::optional<ProxySettings> expected;  // no value: no proxy
    bool automatic = false;
  };
  const auto settings = [](std::optional<std::string> http, std::optional<std::string> https,
                           std::optional<std::string> all, std::vector<std::string> bypass = {},
                           bool local = false) {
    ProxySettings p;
    p.http_proxy = std::move(http);
    p.https_proxy = std::move(https);
    p.all_proxy = std::move(all);
    p.bypass = std::move(bypass);
    p.bypass_local = local;
    return std::optional<ProxySettings>(p);
  };
  const Case cases[] = {
      {"Nothing", {}, std::nullopt},
      {"OneForEveryScheme", {.proxy = "proxy.clinic.example:8080"},
       settings(std::nullopt, std::nullopt, "http://proxy.clinic.example:8080")},
      {"PerScheme", {.proxy = "http=plain.example:80;https=secure.example:8443"},
       settings("http://plain.example:80", "http://secure.example:8443", std::nullopt)},
      {"PerSchemeBlankSeparatedAndUpperCase", {.proxy = "  HTTPS=secure.example:8443 \t HTTP=plain.example:80  "},
       settings("http://plain.example:80", "http://secure.example:8443", std::nullopt)},
      {"OtherSchemesLeftOut", {.proxy = "ftp=ftp.example:21;socks=socks.example:1080;https=secure.example:3128"},
       settings(std::nullopt, "http://secure.example:3128", std::nullopt)},
      {"OnlySocksIsNoProxy", {.proxy = "socks=socks.example:1080", .bypass = "<local>"}, std::nullopt},
      {"FirstOfEachKindCounts", {.proxy = "a.example:1;b.example:2;https=c.example:3;https=d.example:4"},
       settings(std::nullopt, "http://c.example:3", "http://a.example:1")},
      {"SchemeWrittenOnTheServer", {.proxy = "https=http://secure.example:3128"},
       settings(std::nullopt, "http://secure.example:3128", std::nullopt)},
      {"EmptyServerSkipped", {.proxy = "https=;http=plain.example:80"},
       settings("http://plain.example:80", std::nullopt, std::nullopt)},
      // A login written into the setting stays in the URL, as in a variable.
      {"LoginKept", {.proxy = "https=alice:s3cret@secure.example:3128"},
       settings(std::nullopt, "http://alice:s3cret@secure.example:3128", std::nullopt)},
      {"BypassSeparators", {.proxy = "p.example:1", .bypass = "a.example;b.example  c.example\t;;*.Example.ORG"},
       settings(std::nullopt, std::nullopt, "http://p.example:1",
                {"a.example", "b.example", "c.example", "*.example.org"})},
      {"BypassLocal", {.proxy = "p.example:1", .bypass = "<LOCAL>; 10.*; <local>; 10.*"},
       settings(std::nullopt, std::nullopt, "http://p.example:1", {"10.*"}, true)},
      {"AutoDetectWithAFixedProxy", {.auto_detect = true, .proxy = "p.example:1"},
       settings(std::nullopt, std::nullopt, "http://p.example:1"), true},
      {"ScriptAlone", {.auto_config_url = "http://wpad.example/proxy.pac"}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SystemProxy got = system_proxy_from(c.config);
    EXPECT_EQ(got.proxy, c.expected);
    EXPECT_EQ(got.automatic, c.automatic);
  }
}

TEST(SystemProxy, BypassListReadAsWindowsReadsIt) {
  struct Case {
    std::vector<std::string> entries;
    bool local;
    const char* host;
    bool direct;
  };
  const Case cases[] = {
      // A wildcard covers the names below, not the domain itself.
      {{"*.example.org"}, false, "a.example.org", true},
      {{"*.example.org"}, false, "a.b.example.org", true},
      {{"*.example.org"}, false, "example.org", false},
      {{"*.example.org"}, false, "badexample.org", false},
      {{"*.example.org"}, false, "A.Example.ORG.", true},
      // Without a wildcard: that host alone.
      {{"example.org"}, false, "example.org", true},
      {{"example.org"}, false, "www.example.org", false},
      {{"10.*"}, false, "10.1.2.3", true},
      {{"10.*"}, false, "110.1.2.3", false},
      {{"*intranet*"}, false, "my-intranet-host.example", true},
      {{"192.168.1.?"}, false, "192.168.1.5", false},  // only "*" is a wildcard
      {{"a.example", "*.b.example"}, false, "x.b.example", true},
      {{}, false, "localhost", false},
      // <local>: names without a dot and the loopback addresses.
      {{}, true, "intranet", true},
      {{}, true, "localhost", true},
      {{}, true, "127.0.0.1", true},
      {{}, true, "127.8.9.10", true},
      {{}, true, "::1", true},
      {{}, true, "fe80::1", false},
      {{}, true, "server.clinic.example", false},
      {{}, true, "10.0.0.1", false},
      {{"*"}, false, "anything.example", true},
      {{"*"}, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(bypass_matches(c.entries, c.local, c.host), c.direct);
  }
}

// The settings from Windows go through the proxy variables' own choice: the
// scheme's proxy, the bypass list, the login kept out of every shown text.
TEST(SystemProxy, ChoiceUsesTheSchemesProxyAndTheBypassList) {
  const auto system = system_proxy_from({.proxy = "http=plain.example:80;https=alice:s3cret@secure.example:3128",
                                         .bypass = "<local>;*.clinic.example"});
  ASSERT_TRUE(system.proxy);
  struct Case {
    bool tls;
    const char* host;
    std::optional<std::string> shown;
  };
  const Case cases[] = {
      {true, "backend.corvana.example", "http://secure.example:3128"},
      {false, "backend.corvana.example", "http://plain.example:80"},
      {true, "records.clinic.example", std::nullopt},
      {true, "intranet", std::nullopt},
      {true, "127.0.0.1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const ProxyChoice choice = choose_proxy(*system.proxy, c.tls, c.host);
    EXPECT_EQ(choice.error, "");
    EXPECT_EQ(choice.proxy ? std::optional(choice.proxy->shown) : std::nullopt, c.shown);
  }
  const ProxyChoice secure = choose_proxy(*system.proxy, true, "backend.corvana.example");
  ASSERT_TRUE(secure.proxy);
  EXPECT_EQ(secure.proxy->authorization, "Basic YWxpY2U6czNjcmV0");
  EXPECT_EQ(secure.proxy->shown.find("s3cret"), std::string::npos);
  EXPECT_EQ(automatic_proxy_note(system_proxy_from({.auto_detect = true, .proxy = "alice:s3cret@p.example:1"}))
                .find("s3cret"),
            std::string::npos);
}

// What detection or a script answers for one address, as the settings for
// that address: DIRECT and a list without an HTTP proxy go straight.
TEST(SystemProxy, AScriptAnswerBecomesTheSettingsForItsAddress) {
  struct Case {
    const char* name;
    ScriptAnswer answer;
    std::optional<std::string> all_proxy;
  };
  const Case cases[] = {
      {"direct", {.direct = true, .proxy = "ignored:1"}, std::nullopt},
      {"one proxy", {.proxy = "proxy.example:3128"}, "http://proxy.example:3128"},
      {"the first of a list", {.proxy = "a.example:1;b.example:2"}, "http://a.example:1"},
      {"only SOCKS", {.proxy = "socks=s.example:1080"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxySettings got = proxy_of_script_answer(c.answer);
    EXPECT_EQ(got.all_proxy, c.all_proxy);
    EXPECT_FALSE(got.http_proxy);
    EXPECT_FALSE(got.https_proxy);
  }
}

}  // namespace
}  // namespace corvana::net
