// The executable as a process, offscreen, against the local backend: the
// unattended end on a network failure, the automated login, and the flags.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "app_process.h"
#include "support/https_backend.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace corvana::gui::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvana::test::read_file;

// env() appends this path to the backend's URL, so the route set here is the answer the update
// check gets. The requests recorded under it also show whether a linker got as far as asking.
constexpr const char* kManifestPath = "/updates/version_info.json";
constexpr const char* kLoginPath = "/guna/v1/functions_android/function_new.php";
constexpr const char* kDevicesPath = "/guna/v1/functions_android/function.php";
// Distinctive enough that a find() in output, a log or an environment block can hit nothing but
// the password itself.
constexpr const char* kPassword = "Pw-7f3a!unique";

// Waits until the file at `path` holds `needle`; true when it does.
bool wait_for_file_text(const std::string& path, const std::string& needle,
                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The text is looked for before the deadline is checked, so even a zero limit reads the file
  // once. The wait can overrun `limit` by about one sleep and one read.
  while (read_file(path).find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Runs real linker processes against one backend shared by the whole suite. The tests judge a
// linker from outside: by its output, its exit status, the files it leaves and the requests the
// backend recorded.
class AppRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = std::make_unique<corvana::test::HttpsBackend>(); }
  static void TearDownTestSuite() { backend_.reset(); }
  void SetUp() override {
    // The backend outlives each test, so routes and recorded requests have to be dropped here.
    // SetUp runs once per TEST_F, not once per table row, which is why tests that count requests
    // in a loop reset again at the end of each case.
    backend_->reset();
#ifdef _WIN32
    // The remembered user and device live in the registry, which every linker
    // of this Wine prefix shares (on POSIX each run has its own config
    // folder): each case starts with none remembered.
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Corvana");
#endif
  }

  // An empty `manifest_url` selects the backend's own manifest route. A test passes another URL to
  // break the update check alone, while CORVANA_BACKEND_URL still points at the running backend.
  std::vector<std::string> env(const std::string& manifest_url = {}) const {
    // The proxy exclusion is given in both spellings because programs differ in which one they
    // read. Without it a proxy configured on the test machine could catch the loopback requests.
    return {"QT_QPA_PLATFORM=offscreen",
            "CORVANA_BACKEND_URL=" + backend_->url(),
            "CORVANA_MANIFEST_URL=" + (manifest_url.empty() ? backend_->url() + kManifestPath
                                                             : manifest_url),
            "CORVANA_CA_FILE=" + backend_->ca_file(),
            "CORVANA_PASSWORD=" + std::string(kPassword),
            "no_proxy=127.0.0.1,localhost",
            "NO_PROXY=127.0.0.1,localhost"};
  }

  // Sets up the path to a full login: a manifest naming 1.1.0, the version the linker itself
  // reports, an accepted login as user 42, and the two devices QX1 and ZV2. A test that needs
  // another login answer calls this first and then sets kLoginPath again.
  void serve_login() const {
    backend_->set_route(kManifestPath, 200, R"({"version":"1.1.0"})");
    backend_->set_route(kLoginPath, 200,
                        R"({"status":1,"user_id":42,"auth_token":"tok","fullname":"Dr Ann"})");
    backend_->set_route(kDevicesPath, 200,
                        R"({"pg_device_mapping":[{"device_id":"QX1"},{"device_id":"ZV2"}]})");
  }

  // Held by pointer so that the server lives from SetUpTestSuite to TearDownTestSuite instead of
  // starting during static initialisation.
  static inline std::unique_ptr<corvana::test::HttpsBackend> backend_;
};

