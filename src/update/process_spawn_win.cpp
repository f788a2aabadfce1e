// Windows processes through CreateProcessW.
//
// run_and_wait puts the child, created suspended, into a job object of its
// own before it runs a single instruction, so whatever it starts belongs to
// the job too: the time limit and a stop request terminate the whole job,
// and closing the job (KILL_ON_JOB_CLOSE) ends anything still left when the
// call returns. The child inherits exactly its three standard handles (a
// handle list), never another inheritable handle of this process.
#include "update/process_spawn.h"

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/wide_text.h"
#include "update/win_handle.h"

namespace corvana::update {
namespace {

std::string windows_error(const std::string& what, DWORD code) {
  return what + ": Windows error " + std::to_string(code);
}

// For the call that just failed: the code is taken before the text is built.
std::string last_error(const char* what) {
  const DWORD code = GetLastError();
  return windows_error(what, code);
}

// The standard handles a child gets; each must be inheritable.
struct ChildStdio {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
};

// The attribute list that limits what a child inherits to `handles`.
class InheritOnly {
 public:
  explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    std::sort(handles_.begin(), handles_.end());  // the list must not name a handle twice
    handles_.erase(std::unique(handles_.begin(), handles_.end()), handles_.end());
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error_ = GetLastError();
      return;
    }
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      error_ = GetLastError();
  }
  ~InheritOnly() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;

  DWORD error() const { return error_; }  // 0 when the list is ready
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // read by CreateProcess through the list
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DWORD error_ = 0;
};

struct Started {
  WinHandle process;
  WinHandle thread;
  DWORD process_id = 0;
  std::string error;  // set when it did not start
};

// Without `stdio` the child inherits nothing.
Started start(const std::vector<std::string>& argv, DWORD flags, const ChildStdio* stdio) {
  Started s;
  if (argv.empty()) {
    s.error = "empty argument vector";
    return s;
  }
  std::vector<std::wstring> wide;
  wide.reserve(argv.size());
  for (const auto& a : argv) wide.push_back(wide_of(a));
  std::optional<std::wstring> command_line = windows_command_line(wide);
  if (!command_line) {
    s.error = "cannot start " + argv[0] + ": a program name cannot hold a '\"'";
    return s;
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(STARTUPINFOW);
  std::optional<InheritOnly> inherit;
  if (stdio) {
    inherit.emplace(std::vector<HANDLE>{stdio->input, stdio->output, stdio->error});
    if (inherit->error() != 0) {
      s.error = windows_error("cannot start " + argv[0] + ": handle list", inherit->error());
      return s;
    }
    startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = stdio->input;
    startup.StartupInfo.hStdOutput = stdio->output;
    startup.StartupInfo.hStdError = stdio->error;
    startup.lpAttributeList = inherit->get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  // A program named with a path is run as given; a bare name is looked up
  // the usual way through the command line.
  const bool has_path = wide[0].find_first_of(L"\\/") != std::wstring::npos;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(has_path ? wide[0].c_str() : nullptr, command_line->data(), nullptr, nullptr,
                      stdio ? TRUE : FALSE, flags, nullptr, nullptr, &startup.StartupInfo, &info)) {
    const DWORD code = GetLastError();
    s.error = windows_error("cannot start " + argv[0], code);
    return s;
  }
  s.process = WinHandle(info.hProcess);
  s.thread = WinHandle(info.hThread);
  s.process_id = info.dwProcessId;
  return s;
}

// Watches one child on a thread of its own: reads its output to the end,
// then waits until the child has ended. The destructor joins.
class ChildWatch {
 public:
  ChildWatch(HANDLE process, HANDLE output) : process_(process), output_(output) {
    thread_ = std::thread([this] { watch(); });
  }
  ~ChildWatch() {
    if (thread_.joinable()) thread_.join();
  }
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // True once the child has ended and its output is closed; false when
  // `deadline` passed or a stop was requested first.
  bool wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token cancel) {
    std::unique_lock lock(mutex_);
    return ended_changed_.wait_until(lock, cancel, deadline, [this] { return ended_; });
  }
  void wait() {
    std::unique_lock lock(mutex_);
    ended_changed_.wait(lock, [this] { return ended_; });
  }
  std::string take_output() {
    if (thread_.joinable()) thread_.join();
    return std::move(output_text_);
  }

 private:
  void watch() {
    if (output_) {
      char buffer[4096];
      DWORD n = 0;
      // Fails with ERROR_BROKEN_PIPE once every write end is closed.
      while (ReadFile(output_, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        const std::size_t room = kRunOutputCap - std::min(kRunOutputCap, output_text_.size());
        output_text_.append(buffer, std::min<std::size_t>(room, n));
      }
    }
    WaitForSingleObject(process_, INFINITE);
    std::lock_guard lock(mutex_);
    ended_ = true;
    ended_changed_.notify_all();
  }

  const HANDLE process_;
  const HANDLE output_;       // nullptr: nothing to read
  std::string output_text_;   // written by the watch thread until it ends
  std::mutex mutex_;
  std::condition_variable_any ended_changed_;
  bool ended_ = false;  // guarded by mutex_
  std::thread thread_;
};

WinHandle open_nul(DWORD access) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return WinHandle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                               nullptr));
}

}  // namespace

