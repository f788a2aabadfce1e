/*
 * The constructor picks one of two routes by the ending of argv[0], and later calls tell them
 * apart by whether socket_ or process_ is set. Output travels in two stages: a helper thread
 * appends it to Shared under the mutex, then a waiting call of the owner moves it into out_ and
 * err_. So output() and errors() show what the last read_line(), wait_for_output() or wait_exit()
 * took over, not what has arrived since. The threads hold a pointer to Shared and copies of the
 * handles, never the ChildProcess itself, which is why an instance can be moved while they run.
 * Teardown has a fixed order: stop the child, wake the threads, join them, then close what they
 * were using.
 */
#pragma once
// ChildProcess on Windows (see child_process.h).
//
// A Linux program (any argv[0] not ending in ".exe") is started by the host
// spawner whose loopback port CORVANA_TEST_SPAWNER names; the connection
// carries its output, its stdin, signals and its end. A Windows program is
// started with CreateProcessW and pipes. Either way, helper threads read
// into one state under a mutex, and the owner's calls wait on its condition
// variable; finish() joins them.
//
// A Windows program's "\r\n" line ends read as "\n".
//
// Signals: a Linux child gets the signal itself. A Windows child has no
// outside request to end gracefully, so stop() and signal() end it with
// TerminateProcess; exit_code() is unset then, as for a signal on Linux.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef SIGKILL
// These three are the Linux numbers, since signal() sends the number as text to a Linux host; the
// Windows headers do not define the names.
#define SIGKILL 9
#endif
#ifndef SIGSTOP
#define SIGSTOP 19
#endif
#ifndef SIGCONT
#define SIGCONT 18
#endif