TEST_F(AppRun, UnattendedNetworkFailureEndsWithStatusZero) {
  struct Case {
    const char* name;
    bool listening;
  };
  // Both cases must end alike: a page that arrives with status 200 but is no manifest counts as a
  // network failure, just as a refused connection does.
  for (const Case c : {Case{"HTML manifest", true}, Case{"nothing listening", false}}) {
    SCOPED_TRACE(c.name);
    backend_->set_route(kManifestPath, 200, "<html>portal</html>");
    AppProcess app(linker_executable(), {"--unattended"},
                   env(c.listening ? "" : "https://127.0.0.1:1/version_info.json"));
    const auto started = std::chrono::steady_clock::now();
    // wait_exit gives an unset optional on a timeout or a death by signal. That never equals 0, so
    // this one comparison covers those ends too.
    EXPECT_EQ(app.wait_exit(30s), 0) << app.out() << app.err();
    // The clock starts after the child was spawned, so the measured time can come out slightly
    // shorter than the child's own. The bound therefore sits 100 ms below the 3 s.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms) << "the box stays 3 s";
    EXPECT_NE(app.out().find("Error checking for updates: Network error - "), std::string::npos)
        << app.out();
    EXPECT_NE(app.out().find("Network Connectivity Issue: Unable to connect to the server. "
                             "Please check your network connection and try again.\n"),
              std::string::npos)
        << app.out();
    EXPECT_EQ(app.out().find("Login window shown"), std::string::npos);
  }
}

// Refused captures are kept a while, then deleted when the linker starts,
// before any window: here the start ends at the update check.
TEST_F(AppRun, OldRejectedCapturesAreDeletedAtStartUp) {
  // Declared before the linker, so it is destroyed after it: the process is gone before its cache
  // folder is.
  corvana::test::TempDir cache("corvana-app-cache");
  const fs::path rejected = fs::path(cache.path()) / "outbox" / "rejected";
  fs::create_directories(rejected);
  const auto now = fs::file_time_type::clock::now();
  // Both stems carry the same time stamp, so the name cannot decide which capture goes. What
  // differs is the modification time set below.
  for (const char* stem : {"20200101T000000Z_QX1_old", "20200101T000000Z_QX1_young"}) {
    for (const char* extension : {".json", ".form"}) {
      const fs::path file = rejected / (std::string(stem) + extension);
      std::ofstream(file) << "{}";
      // 31 and 29 days lie one day on either side of the 30-day limit, so the time the test takes
      // cannot tip the result. The time is set after the temporary stream has closed the file,
      // because a later write would renew it.
      fs::last_write_time(file, now - std::chrono::days(std::string(stem).ends_with("old") ? 31 : 29));
    }
  }
  backend_->set_route(kManifestPath, 200, "<html>portal</html>");
  std::vector<std::string> vars = env();
  vars.push_back("CORVANA_CACHE_DIR=" + cache.path());
  AppProcess app(linker_executable(), {"--unattended"}, vars);
  EXPECT_EQ(app.wait_exit(30s), 0) << app.out() << app.err();
  // The .json and .form files of one stem count as one capture: two files go, and the line says 1.
  EXPECT_NE(app.out().find("Deleted 1 rejected capture older than 30 days\n"), std::string::npos) << app.out();
  EXPECT_FALSE(fs::exists(rejected / "20200101T000000Z_QX1_old.form"));
  EXPECT_FALSE(fs::exists(rejected / "20200101T000000Z_QX1_old.json"));
  EXPECT_TRUE(fs::exists(rejected / "20200101T000000Z_QX1_young.form"));
  EXPECT_TRUE(fs::exists(rejected / "20200101T000000Z_QX1_young.json"));
}

TEST_F(AppRun, AutomatedLoginSelectsTheDevice) {
  struct Case {
    const char* name;
    bool from_stdin;
  };
  for (const Case c : {Case{"CORVANA_PASSWORD", false}, Case{"--password-stdin", true}}) {
    SCOPED_TRACE(c.name);
    serve_login();
    std::vector<std::string> args = {"--unattended", "--user", "ann", "--device", "ZV2",
                                     "--connect"};
    auto environment = env();
    if (c.from_stdin) {
      args.push_back("--password-stdin");
      // A wrong password in the environment shows which source wins: the form checked below must
      // hold the one from standard input.
      environment.push_back("CORVANA_PASSWORD=not-this-one");
    }
    AppProcess app(linker_executable(), args, environment);
    if (c.from_stdin) {
      // The newline ends the password and is not part of it; the form check below would fail if it
      // were sent along.
      app.write_stdin(std::string(kPassword) + "\n");
      app.close_stdin();
    }
    EXPECT_TRUE(app.wait_for_output("New value: ZV2\n", 30s)) << app.out() << app.err();
    // out() holds what has been read so far, so this also requires the user id line to come no
    // later than the device line just waited for.
    EXPECT_NE(app.out().find("Userid 42\n"), std::string::npos) << app.out();
    const auto login = backend_->requests(kLoginPath);
    // Asserted rather than expected, since the next lines index into the first request. The form
    // is an ordered list of name and value pairs, with the user name at index 1 and the password
    // at index 2.
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0]["form"][1], nlohmann::json::array({"user_name", "ann"}));
    EXPECT_EQ(login[0]["form"][2], nlohmann::json::array({"password", kPassword}));
    EXPECT_EQ(backend_->requests(kDevicesPath).size(), 1u);
