/*
 * Starts programs from an argument vector, either detached or waited for, with one implementation
 * for Windows and one for POSIX. On Windows both entry points go through start(), which joins the
 * vector into one quoted command line, and they close the handles it returns. On POSIX the vector
 * is passed on as it is, and SpawnSetup carries the settings that differ between the two.
 */
#include "update/process_spawn.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;
#endif

namespace corvana::update {

#ifdef _WIN32
namespace {

// The first call only measures and the second fills the buffer. With an explicit length no
// terminator is counted, and empty text returns early because the API rejects a length of zero.
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string last_error_text(const char* what) {
  return std::string(what) + " failed with error " + std::to_string(GetLastError());
}

// When ok is true, info holds open process and thread handles that the caller must close.
struct Started {
  PROCESS_INFORMATION info{};
  std::string error;
  bool ok = false;
};

Started start(const std::vector<std::string>& argv, DWORD flags) {
  Started s;
  if (argv.empty()) {
    s.error = "empty argument vector";
    return s;
  }
  std::vector<std::wstring> wide;
  for (const auto& a : argv) wide.push_back(widen(a));
  std::wstring command_line = windows_command_line(wide);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  // An application name with a path is run as given; a bare name is looked
  // up the usual way through the command line.
  const bool has_path = wide[0].find_first_of(L"\\/") != std::wstring::npos;
  // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
  // FALSE keeps this program's handles from being inherited.
  if (!CreateProcessW(has_path ? wide[0].c_str() : nullptr, command_line.data(), nullptr, nullptr,
                      FALSE, flags, nullptr, nullptr, &startup, &s.info)) {
    s.error = last_error_text("CreateProcess");
    return s;
  }
  s.ok = true;
  return s;
}

}  // namespace

std::wstring windows_command_line(const std::vector<std::wstring>& argv) {
  std::wstring line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) line += L' ';
    const std::wstring& arg = argv[i];
    // An empty argument needs quotes, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += arg;
      continue;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
      if (c == L'\\') {
        ++backslashes;
      } else if (c == L'"') {
        // Backslashes are special only before a quote: n of them become 2n + 1, so one backslash
        // and a quote turn into three backslashes and the quote.
        line.append(backslashes * 2 + 1, L'\\');
        line += c;
        backslashes = 0;
      } else {
        // Before an ordinary character the held-back backslashes are literal and go out unchanged.
        line.append(backslashes, L'\\');
        line += c;
        backslashes = 0;
      }
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
  }
  return line;
}

SpawnResult spawn_detached(const std::vector<std::string>& argv) {
  Started s = start(argv, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP);
  if (!s.ok) return {false, 0, s.error};
  CloseHandle(s.info.hThread);
  // Closing the handles does not end the child; it only gives up this program's hold on it.
  CloseHandle(s.info.hProcess);
  return {true, static_cast<long>(s.info.dwProcessId), {}};
}

RunResult run_and_wait(const std::vector<std::string>& argv) {
  Started s = start(argv, CREATE_NO_WINDOW);
  if (!s.ok) return {std::nullopt, s.error};
  CloseHandle(s.info.hThread);
  // The exit code is final only after the process has ended; before that the query reports it as
  // still active.
  WaitForSingleObject(s.info.hProcess, INFINITE);
  DWORD code = 0;
  const bool got = GetExitCodeProcess(s.info.hProcess, &code);
  CloseHandle(s.info.hProcess);
  if (!got) return {std::nullopt, last_error_text("GetExitCodeProcess")};
  // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
  return {static_cast<int>(code), {}};
}

#else  // POSIX

namespace {

// Owns the spawn attributes and file actions for one call.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  // A copy would destroy the same attributes and actions twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// The pointers borrow from argv, which must stay alive and unchanged until the spawn returns. The
// null entry marks the end of the list.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string spawn_error(const std::string& program, int code) {
  return "cannot start " + program + ": " + std::strerror(code);
}

}  // namespace

SpawnResult spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return {false, 0, "empty argument vector"};
  SpawnSetup setup;
#ifdef POSIX_SPAWN_SETSID
  // A session of its own detaches the child from this terminal; without the flag it stays in the
  // caller's session.
  posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSID);
#endif
  pid_t pid = 0;
  auto args = c_argv(argv);
  const int rc = posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
  // posix_spawnp returns the error code itself, so errno is not consulted.
  if (rc != 0) return {false, 0, spawn_error(argv[0], rc)};
  return {true, static_cast<long>(pid), {}};
}

RunResult run_and_wait(const std::vector<std::string>& argv) {
  if (argv.empty()) return {std::nullopt, "empty argument vector"};
  SpawnSetup setup;
  // Opened in the child only; this program's own output stays as it is.
  posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(setup.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  auto args = c_argv(argv);
  const int rc = posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
  if (rc != 0) return {std::nullopt, spawn_error(argv[0], rc)};
  int status = 0;
  pid_t waited = 0;
  // A signal handled here can interrupt the wait while the child still runs, so it is taken up
  // again.
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return {std::nullopt, std::string("waitpid: ") + std::strerror(errno)};
  if (WIFEXITED(status)) return {WEXITSTATUS(status), {}};
  // A child killed by a signal has no exit status, so none is made up for it.
  return {std::nullopt, argv[0] + " ended by signal " + std::to_string(WTERMSIG(status))};
}

#endif

}  // namespace corvana::update