namespace corvana::test {

namespace child_detail {

// UTF-8 to UTF-16 in two calls: the first only measures, the second fills. The length is passed
// explicitly, so no terminator is counted. Empty text returns early because the API treats a zero
// length as an error.
inline std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Quoted so that the child's CommandLineToArgvW gives back `arg`.
inline void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  // An argument with no blanks or quotes goes in as it is, backslashes included. An empty one must
  // still be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    // Backslashes are special only in front of a quote, so a run is counted first and written once
    // the character after it is known. For a\"b the run is 1, giving 1 * 2 + 1 = 3 backslashes and
    // then the quote.
    std::size_t slashes = 0;
    while (it != arg.end() && *it == L'\\') ++it, ++slashes;
    if (it == arg.end()) {
      // The run stands before the closing quote, so it is doubled; otherwise its last backslash
      // would escape that quote. The argument "a b\" ends in two backslashes inside the quotes.
      line.append(slashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(slashes * 2 + 1, L'\\');
    } else {
      line.append(slashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

// Ignores case, so "Peer.EXE" counts as a Windows program, while "node" or a script name goes to
// the host spawner. The cast to unsigned char matters because std::tolower is undefined for
// negative values.
inline bool ends_with_exe(const std::string& program) {
  if (program.size() < 4) return false;
  std::string tail = program.substr(program.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".exe";
}

struct Winsock {
  Winsock() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() { ::WSACleanup(); }
};

// The function-local static starts Winsock on the first call, once per process even when threads
// race, and cleans up at program exit.
inline void need_winsock() { static Winsock winsock; }

// What the helper threads hand to the owner.
struct Shared {
  // Guards every other field here; whoever changes one notifies `changed` while still holding it.
  std::mutex mutex;
  std::condition_variable changed;
  std::string out, err;
  // Start as true only for piped streams, so that waiting for the end does not wait for a stream
  // nobody reads.
  bool out_open = false, err_open = false;
  // Separate from the stream flags: a child can have ended while its last output is still on the
  // way.
  bool ended = false;
  std::optional<int> status;
};

}  // namespace child_detail

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::vector<std::string> env;  // "NAME=value": added to, or replacing, this process's environment
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    bool pipe_stderr = false;
  };
  enum class LineEnd { Line, TimedOut, Closed };
  // Used only for a child behind the spawner; a Windows child is ended without a grace period.
  static constexpr std::chrono::milliseconds kGrace{5000};

  ChildProcess() = default;
  explicit ChildProcess(Options options) {
    if (options.argv.empty()) throw std::runtime_error("ChildProcess: no program");
    // Must exist, with its stream flags set, before either start function runs, because the
    // threads they launch take its address.
    shared_ = std::make_unique<child_detail::Shared>();
    shared_->out_open = options.pipe_stdout;
    shared_->err_open = options.pipe_stderr;
    if (child_detail::ends_with_exe(options.argv[0]))
      start_local(options);
    else
      start_remote(options);
  }

  ~ChildProcess() { finish(); }

  ChildProcess(ChildProcess&& other) noexcept { take(other); }
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      // The old child has to be stopped and its threads joined first: assigning over a joinable
      // std::thread terminates the program.
      finish();
      take(other);
    }
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  static bool run(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::minutes(5)) {
    // Nothing is piped, so the wait ends as soon as the child does. If the limit passes, the
    // destructor stops the child.
    ChildProcess child(Options{.argv = std::move(argv)});
    return child.wait_exit(limit) && child.exit_code() == 0;
  }

  // For a Linux child this is the process id on the host as the spawner reported it, so it means
  // nothing to Windows process calls.
  long pid() const { return running() ? pid_ : -1; }
  bool running() const {
    // There is no shared state in a default-constructed or moved-from instance, which therefore
    // counts as having no child.
    if (!shared_) return false;
    std::lock_guard lock(shared_->mutex);
    return !shared_->ended;
  }
  std::optional<int> exit_code() const {
    if (!shared_) return std::nullopt;
    std::lock_guard lock(shared_->mutex);
    return shared_->status;
  }

  const std::string& output() const { return out_; }
  const std::string& errors() const { return err_; }

  void write_stdin(const std::string& text) {
    if (socket_ != INVALID_SOCKET) {
      send_frame('I', text);
    } else if (stdin_) {
      std::size_t done = 0;
      // WriteFile may take part of the text, so the loop goes on from what was accepted. A failed
      // write, as when the child has closed its end, drops the rest silently.
      while (done < text.size()) {
        DWORD n = 0;
        if (!::WriteFile(stdin_, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr)) break;
        done += n;
      }
    }
  }
  void close_stdin() noexcept {
    if (socket_ != INVALID_SOCKET) {
      // The flag keeps the frame from being sent twice, since stop() calls this too and finish()
      // calls stop() again.
      if (!stdin_closed_) send_frame('i', {});
      stdin_closed_ = true;
    } else {
      close_handle(stdin_);
    }
  }

  void signal(int sig) const {
    if (!running()) return;
    if (socket_ != INVALID_SOCKET)
      send_frame('K', std::to_string(sig));
    else if (process_)
      ::TerminateProcess(process_, 1);
  }

  LineEnd read_line(std::string& line, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t end;
    while ((end = out_.find('\n')) == std::string::npos) {
      // Returns true for a found line and for a timeout alike, so out_ is searched again to tell
      // them apart. False means both streams are closed, and what is left becomes the unfinished
      // last line.
      const bool open = pump_until(deadline, [&] { return out_.find('\n') != std::string::npos; });
      if (out_.find('\n') != std::string::npos) break;
      line = std::exchange(out_, {});
      return open ? LineEnd::TimedOut : LineEnd::Closed;
    }
    // Searched again because after the break above `end` still holds npos from the loop condition.
    // With out_ = "a\nb" the caller gets "a" and "b" stays for the next call.
    end = out_.find('\n');
    line = out_.substr(0, end);
    out_.erase(0, end + 1);
    return LineEnd::Line;
  }

  bool wait_for_output(const std::string& needle, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The result is ignored, as it is also true on a timeout; the search below decides. Nothing is
    // taken off out_, so text from earlier reads matches at once and a needle split over two reads
    // is found.
    pump_until(deadline, [&] { return out_.find(needle) != std::string::npos; });
    return out_.find(needle) != std::string::npos;
  }

  bool wait_exit(std::chrono::milliseconds limit) {
    if (!shared_) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(shared_->mutex);
    // The end, and the output written just before it.
    const bool ended = shared_->changed.wait_until(lock, deadline, [&] {
      return shared_->ended && !shared_->out_open && !shared_->err_open;
    }) || shared_->ended;
    take_output(lock);
    return ended;
  }

  void stop(std::chrono::milliseconds grace = kGrace) noexcept {
    if (running()) {
      try {
        // Only a child behind the spawner can be asked to end; a Windows child goes straight to
        // TerminateProcess below.
        if (grace.count() > 0 && socket_ != INVALID_SOCKET) {
          send_frame('K', std::to_string(SIGTERM));
          wait_exit(grace);
        }
      } catch (...) {
      }
      if (running()) {
        if (socket_ != INVALID_SOCKET)
          send_frame('K', std::to_string(SIGKILL));
        else if (process_)
          ::TerminateProcess(process_, 1);
        try {
          // The kill takes effect asynchronously, so its end is awaited here, with a bound in case
          // the spawner does not report it.
          wait_exit(std::chrono::seconds(30));
        } catch (...) {
        }
      }
    }
    close_stdin();
  }

 private:
  static void close_handle(HANDLE& h) noexcept {
    if (h) ::CloseHandle(h);
    h = nullptr;
  }

  // Waits until `done` holds, the output streams and the child have all
  // ended, or the deadline passes, taking output meanwhile; false once
  // nothing more can come.
  template <typename Done>
  bool pump_until(std::chrono::steady_clock::time_point deadline, Done done) {
    if (!shared_) return false;
    std::unique_lock lock(shared_->mutex);
    for (;;) {
      // Output is moved over before each test because `done` looks at out_, not at the shared
      // buffer.
      take_output(lock);
      if (done()) return true;
      // Only the stream flags count here, not the child's end. A closed stdout with stderr still
      // open keeps waiting, and a child with nothing piped gives false at once.
      if (!shared_->out_open && !shared_->err_open && shared_->out.empty()) return false;
      if (shared_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
        take_output(lock);
        return true;
      }
    }
  }

  // The unused parameter makes callers show that they hold the lock. The exchange empties the
  // shared buffers, so no byte is taken twice.
  void take_output(std::unique_lock<std::mutex>&) {
    append_output(out_, std::exchange(shared_->out, {}));
    append_output(err_, std::exchange(shared_->err, {}));
  }

  // A Windows program's text streams end lines with "\r\n"; the tests read
  // lines as on Linux, so the pair becomes "\n" (also across two reads).
  void append_output(std::string& into, const std::string& data) const {
    // Starts at the last character already held, because a '\r' there may belong to a '\n' that
    // has only now come: "ab\r" followed by "\ncd" becomes "ab\ncd". Without process_, a Linux
    // child's bytes stay unchanged.
    const std::size_t from = into.empty() ? 0 : into.size() - 1;
    into += data;
    if (!process_) return;
    std::size_t kept = from;
    for (std::size_t i = from; i < into.size(); ++i)
      if (!(into[i] == '\r' && i + 1 < into.size() && into[i + 1] == '\n')) into[kept++] = into[i];
    into.resize(kept);
  }

  // ---- a Windows program ----
  void start_local(const Options& options) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE in_read = nullptr, out_write = nullptr, err_write = nullptr;
    HANDLE out_read = nullptr, err_read = nullptr;
    const auto make_pipe = [&](HANDLE& ours, HANDLE& theirs, bool child_reads) {
      HANDLE r, w;
      // Both ends are created inheritable, then ours is taken out of inheritance. Otherwise the
      // child would hold a copy of the writing end of its own stdin and never see it close.
      if (!::CreatePipe(&r, &w, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
      ours = child_reads ? w : r;
      theirs = child_reads ? r : w;
      ::SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
    };
    // Output pipes are named, with an overlapped reading end, so that a
    // reader can be stopped: a program Wine starts on the child's behalf
    // (its services) may inherit the writing end and keep it open for ever.
    const auto make_output_pipe = [&](HANDLE& ours, HANDLE& theirs) {
      static std::atomic<unsigned> serial{0};
      // Process id and serial number keep names apart between test processes and within one;
      // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if the name exists anyway.
      const std::wstring name = L"\\\\.\\pipe\\corvana-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                std::to_wstring(serial++);
      ours = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
      if (ours == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateNamedPipeW failed");
      // Opened without the overlapped flag, so the child gets an ordinary blocking handle, and
      // with `inherit`, so that it receives it at all.
      theirs = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
      if (theirs == INVALID_HANDLE_VALUE) {
        ::CloseHandle(ours);
        throw std::runtime_error("cannot open the writing end of an output pipe");
      }
    };
    if (options.pipe_stdin) make_pipe(stdin_, in_read, true);
    if (options.pipe_stdout) make_output_pipe(out_read, out_write);
    if (options.pipe_stderr) make_output_pipe(err_read, err_write);

    std::wstring command;
    for (const auto& arg : options.argv) child_detail::append_quoted(command, child_detail::wide(arg));
    std::wstring environment = merged_environment(options.env);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // With this flag all three handles are taken from the structure, so an unpiped stream has to
    // be given the test's own.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read ? in_read : ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out_write ? out_write : ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = err_write ? err_write : ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    // With no application name, the program is taken from the start of the command line.
    // CreateProcessW may write into that buffer, so it must be a mutable string.
    const BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                          CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup, &info);
    // Read before the handles are closed, as those calls may overwrite it.
    const DWORD error = ::GetLastError();
    // The child has its own copies now. If ours stayed open, the readers would not see the output
    // pipes end when the child does.
    for (HANDLE* h : {&in_read, &out_write, &err_write}) close_handle(*h);
    if (!started) {
      for (HANDLE* h : {&out_read, &err_read}) close_handle(*h);
      // No destructor runs after a constructor throws, so the member is closed here.
      close_handle(stdin_);
      throw std::runtime_error("cannot start " + options.argv[0] + " (error " + std::to_string(error) + ")");
    }
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = static_cast<long>(info.dwProcessId);

    child_detail::Shared* shared = shared_.get();
    // Manual reset, so one SetEvent wakes both readers and the waiting thread, and stays set for
    // any that look later.
    quit_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const auto reader = [shared, quit = quit_](HANDLE pipe, bool is_out) {
      char buf[4096];
      OVERLAPPED io{};
      io.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      for (;;) {
        DWORD n = 0;
        ::ResetEvent(io.hEvent);
        // A read that completes at once also sets the event, so both outcomes go through the same
        // wait. Any other error, such as a broken pipe, ends the loop.
        if (!::ReadFile(pipe, buf, sizeof buf, nullptr, &io) && ::GetLastError() != ERROR_IO_PENDING) break;
        const HANDLE waits[] = {io.hEvent, quit};
        // When both are signalled the lower index is reported, so data that has arrived is taken
        // before `quit` is obeyed. On `quit` the pending read is cancelled and waited out, because
        // it still refers to `buf` and `io` on this stack.
        if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
          ::CancelIoEx(pipe, &io);
          ::GetOverlappedResult(pipe, &io, &n, TRUE);
          break;
        }
        if (!::GetOverlappedResult(pipe, &io, &n, FALSE) || n == 0) break;
        std::lock_guard lock(shared->mutex);
        (is_out ? shared->out : shared->err).append(buf, n);
        shared->changed.notify_all();
      }
      ::CloseHandle(io.hEvent);
      ::CloseHandle(pipe);
      std::lock_guard lock(shared->mutex);
      (is_out ? shared->out_open : shared->err_open) = false;
      shared->changed.notify_all();
    };
    if (out_read) threads_.emplace_back(reader, out_read, true);
    if (err_read) threads_.emplace_back(reader, err_read, false);
    // Records the end of the process, then sets a time limit for the readers. It returns only
    // after the process has ended, so finish() has to stop the child before joining.
    threads_.emplace_back([shared, process = process_, quit = quit_] {
      ::WaitForSingleObject(process, INFINITE);
      DWORD code = 0;
      const bool known = ::GetExitCodeProcess(process, &code);
      {
        std::lock_guard lock(shared->mutex);
        shared->ended = true;
        // TerminateProcess from here gives 1 as well; what matters to the
        // tests is an exit the child chose.
        if (known) shared->status = static_cast<int>(code);
        shared->changed.notify_all();
      }
      // What it wrote just before its end has two seconds to arrive; a
      // writing end someone else inherited is not waited for.
      ::WaitForSingleObject(quit, 2000);
      ::SetEvent(quit);
    });
  }

  static std::wstring merged_environment(const std::vector<std::string>& own) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
      // The block is a row of zero-terminated strings closed by an empty one, so each step skips
      // one string and its terminator.
      for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) entries.emplace_back(e);
      ::FreeEnvironmentStringsW(block);
    }
    const auto name_of = [](const std::wstring& entry) {
      // Entries like "=C:=C:\x" name hidden variables; keep them whole.
      const auto eq = entry.find(L'=', 1);
      std::wstring name = entry.substr(0, eq);
      // Windows treats variable names without regard to case, so an added "PATH=..." must replace
      // an existing "Path=...".
      for (auto& c : name) c = static_cast<wchar_t>(std::towupper(c));
      return name;
    };
    for (const auto& o : own) {
      const std::wstring entry = child_detail::wide(o);
      // Earlier additions are erased too, so with "A=1" and "A=2" in `own` the last one wins.
      std::erase_if(entries, [&](const std::wstring& e) { return name_of(e) == name_of(entry); });
      entries.push_back(entry);
    }
    std::wstring block;
    for (const auto& e : entries) block += e + L'\0';
    block += L'\0';
    return block;
  }

  // ---- a Linux program, through the host spawner ----
  void start_remote(const Options& options) {
    const char* port = std::getenv("CORVANA_TEST_SPAWNER");
    if (!port || !*port)
      throw std::runtime_error("cannot start " + options.argv[0] +
                               ": CORVANA_TEST_SPAWNER is not set (scripts/test windows starts the host spawner)");
    child_detail::need_winsock();
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(std::atoi(port)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_ == INVALID_SOCKET || ::connect(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close_socket();
      throw std::runtime_error("cannot reach the host spawner on port " + std::string(port));
    }
    const BOOL on = TRUE;
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    // The request is one line of JSON, and what follows on the connection is frames. Only the
    // additions to the environment are sent; this process's own variables are not.
    const nlohmann::json request{{"argv", options.argv},
                                 {"env", options.env},
                                 {"stdin", options.pipe_stdin},
                                 {"stdout", options.pipe_stdout},
                                 {"stderr", options.pipe_stderr}};
    send_all(request.dump() + "\n");

    // The first frame says whether it started.
    char kind = 0;
    std::string payload;
    // 'S' carries the process id as text, 'F' the reason for a failure. This is read on the
    // owner's thread before the reader starts, so two threads do not read the socket at once.
    if (!read_frame(socket_, kind, payload) || kind != 'S') {
      close_socket();
      throw std::runtime_error("cannot start " + options.argv[0] + ": " +
                               (kind == 'F' ? payload : std::string("the host spawner gave no answer")));
    }
    pid_ = std::atol(payload.c_str());
    threads_.emplace_back([shared = shared_.get(), s = socket_] {
      char k = 0;
      std::string data;
      while (read_frame(s, k, data)) {
        std::lock_guard lock(shared->mutex);
        switch (k) {
          case 'O': shared->out += data; break;
          case 'E': shared->err += data; break;
          case 'o': shared->out_open = false; break;
          case 'e': shared->err_open = false; break;
          // "exit 3" gives status 3, read from the sixth character on. Any other payload leaves
          // the status unset. The stream flags are left alone, as output frames may still follow.
          case 'X':
            shared->ended = true;
            if (data.rfind("exit ", 0) == 0) shared->status = std::atoi(data.c_str() + 5);
            break;
          default: break;
        }
        shared->changed.notify_all();
      }
      // The connection is gone, so nothing more can come: everything is marked finished, even
      // without an 'X' frame, or the owner's waits would run to their deadlines.
      std::lock_guard lock(shared->mutex);
      shared->ended = true;
      shared->out_open = shared->err_open = false;
      shared->changed.notify_all();
    });
  }

  // recv may return fewer bytes than asked for, so it is repeated until `size` is reached. The cap
  // per call keeps the length within an int. False means the connection closed or failed, perhaps
  // with part of the data already stored.
  static bool recv_all(SOCKET s, char* into, std::size_t size) {
    while (size > 0) {
      const int n = ::recv(s, into, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
      if (n <= 0) return false;
      into += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // A frame is one byte of kind, four bytes of payload length with the highest first, then the
  // payload. A length of zero is valid, as for frames that only announce an event.
  static bool read_frame(SOCKET s, char& kind, std::string& payload) {
    unsigned char head[5];
    if (!recv_all(s, reinterpret_cast<char*>(head), sizeof head)) return false;
    kind = static_cast<char>(head[0]);
    const std::uint32_t size = (std::uint32_t{head[1]} << 24) | (std::uint32_t{head[2]} << 16) |
                               (std::uint32_t{head[3]} << 8) | std::uint32_t{head[4]};
    payload.assign(size, '\0');
    return size == 0 || recv_all(s, payload.data(), size);
  }

  void send_all(const std::string& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const int n = ::send(socket_, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
      // A lost connection is not reported to the caller.
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  void send_frame(char kind, const std::string& payload) const {
    std::string frame(5, '\0');
    frame[0] = kind;
    const auto size = static_cast<std::uint32_t>(payload.size());
    // Highest byte first, as read_frame() expects: a payload of 258 bytes gives 0, 0, 1, 2.
    for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
    send_all(frame + payload);
  }

  void close_socket() noexcept {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }

  void finish() noexcept {
    stop();
    // Closing the connection ends the spawner's side; the reader then sees
    // the end of the stream.
    if (socket_ != INVALID_SOCKET) ::shutdown(socket_, SD_BOTH);
    if (quit_) ::SetEvent(quit_);
    for (auto& t : threads_) t.join();
    threads_.clear();
    close_socket();
    close_handle(stdin_);
    close_handle(process_);
    close_handle(quit_);
  }

  void take(ChildProcess& other) noexcept {
    // The heap object keeps its address, so running threads go on writing to the same place. The
    // source is left without a child, and its destructor has nothing to stop.
    shared_ = std::move(other.shared_);
    threads_ = std::move(other.threads_);
    socket_ = std::exchange(other.socket_, INVALID_SOCKET);
    stdin_ = std::exchange(other.stdin_, nullptr);
    process_ = std::exchange(other.process_, nullptr);
    quit_ = std::exchange(other.quit_, nullptr);
    pid_ = std::exchange(other.pid_, -1);
    stdin_closed_ = std::exchange(other.stdin_closed_, false);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }

  std::unique_ptr<child_detail::Shared> shared_;
  // Must be joined before destruction, as destroying a joinable std::thread terminates the
  // program.
  std::vector<std::thread> threads_;
  // Set only for a child behind the spawner, just as process_ is set only for a Windows child.
  SOCKET socket_ = INVALID_SOCKET;
  HANDLE stdin_ = nullptr;
  HANDLE process_ = nullptr;
  HANDLE quit_ = nullptr;  // stops the readers of a Windows child
  long pid_ = -1;
  bool stdin_closed_ = false;
  // Touched by the owner's thread alone, so output() and errors() can return references without
  // the lock.
  std::string out_, err_;
};

}  // namespace corvana::test