#ifndef _WIN32  // the platform tests check the Windows environment copies
    // Gone from the environment block a dump or another user's tool would read.
    const std::string block = read_file("/proc/" + std::to_string(app.pid()) + "/environ");
    // Guards the two searches below, which would pass on an empty text. The block has to be read
    // while the linker still runs, hence before kill_now.
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(block.find(kPassword), std::string::npos);
    EXPECT_EQ(block.find("CORVANA_PASSWORD"), std::string::npos);
#endif
    app.kill_now();
    EXPECT_EQ(app.out().find(kPassword), std::string::npos);
    EXPECT_EQ(app.err().find(kPassword), std::string::npos);
    // Clears the recorded requests; otherwise the second case would find two logins where it
    // expects one.
    backend_->reset();
  }
}

// The automation password becomes a secret only once the backend has taken
// it, as a typed one does: a short word that failed to log in rewrites no
// console line, and the same word is masked once its login succeeded.
TEST_F(AppRun, AnAutomationPasswordIsASecretOnlyOnceItsLoginSucceeded) {
#ifdef _WIN32
  GTEST_SKIP() << "closes the linker with SIGTERM";
#else
  const std::string word = "closing";  // a word of the close's own line
  struct Case {
    const char* name;
    bool from_stdin;
    int status;
    const char* answer;
    // A refusal prints no console line to wait for, so those rows hold nullptr and go straight to
    // the signal.
    const char* answered;  // the line that shows the answer was taken, if any
    const char* close_line;
  };
  const Case cases[] = {
      {"refused, CORVANA_PASSWORD", false, 200, R"({"status":0})", nullptr,
       "Received SIGTERM: closing the linker\n"},
      {"refused, --password-stdin", true, 200, R"({"status":0})", nullptr,
       "Received SIGTERM: closing the linker\n"},
      {"server error", false, 500, "busy", "Network Error: the server answered with status 500\n",
       "Received SIGTERM: closing the linker\n"},
      {"accepted", false, 200, R"({"status":1,"user_id":42,"auth_token":"tok","fullname":"Dr Ann"})",
       "Userid 42\n", "Received SIGTERM: *** the linker\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_login();
    // Must follow serve_login, which has just set the accepting answer on the same path.
    backend_->set_route(kLoginPath, c.status, c.answer);
    std::vector<std::string> args = {"--user", "ann"};
    auto environment = env();
    if (c.from_stdin) {
      args.push_back("--password-stdin");
    } else {
      // Matches the whole entry as env() builds it. If the two texts ever differ, nothing is
      // replaced and the form check below fails, because it expects `word`.
      std::replace(environment.begin(), environment.end(), "CORVANA_PASSWORD=" + std::string(kPassword),
                   "CORVANA_PASSWORD=" + word);
    }
    AppProcess app(linker_executable(), args, environment);
    if (c.from_stdin) {
      app.write_stdin(word + "\n");
      app.close_stdin();
    }
    // Waits on the backend's side because a refused login leaves nothing on stdout that shows the
    // request was made.
    ASSERT_TRUE(backend_->wait_for_request(kLoginPath, 30s)) << app.out() << app.err();
    EXPECT_EQ(backend_->requests(kLoginPath).at(0)["form"][2], nlohmann::json::array({"password", word}));
    if (c.answered) {
      EXPECT_TRUE(app.wait_for_output(c.answered, 30s)) << app.out() << app.err();
    }
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(10s), 0) << app.out() << app.err();
    // With "closing" as the password, an accepted login turns the line into "Received SIGTERM: ***
    // the linker"; after a refusal or a server error it stays whole.
    EXPECT_NE(app.out().find(c.close_line), std::string::npos) << app.out();
    backend_->reset();
  }
#endif
}