std::optional<std::wstring> windows_command_line(const std::vector<std::wstring>& argv) {
  if (argv.empty()) return std::nullopt;
  // The program name is read up to the next blank, or inside quotes up to
  // the next quote, with no escapes at all: it can be quoted but never hold
  // a quote, and its backslashes stay as they are (a trailing one too).
  const std::wstring& program = argv[0];
  if (program.find(L'"') != std::wstring::npos) return std::nullopt;
  std::wstring line;
  if (program.empty() || program.find_first_of(L" \t\n\v") != std::wstring::npos) {
    line += L'"';
    line += program;
    line += L'"';
  } else {
    line += program;
  }
  // The other arguments: backslashes count only before a quote, where each
  // one is doubled and the quote escaped; inside quotes, the backslashes
  // before the closing quote are doubled as well.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    line += L' ';
    const std::wstring& arg = argv[i];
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
        line.append(backslashes * 2 + 1, L'\\');
        line += c;
        backslashes = 0;
      } else {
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
  Started s = start(argv, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr);
  if (!s.error.empty()) return {false, 0, s.error};
  return {true, static_cast<long>(s.process_id), {}};
}

RunResult run_and_wait(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return {std::nullopt, "empty argument vector", {}};

  // Standard input reads nothing; standard error, and output unless it is
  // captured, go nowhere.
  WinHandle nul_in = open_nul(GENERIC_READ);
  WinHandle nul_out = open_nul(GENERIC_WRITE);
  if (!nul_in || !nul_out) return {std::nullopt, last_error("cannot open NUL"), {}};
  WinHandle output_read;
  WinHandle output_write;
  if (options.capture_output) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!CreatePipe(&r, &w, &inheritable, 0)) return {std::nullopt, last_error("pipe"), {}};
    output_read = WinHandle(r);
    output_write = WinHandle(w);
    // Only the child's end is inherited; ours must not keep the pipe open
    // in some other child.
    if (!SetHandleInformation(output_read.get(), HANDLE_FLAG_INHERIT, 0))
      return {std::nullopt, last_error("pipe"), {}};
  }

  WinHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return {std::nullopt, last_error("job object"), {}};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return {std::nullopt, last_error("job object"), {}};

  const ChildStdio stdio{nul_in.get(), options.capture_output ? output_write.get() : nul_out.get(), nul_out.get()};
  Started child = start(argv, CREATE_NO_WINDOW | CREATE_SUSPENDED, &stdio);
  if (!child.error.empty()) return {std::nullopt, child.error, {}};
  if (!AssignProcessToJobObject(job.get(), child.process.get())) {
    const DWORD code = GetLastError();
    TerminateProcess(child.process.get(), 1);  // still suspended: it has run nothing
    return {std::nullopt, windows_error("cannot start " + argv[0] + ": job object", code), {}};
  }
  if (ResumeThread(child.thread.get()) == static_cast<DWORD>(-1)) {
    const DWORD code = GetLastError();
    TerminateJobObject(job.get(), 1);
    return {std::nullopt, windows_error("cannot start " + argv[0] + ": resume", code), {}};
  }
  child.thread.reset();
  // The child holds its own copies now; ours would keep its output open.
  output_write.reset();
  nul_in.reset();
  nul_out.reset();

  RunResult result;
  bool stopped = false;
  {
    ChildWatch watch(child.process.get(), output_read.get());
    const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
    if (!watch.wait_until(deadline, options.cancel)) {
      stopped = true;
      // The job holds the child and all it started, so the output pipe
      // closes with them.
      if (!TerminateJobObject(job.get(), 1)) TerminateProcess(child.process.get(), 1);
      watch.wait();
    }
    result.output = watch.take_output();
  }
  job.reset();  // ends whatever the child left running

  if (stopped) {
    result.error = options.cancel.stop_requested()
                       ? argv[0] + " was stopped: the check was cancelled"
                       : argv[0] + " did not finish within " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.time_limit).count()) +
                             " s and was stopped";
    return result;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(child.process.get(), &code)) {
    const DWORD error = GetLastError();
    result.error = windows_error("exit code of " + argv[0], error);
    return result;
  }
  result.exit_status = static_cast<int>(code);
  return result;
}

}  // namespace corvana::update
#endif  // _WIN32
