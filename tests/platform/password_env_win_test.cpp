// CORVANA_PASSWORD on Windows: taken as UTF-8 whatever the ANSI code page,
// under its name in any case, and left nowhere: not in the C runtime's
// copies of the environment, not in the process's block that children
// inherit.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cwchar>
#include <string>

#include "platform/settings.h"

namespace corvana {
namespace {

std::wstring upper(std::wstring text) {
  for (wchar_t& c : text)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  return text;
}

// Where an entry naming the variable, or the value, still is.
std::string traces(const std::wstring& value) {
  std::string found;
  const auto look = [&](const std::wstring& entry, const char* where) {
    if (upper(entry).starts_with(L"CORVANA_PASSWORD=")) found += std::string(where) + " has the name; ";
    if (!value.empty() && entry.find(value) != std::wstring::npos) found += std::string(where) + " has the value; ";
  };
  if (wchar_t* block = GetEnvironmentStringsW()) {  // what a child inherits
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) look(e, "the process block");
    FreeEnvironmentStringsW(block);
  }
  for (wchar_t** e = _wenviron; e && *e; ++e) look(*e, "the wide C environment");
  for (char** e = _environ; e && *e; ++e) {
    const std::string entry(*e);
    look(std::wstring(entry.begin(), entry.end()), "the narrow C environment");
  }
  if (std::getenv("CORVANA_PASSWORD")) found += "getenv; ";
  if (GetEnvironmentVariableW(L"CORVANA_PASSWORD", nullptr, 0) != 0) found += "GetEnvironmentVariableW; ";
  return found;
}

TEST(PasswordEnvironmentWin, TakenOnceAndLeftNowhere) {
  enum class Set { CRuntime, BlockOnly, Unset };
  struct Case {
    const char* name;
    const wchar_t* variable;
    std::wstring value;
    Set how;
    std::optional<std::string> taken;
  };
  const Case cases[] = {
      {"set", L"CORVANA_PASSWORD", L"Pw-env-7f3a", Set::CRuntime, "Pw-env-7f3a"},
      {"value with = and blanks", L"CORVANA_PASSWORD", L"a=b c", Set::CRuntime, "a=b c"},
      {"outside the ANSI code page", L"CORVANA_PASSWORD", L"Pw-\u00fc\u20ac\u0416-7", Set::CRuntime,
       "Pw-\xc3\xbc\xe2\x82\xac\xd0\x96-7"},
      {"name in another case", L"Corvana_Password", L"mixed-case-pw", Set::CRuntime, "mixed-case-pw"},
      {"only in the process block", L"CORVANA_PASSWORD", L"block-pw", Set::BlockOnly, "block-pw"},
      {"empty", L"CORVANA_PASSWORD", L"", Set::BlockOnly, ""},
      {"unset", L"CORVANA_PASSWORD", L"", Set::Unset, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.how == Set::CRuntime) {
      _wgetenv(L"PATH");  // the wide copy exists, as once anything asked for it
      ASSERT_EQ(_wputenv_s(c.variable, c.value.c_str()), 0);
    } else if (c.how == Set::BlockOnly) {
      ASSERT_TRUE(SetEnvironmentVariableW(c.variable, c.value.c_str()));
    }
    EXPECT_EQ(take_automation_password(), c.taken);
    EXPECT_EQ(traces(c.value), "");
    EXPECT_EQ(take_automation_password(), std::nullopt);
  }
}

}  // namespace
}  // namespace corvana