TEST_F(AppRun, UnknownDeviceKeepsNone) {
  serve_login();
  AppProcess app(linker_executable(), {"--user", "ann", "--device", "QX404"}, env());
  // serve_login offers QX1 and ZV2, so QX404 matches neither. The linker is still running when the
  // test ends, and AppProcess's destructor stops it.
  EXPECT_TRUE(app.wait_for_output("QX404", 30s)) << app.out() << app.err();
  EXPECT_TRUE(app.wait_for_output("\"None\"", 2s)) << app.out();
  EXPECT_EQ(app.out().find("New value:"), std::string::npos);
}

TEST_F(AppRun, WrongFlagsEndWithUsage) {
  // The first element spells out its type because the loop deduces the list's element type from
  // it; the bare braces after it could not supply one. The rows are a flag that would carry a
  // password, a flag without its value, and an unknown flag.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--password", kPassword}, {"--user"}, {"--frobnicate"}}) {
    AppProcess app(linker_executable(), args, env());
    EXPECT_EQ(app.wait_exit(20s), 2);
    EXPECT_NE(app.err().find("usage: corvana-linker"), std::string::npos) << app.err();
    // The first row passes the password as an argument, so the error text must not echo the
    // arguments it rejects.
    EXPECT_EQ(app.err().find(kPassword), std::string::npos);
    EXPECT_TRUE(backend_->requests(kManifestPath).empty()) << "nothing is fetched";
  }
}

TEST_F(AppRun, VersionNeedsNoWindowNoNetworkNoLock) {
  serve_login();
  AppProcess first(linker_executable(), {}, env());
  // Once the login window shows, the first linker has made its manifest request and is running.
  // The count of 1 below is therefore settled before the second process starts.
  ASSERT_TRUE(first.wait_for_output("Login window shown\n", 30s)) << first.out() << first.err();
  // No display at all: a window, or even the window system, would end it.
  auto environment = env();
  // Sharing the first linker's runtime folder puts the second in front of a lock that is in use.
  // These entries follow the offscreen platform already in the list and are meant to override it.
  environment.insert(environment.end(), {"QT_QPA_PLATFORM=xcb", "DISPLAY=", "WAYLAND_DISPLAY=",
                                         "XDG_RUNTIME_DIR=" + first.runtime_dir()});
  AppProcess version(linker_executable(), {"--version"}, environment);
  EXPECT_EQ(version.wait_exit(20s), 0) << version.err();
  // Compared whole, because a start that finds another linker running also ends with status 0; the
  // exact text tells the two apart.
  EXPECT_EQ(version.out(), "corvana-linker 1.1.0\n");
  EXPECT_EQ(backend_->requests(kManifestPath).size(), 1u) << "only the first linker asked";
  EXPECT_FALSE(fs::exists(version.log_dir())) << "not even the support log starts";
}

TEST_F(AppRun, SecondStartRaisesTheShownWindowAndEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> first_args;
    const char* first_ready;
    const char* raised;
  };
  const Case cases[] = {
      {"login window", {}, "Login window shown\n", "Raised the window \"Login to Corvana 1.1.0\"\n"},
      {"main window", {"--user", "ann", "--device", "ZV2"}, "New value: ZV2\n",
       "Raised the window \"Corvana 1.1.0\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_login();
    AppProcess first(linker_executable(), c.first_args, env());
    ASSERT_TRUE(first.wait_for_output(c.first_ready, 30s)) << first.out() << first.err();
    auto environment = env();
    // Only the runtime folder is shared, which is enough for the second linker to meet the first
    // one's lock.
    environment.push_back("XDG_RUNTIME_DIR=" + first.runtime_dir());
    // The user name "bob" marks the second linker: had it logged in, the backend would hold a form
    // with that name.
    AppProcess second(linker_executable(), {"--user", "bob"}, environment);
    EXPECT_EQ(second.wait_exit(10s), 0) << second.out() << second.err();
    EXPECT_NE(second.out().find("already running"), std::string::npos) << second.out();
    // The first process prints this line, so it may arrive after the second has ended and has to
    // be waited for.
    EXPECT_TRUE(first.wait_for_output(c.raised, 10s)) << first.out();
    EXPECT_EQ(backend_->requests(kManifestPath).size(), 1u) << "the second start fetched nothing";
    // In the login window case nobody has logged in and the loop has nothing to check; in the main
    // window case it sees ann's login.
    for (const auto& login : backend_->requests(kLoginPath))
      EXPECT_NE(login["form"][1][1], "bob");
    EXPECT_EQ(first.wait_exit(0ms), std::nullopt) << "the first linker runs on";
    backend_->reset();
  }
}

TEST_F(AppRun, ALockLeftByACrashIsTakenOver) {
#ifdef _WIN32
  GTEST_SKIP() << "the lock sits in XDG_RUNTIME_DIR, a POSIX folder";
#else
  serve_login();
  AppProcess crashed(linker_executable(), {}, env());
  ASSERT_TRUE(crashed.wait_for_output("Login window shown\n", 30s)) << crashed.out() << crashed.err();
  crashed.kill_now();  // SIGKILL: the lock file and the socket file stay behind
  // Without a lock file left behind, the rest would pass with nothing to take over. `crashed`
  // stays in scope until `next` is gone, so its runtime folder outlives the linker that uses it.
  ASSERT_TRUE(fs::exists(crashed.runtime_dir() + "/corvana-linker.lock"));
  auto environment = env();
  environment.push_back("XDG_RUNTIME_DIR=" + crashed.runtime_dir());
  AppProcess next(linker_executable(), {}, environment);
  EXPECT_TRUE(next.wait_for_output("Login window shown\n", 30s)) << next.out() << next.err();
  EXPECT_EQ(next.out().find("already running"), std::string::npos);
#endif
}

TEST_F(AppRun, TermAndIntCloseAsTheWindowDoes) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX signals; Windows' console control events reach only a program sharing the console";
#else
  struct Case {
    const char* name;
    int signo;
    bool logged_in;
  };
  const Case cases[] = {
      {"SIGTERM at the login window", SIGTERM, false},
      {"SIGINT at the login window", SIGINT, false},
      {"SIGTERM at the main window", SIGTERM, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve_login();
    std::vector<std::string> args;
    if (c.logged_in) args = {"--user", "ann", "--device", "QX1"};
    AppProcess app(linker_executable(), args, env());
    // The signal may go out only once the window named by the case is up, or the test would close
    // some earlier stage of the start.
    ASSERT_TRUE(app.wait_for_output(c.logged_in ? "New value: QX1\n" : "Login window shown\n", 30s))
        << app.out() << app.err();
    app.signal(c.signo);
    EXPECT_EQ(app.wait_exit(10s), 0) << app.out() << app.err();
    const std::string received = std::string("Received ") + (c.signo == SIGTERM ? "SIGTERM" : "SIGINT") +
                                 ": closing the linker\n";
    EXPECT_NE(app.out().find(received), std::string::npos) << app.out();
    // Comparing two bools checks both directions: the line must appear after a login and must be
    // absent at the login window.
    EXPECT_EQ(app.out().find("Called onclose\n") != std::string::npos, c.logged_in) << app.out();
    backend_->reset();
  }
#endif
}

TEST_F(AppRun, SupportLog) {
#ifdef _WIN32
  GTEST_SKIP() << "ends the linker with SIGTERM and reads POSIX modes; the support log's Windows tests are in tests/platform";
#else
  serve_login();
  corvana::test::TempDir dir("corvana-applog");
  { std::ofstream(dir / "plain") << "x"; }
  struct Case {
    const char* name;
    std::vector<std::string> extra_env;
    std::string folder;  // empty: the one AppProcess makes
  };
  // In the last row "plain" is an ordinary file, so no folder can be made below it. The linker
  // must still reach the main window and close normally.
  const Case cases[] = {
      {"default size", {}, ""},
      {"rotating", {"CORVANA_LOG_ROTATE_BYTES=700"}, ""},
      {"unmakeable folder", {"CORVANA_LOG_DIR=" + (dir / "plain/logs")}, dir / "plain/logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto environment = env();
    environment.insert(environment.end(), c.extra_env.begin(), c.extra_env.end());
    AppProcess app(linker_executable(), {"--user", "ann", "--device", "QX1"}, environment);
    ASSERT_TRUE(app.wait_for_output("New value: QX1\n", 30s)) << app.out() << app.err();
    app.signal(SIGTERM);
    ASSERT_EQ(app.wait_exit(10s), 0) << app.out() << app.err();
    EXPECT_EQ(app.out().find(kPassword), std::string::npos);

    if (!c.folder.empty()) {
      EXPECT_NE(app.out().find("Support log stopped: cannot make the folder " + c.folder), std::string::npos)
          << app.out();
      // There is no log to read in this case. Leaving here also lets `rotating` below be told from
      // extra_env alone, since the remaining rows set nothing there but the rotation size.
      continue;
    }
    const std::string log = app.log_dir() + "/linker.log";
    const bool rotating = !c.extra_env.empty();
    std::string all;  // oldest first
    // A higher suffix is an older file, so this order joins the pieces into one text in the order
    // it was written. Files that do not exist are skipped, as the number present depends on how
    // much was logged.
    for (const std::string& file : {log + ".3", log + ".2", log + ".1", log}) {
      if (!fs::exists(file)) continue;
      // Read and write for the owner and nothing for others, that is mode 0600, on rotated files
      // as well as the current one. The folder is checked for 0700 further down.
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
      if (rotating) {
        EXPECT_LE(fs::file_size(file), 700u) << file;
      }
      all += read_file(file);
    }
    EXPECT_EQ(fs::status(app.log_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::exists(log + ".1"), rotating);
    // These come at the very end of a run and so must survive rotation. The start-up lines added
    // below may have been rotated out, so they are required only at the default size.
    std::vector<std::string> texts = {"Received SIGTERM: closing the linker\n", "Called onclose\n"};
    if (!rotating) {
      // Matches a line such as "2031-02-03T04:05:06.789+01:00 Corvana linker 1.1.0 starting as
      // process 4711": local time with milliseconds and a UTC offset, then the version and process
      // id.
      const std::regex first_line(
          R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d Corvana linker 1\.1\.0 starting as process \d+\n)");
      EXPECT_TRUE(std::regex_search(all, first_line)) << all;
      texts.insert(texts.end(), {"Platform: LINUX", "Backend: " + backend_->url() + "\n",
                                 "Login window shown\n", "Userid 42\n"});
    }
    for (const std::string& text : texts) EXPECT_NE(all.find(text), std::string::npos) << text << " in\n" << all;
    EXPECT_EQ(all.find(kPassword), std::string::npos);
  }
#endif
}

// The shell receives the linker's path as $0 and its arguments as "$@", so nothing in them is
// parsed again as shell text.
TEST_F(AppRun, AClosedStandardOutputNeverEndsTheLinker) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a POSIX shell pipe and SIGTERM";
#else
  serve_login();
  // `true` ends at once: every console line meets a pipe without a reader.
  AppProcess shell("/bin/sh",
                   {"-c", "\"$0\" \"$@\" | true", linker_executable(), "--user", "ann", "--device", "QX1"},
                   env());
  const std::string log = shell.log_dir() + "/linker.log";
  // The linker's stdout goes into the pipe and never reaches this test, so progress can be
  // followed only in the support log.
  ASSERT_TRUE(wait_for_file_text(log, "New value: QX1\n", 30s)) << read_file(log) << shell.err();
  EXPECT_EQ(backend_->requests(kDevicesPath).size(), 1u);
  std::smatch pid;
  // Kept in a named string because the match results point into it and are used after the search.
  const std::string text = read_file(log);
  // shell.pid() is the shell's, so the linker's own id comes from its first log line: "starting as
  // process 4711" yields "4711" as group 1.
  ASSERT_TRUE(std::regex_search(text, pid, std::regex(R"(starting as process (\d+))")));
  ::kill(std::stoi(pid[1]), SIGTERM);
  // A pipeline's status is that of its last command, here `true`. The linker's own orderly close
  // is shown by the log line awaited next.
  EXPECT_EQ(shell.wait_exit(10s), 0);
  EXPECT_TRUE(wait_for_file_text(log, "Called onclose\n", 5s));
#endif
}

}  // namespace
}  // namespace corvana::gui::test
