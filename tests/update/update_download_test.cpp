// The whole update download against the local HTTPS backend over real TLS:
// manifest, streamed installer, detached signature checked with a key pair
// made here, rename into place and hand-over to an injected launcher.

#include "update/update_download.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/https_backend.h"
#include "support/read_file.h"
#include "support/unused_port.h"
#include "test_key_pair.h"
#include "update/ed25519_signature_check.h"

namespace corvana::update {
namespace {

namespace fs = std::filesystem;
using corvana::test::HttpsBackend;
using corvana::test::read_file;
using corvana::test::RouteOptions;
using corvana::test::unused_port;
using test::TestKeyPair;
using namespace std::chrono_literals;

// These names serve twice: as routes registered on the backend and as the parts that url() turns
// into full addresses for the manifest. kInstallerName is also the file name expected in updates()
// after a run, since manifest() announces it as "linux_name".
const std::string kManifestPath = "/version_info.json";
const std::string kVersion = "1.2.0";
const std::string kInstallerName = "corvana-1.2.0.run";
// Built from kInstallerName at start-up, so it has to stay below it: within one translation unit
// such strings are constructed in the order of their definitions.
const std::string kInstallerPath = "/releases/" + kInstallerName;

}  // namespace

// GoogleTest finds this printer by argument-dependent lookup, which doesn't look through an
// unnamed namespace, so it sits between the two unnamed blocks. A view without a bar prints as {-,
// "5.0 KB"}, one with a bar as {100, "100%"}.
void PrintTo(const ProgressView& v, std::ostream* out) {
  *out << "{" << (v.bar ? std::to_string(*v.bar) : "-") << ", \"" << v.label << "\"}";
}

namespace {

// One HTTPS backend lives for the whole suite, while each test gets its own fixture object with a
// new client, key pair and launch record. A test registers routes with serve_manifest() and
// serve_installer(), builds an UpdateDownload with downloader(), drives it through run(), then
// judges the outcome by the failure, the folder contents, the backend's request log and launched_.
class UpdateDownloadTest : public ::testing::Test {
 protected:
  // GoogleTest runs this before it constructs the first fixture object. That order matters,
  // because the initializer of client_ takes the certificate authority file from backend_.
  static void SetUpTestSuite() { backend_ = std::make_unique<HttpsBackend>(); }
  static void TearDownTestSuite() { backend_.reset(); }

  // The backend is reset first and the valid default manifest is registered last, so a test that
  // needs another manifest only has to call serve_manifest() again.
  void SetUp() override {
    backend().reset();
    // The folder carries the test's name, so no two tests of this suite share one, and remove_all
    // clears what an earlier run of the same test may have left.
    cache_ = fs::path(backend().dir()) /
             ("cache-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(cache_);
    fs::create_directories(cache_);
    serve_manifest(manifest());
  }

  static HttpsBackend& backend() { return *backend_; }
  static std::string url(const std::string& path) { return backend_->url() + path; }

  // Built on each call because the addresses contain the backend's url(). Only the Linux installer
  // path is given a route by the tests, so a download that picked another platform's entry would
  // not receive the signed bytes. A brace list made up of string-and-value pairs becomes a JSON
  // object.
  nlohmann::json manifest() const {
    return {{"version", kVersion},
            {"url", url("/releases/generic")},
            {"win_url", url("/releases/setup.exe")},
            {"win_name", "Corvana-Setup.exe"},
            {"mac_url", url("/releases/Corvana.pkg")},
            {"mac_name", "Corvana.pkg"},
            {"linux_url", url(kInstallerPath)},
            {"linux_name", kInstallerName}};
  }
  void serve_manifest(const nlohmann::json& m) const {
    backend().set_route(kManifestPath, 200, m.dump());
  }

  // The installer at `path` and, unless `signature` is unset, its ".sig".
  void serve_installer(const std::string& path, const std::string& body,
                       const std::optional<std::string>& signature,
                       const RouteOptions& options = {}) const {
    // The counter is shared by bodies and signatures and grows with each file, so the first call
    // writes body0 and sig1 and the next body starts at body2. No file behind an earlier route is
    // overwritten.
    const fs::path body_file = fs::path(backend().dir()) / ("body" + std::to_string(files_++));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the route that reads it is registered.
    std::ofstream(body_file, std::ios::binary) << body;
    // The caller's options are copied and apply to the installer alone. The signature gets default
    // options, so a pause, a drop or chunking never affects the ".sig" request.
    RouteOptions with_file = options;
    with_file.body_file = body_file.string();
    backend().set_route(path, 200, "", with_file);
    if (signature) {
      const fs::path sig_file = fs::path(backend().dir()) / ("sig" + std::to_string(files_++));
      std::ofstream(sig_file, std::ios::binary) << *signature;
      RouteOptions sig_options;
      sig_options.body_file = sig_file.string();
      backend().set_route(path + ".sig", 200, "", sig_options);
    } else {
      // An explicit 404 is needed because a test may loop over several cases: without it, the
      // signature route from the case before would still answer.
      backend().set_route(path + ".sig", 404, "<html><body>Not Found</body></html>");
    }
  }

  // Version numbers and time limits keep their defaults here. Tests that need others change the
  // returned copy and pass it to downloader(c).
  UpdateDownloadConfig config() const {
    UpdateDownloadConfig c;
    c.os = Os::Linux;
    c.manifest_url = url(kManifestPath);
    c.cache_dir = cache_.string();
    return c;
  }

  // The downloader with the real LINUX check under the test key and a
  // launcher that only records what it was asked to start.
  UpdateDownload downloader(UpdateDownloadConfig c) {
    // The launcher captures this fixture, so the returned object must not outlive the test. It
    // reports success without starting a process, and launched_ keeps the argument list for the
    // assertions.
    return UpdateDownload(client_, std::move(c),
                          std::make_unique<Ed25519SignatureCheck>(client_, key_.public_pem()),
                          [this](const std::vector<std::string>& argv) {
                            launched_.push_back(argv);
                            return SpawnResult{true, 4242, {}};
                          });
  }
  UpdateDownload downloader() { return downloader(config()); }

  // The update folder inside the cache folder, where installers land.
  fs::path updates() const { return cache_ / kUpdateFolderName; }

  // Lists everything in the folder, temporaries included, so an empty result proves that neither
  // the installer nor a partial file remains. A run can fail before the folder exists, and
  // directory_iterator would throw on a missing one, hence the early return. The order of names is
  // unspecified.
  std::vector<std::string> cache_names() const {
    std::vector<std::string> out;
    if (!fs::exists(updates())) return out;
    for (const auto& e : fs::directory_iterator(updates())) out.push_back(e.path().filename().string());
    return out;
  }

  // An unset failure is ambiguous by itself: either the download succeeded or it never ran because
  // prepare() gave no plan. Tests therefore look at plan.plan before they look at failure.
  struct Run {
    PlanOutcome plan;
    std::optional<DownloadFailure> failure;
    std::vector<ProgressView> views;
  };
  // prepare() then download(), the way the button runs them.
  Run run(const UpdateDownload& d) {
    Run r;
    r.plan = d.prepare();
    if (!r.plan.plan) return r;
    r.failure = d.download(*r.plan.plan, [&](const ProgressView& v) { r.views.push_back(v); });
    return r;
  }

  // The client trusts the backend's own certificate authority, so the TLS handshake is verified
  // for real. The null test keeps construction from dereferencing a backend that was not created.
  net::HttpsClient client_{backend_ ? std::optional<std::string>(backend_->ca_file()) : std::nullopt};
  TestKeyPair key_;
  fs::path cache_;
  // One argument list for each call of the launcher; empty means that nothing was handed over.
  std::vector<std::vector<std::string>> launched_;

 private:
  static inline std::unique_ptr<HttpsBackend> backend_;
  // Static like the backend, and not reset between tests, so file names stay unique in the
  // backend's folder for the whole suite. Being static also lets the const helper increment it.
  static inline int files_ = 0;
};

// ---------------------------------------------------------------- success

TEST_F(UpdateDownloadTest, ASignedInstallerIsPutInPlaceAndHandedOver) {
  const std::string body = HttpsBackend::generated_body(200'000);
  serve_installer(kInstallerPath, body, key_.sign_installer(kVersion, body));
  // Kept in a variable because launch() is called later on the same object that did the download.
  const UpdateDownload d = downloader();
  const Run r = run(d);
  ASSERT_TRUE(r.plan.plan) << r.plan.error;
  ASSERT_FALSE(r.failure) << r.failure->text;

  const fs::path target = updates() / kInstallerName;
  EXPECT_EQ(r.plan.plan->target_path, target.string());
  EXPECT_EQ(read_file(target), body);
  EXPECT_EQ(cache_names(), std::vector<std::string>{kInstallerName});  // no temporary left
  // Nobody else may open the folder, so nobody else can swap the installer.
  EXPECT_EQ(fs::status(updates()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Whole percentages only, rising, ending at 100.
  ASSERT_FALSE(r.views.empty());
  // Strictly rising whole numbers that start at 1 or above and end at 100 can number at most 100,
  // however many pieces the 200,000 bytes arrive in.
  EXPECT_LE(r.views.size(), 100u);
  // The bars can be dereferenced because this answer announces its length; without a length the
  // bar is unset and only the label counts bytes.
  for (std::size_t i = 1; i < r.views.size(); ++i) EXPECT_LT(*r.views[i - 1].bar, *r.views[i].bar);
  EXPECT_EQ(r.views.back(), (ProgressView{100, "100%"}));

  // The signature was fetched from the download address + ".sig".
  EXPECT_EQ(backend().requests(kInstallerPath + ".sig").size(), 1u);

  const SpawnResult launched = d.launch(*r.plan.plan);
  EXPECT_TRUE(launched.started);
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0], (std::vector<std::string>{"xdg-open", target.string()}));
}

// ---------------------------------------------------------------- bad files

TEST_F(UpdateDownloadTest, AnInstallerThatFailsItsCheckIsDeleted) {
  const std::string body = HttpsBackend::generated_body(50'000);
  const std::string html = "<html><body><h1>500 Internal Server Error</h1></body></html>";
  // A second key pair: its signatures are well formed but were not made with the key that
  // downloader() checks against.
  const TestKeyPair stranger;
  struct Case {
    std::string what;
    std::string served;
    std::optional<std::string> signature;
    std::string reason_part;
  };
  // The expected reason shows how far the check got: "does not match" for a signature that was
  // read but didn't verify, "status 404" when none could be fetched, and "20 bytes" when its
  // length was wrong. Ed25519 signatures are 64 bytes long, so 20 can't be one.
  const std::vector<Case> cases = {
      {"signature_over_other_bytes", body, key_.sign_installer(kVersion, body + "x"), "does not match"},
      {"signature_by_another_key", body, stranger.sign_installer(kVersion, body), "does not match"},
      // An old release's signature: its bytes, but signed as another version
      // or without one, cannot pass for this version.
      {"signature_for_another_version", body, key_.sign_installer("1.1.9", body), "does not match"},
      {"signature_over_the_bytes_alone", body, key_.sign(body), "does not match"},
      {"no_signature", body, std::nullopt, "status 404"},
      {"truncated_signature", body, key_.sign_installer(kVersion, body).substr(0, 20), "20 bytes"},
      // An error page served as the installer (the status is not examined).
      {"html_error_page", html, key_.sign_installer(kVersion, body), "does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serve_installer(kInstallerPath, c.served, c.signature);
    const Run r = run(downloader());
    // A failed ASSERT leaves the whole test, not just this round of the loop, so the cases after
    // it do not run. The trace names the case that stopped it.
    ASSERT_TRUE(r.plan.plan) << r.plan.error;
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->stage, FailureStage::Transfer);
    EXPECT_NE(r.failure->text.find("signature check"), std::string::npos) << r.failure->text;
    EXPECT_NE(r.failure->text.find(c.reason_part), std::string::npos) << r.failure->text;
    EXPECT_TRUE(cache_names().empty());
  }
  // run() never calls launch(), so an entry here would mean that download() had started the
  // installer by itself.
  EXPECT_TRUE(launched_.empty());
}

TEST_F(UpdateDownloadTest, TheErrorPageStatusItselfDoesNotStopTheDownload) {
  // The 503 page is taken in like any installer body, and the run then fails because no signature
  // vouches for it.
  backend().set_route(kInstallerPath, 503, "<html>maintenance</html>");
  backend().set_route(kInstallerPath + ".sig", 404, "");
  const Run r = run(downloader());
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->stage, FailureStage::Transfer);  // the box, not the console line
  EXPECT_TRUE(cache_names().empty());
}

// ---------------------------------------------------------------- manifest

TEST_F(UpdateDownloadTest, ManifestProblemsFailBeforeAnyDownload) {
  nlohmann::json no_win_name = manifest();
  // The run is for Linux, yet the missing Windows name is enough to reject the manifest.
  no_win_name.erase("win_name");
  struct Case {
    std::string what;
    std::optional<nlohmann::json> manifest;  // unset: an HTML page
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"without_win_name", no_win_name, "\"win_name\""},
      {"html_page", std::nullopt, "not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.manifest)
      serve_manifest(*c.manifest);
    else
      backend().set_route(kManifestPath, 200, "<html>captive portal</html>");
    // Clears the log so that the count below covers this case alone; otherwise the second case
    // would also see the first one's manifest request.
    backend().clear_requests();
    const Run r = run(downloader());
    EXPECT_FALSE(r.plan.plan);
    EXPECT_NE(r.plan.error.find(c.error_part), std::string::npos) << r.plan.error;
    EXPECT_EQ(backend().requests().size(), 1u);  // the manifest only
    EXPECT_TRUE(cache_names().empty());
  }
  EXPECT_EQ(update_error_line("the manifest has no \"win_name\""),
            "Update Error Failed to update the application. Error: the manifest has no \"win_name\"");
}

TEST_F(UpdateDownloadTest, AnUnreachableManifestIsAPreparationFailure) {
  UpdateDownloadConfig c = config();
  // Nothing listens on this loopback port, so the connection is refused and the test doesn't have
  // to sit out a time limit.
  c.manifest_url = "https://127.0.0.1:" + std::to_string(unused_port()) + kManifestPath;
  const Run r = run(downloader(c));
  EXPECT_FALSE(r.plan.plan);
  EXPECT_NE(r.plan.error.find("could not be fetched"), std::string::npos) << r.plan.error;
}

TEST_F(UpdateDownloadTest, ANameWithDirectoriesLandsAsABareNameInTheCacheFolder) {
  nlohmann::json m = manifest();
  // Only the last component of the name is used: "../../outside/corvana-1.2.0.run" becomes
  // "corvana-1.2.0.run" inside updates().
  m["linux_name"] = "../../outside/" + kInstallerName;
  serve_manifest(m);
  const std::string body = "#!/bin/sh\necho installing\n";
  serve_installer(kInstallerPath, body, key_.sign_installer(kVersion, body));
  const Run r = run(downloader());
  ASSERT_TRUE(r.plan.plan) << r.plan.error;
  ASSERT_FALSE(r.failure) << r.failure->text;
  EXPECT_EQ(r.plan.plan->target_path, (updates() / kInstallerName).string());
  EXPECT_EQ(read_file(updates() / kInstallerName), body);
  EXPECT_FALSE(fs::exists(cache_.parent_path().parent_path() / "outside"));
}

// ---------------------------------------------------------------- sizes

TEST_F(UpdateDownloadTest, ProgressFollowsTheAnnouncedSize) {
  const std::string small = "tiny installer";
  const std::string medium = HttpsBackend::generated_body(5'000);
  struct Case {
    std::string what;
    std::string body;
    RouteOptions options;
    // Despite its name this is compared with the complete list of views. It stays empty where the
    // number of views depends on how the bytes happen to arrive, and then only last_view is
    // checked.
    std::vector<ProgressView> first_views;
    ProgressView last_view;
  };
  RouteOptions no_length;
  no_length.no_content_length = true;
  // Chunked framing wins over a length header, so the bytes are shown.
  RouteOptions chunked;
  chunked.chunked = true;
  chunked.chunk_size = 1000;
  // The 5,000-byte body goes out in five chunks. If this header were believed, the client would
  // stop after 1,000 bytes or show a percentage, and the expected "5.0 KB" with no bar rules out
  // both.
  chunked.headers = {{"Content-Length", "1000"}};
  // The label for 5,000 bytes is "5.0 KB", so a KB is 1,000 bytes here; dividing by 1,024 would
  // give 4.9.
  const std::vector<Case> cases = {
      // Shorter than one chunk: straight to the final percentage, once.
      {"shorter_than_one_chunk", small, {}, {{100, "100%"}}, {100, "100%"}},
      {"no_content_length", medium, no_length, {}, {std::nullopt, "5.0 KB"}},
      {"chunked_with_a_length_header", medium, chunked, {}, {std::nullopt, "5.0 KB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each successful case leaves an installer behind, and two cases serve the same body. Without
    // a new folder, the content check could pass on the file of the case before.
    fs::remove_all(cache_);
    fs::create_directories(cache_);
    serve_installer(kInstallerPath, c.body, key_.sign_installer(kVersion, c.body), c.options);
    const Run r = run(downloader());
    ASSERT_TRUE(r.plan.plan) << r.plan.error;
    ASSERT_FALSE(r.failure) << r.failure->text;
    EXPECT_EQ(read_file(updates() / kInstallerName), c.body);
    if (!c.first_views.empty()) {
      EXPECT_EQ(r.views, c.first_views);
    }
    ASSERT_FALSE(r.views.empty());
    EXPECT_EQ(r.views.back(), c.last_view);
  }
}

TEST_F(UpdateDownloadTest, ALengthSmallerThanTheBodyCutsTheInstallerWhichThenFailsItsCheck) {
  // The announced length frames the answer: what follows it is not read, so
  // the installer on disk is cut short and its signature no longer matches.
  const std::string body = HttpsBackend::generated_body(3'000);
  RouteOptions options;
  // Only 1,000 of the 3,000 bytes belong to the answer, while the signature covers all 3,000.
  options.content_length = 1'000;
  serve_installer(kInstallerPath, body, key_.sign_installer(kVersion, body), options);
  const Run r = run(downloader());
  ASSERT_TRUE(r.plan.plan) << r.plan.error;
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->stage, FailureStage::Transfer);
  EXPECT_NE(r.failure->text.find("does not match"), std::string::npos) << r.failure->text;
  ASSERT_FALSE(r.views.empty());
  // The percentage is measured against the announced length, so 1,000 of 1,000 bytes gives 100%
  // although the installer is incomplete. Reaching 100% says nothing about the signature.
  EXPECT_EQ(r.views.back(), (ProgressView{100, "100%"}));
  EXPECT_TRUE(cache_names().empty());
}

// ---------------------------------------------------------------- interruptions

TEST_F(UpdateDownloadTest, AnInterruptedDownloadLeavesNoFile) {
  const std::string body = HttpsBackend::generated_body(100'000);
  RouteOptions dropped;
  dropped.close_after = 50'000;
  RouteOptions stalled;
  stalled.pause_after = 50'000;
  // The pause outlasts the stall period by far; the abort ends it early.
  stalled.pause = 20s;
  struct Case {
    std::string what;
    RouteOptions options;
  };
  // Answered, then nothing: still a receive failure (the box), not a
  // request that failed.
  RouteOptions dropped_before_body;
  dropped_before_body.close_after = 0;
  RouteOptions stalled_before_body;
  stalled_before_body.pause_after = 0;
  stalled_before_body.pause = 20s;
  const std::vector<Case> cases = {{"connection_dropped_half_way", dropped},
                                   {"stalled_half_way", stalled},
                                   {"connection_dropped_after_the_headers", dropped_before_body},
                                   {"stalled_after_the_headers", stalled_before_body}};
  // A short stall period stands in for the real 30 s.
  UpdateDownloadConfig c = config();
  // One second against a pause of 20 seconds: the stall limit surely fires before the backend
  // resumes, and the two stalled cases stay short.
  c.download_limits.stall = net::StallLimit{1s};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The signature is valid for the full body, so a failure can only come from the interruption
    // and not from a bad signature.
    serve_installer(kInstallerPath, body, key_.sign_installer(kVersion, body), k.options);
    const Run r = run(downloader(c));
    ASSERT_TRUE(r.plan.plan) << r.plan.error;
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->stage, FailureStage::Transfer) << r.failure->text;
    // A dropped connection and a stall share this wording, whether or not any byte of the body had
    // arrived.
    EXPECT_NE(r.failure->text.find("broke off"), std::string::npos) << r.failure->text;
    EXPECT_FALSE(fs::exists(updates() / kInstallerName));
    EXPECT_TRUE(cache_names().empty());
  }
}

// ---------------------------------------------------------------- cancellation

// Where the download waits when the user cancels it. In every case the peer
// stays silent far longer than any bound below, and the real time limits
// apply, so only the cancel can end it early.
struct CancelCase {
  std::string what;
  // Four phases wait on a silent peer. MovingBody differs: bytes keep coming, so the cancel has to
  // be noticed between pieces instead of during a wait.
  enum Phase { Manifest, InstallerAnswer, StalledBody, MovingBody, Signature } phase;
};

TEST_F(UpdateDownloadTest, ACancelEndsTheDownloadPromptlyWithoutAFile) {
  const std::string body = HttpsBackend::generated_body(400'000);
  const std::vector<CancelCase> cases = {
      {"manifest_not_answered", CancelCase::Manifest},
      {"installer_not_answered", CancelCase::InstallerAnswer},
      {"body_stalled_half_way", CancelCase::StalledBody},
      {"body_moving", CancelCase::MovingBody},
      {"signature_not_answered", CancelCase::Signature},
  };
  // The gap between the two values is what gives the test its force: a download that ignored the
  // cancel would sit through 60 seconds of silence and miss the 10-second bound.
  constexpr auto kSilence = 60s;
  constexpr auto kWellBeforeAnyLimit = 10s;
  using Clock = std::chrono::steady_clock;

  for (const CancelCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a clean start. A late route or an already recorded request from the case
    // before could hold up the wrong phase or release the canceller too early.
    backend().reset();
    serve_manifest(manifest());
    RouteOptions installer;
    RouteOptions late;
    late.delay = kSilence;
    if (c.phase == CancelCase::StalledBody) {
      installer.pause_after = 50'000;
      installer.pause = kSilence;
    }
    if (c.phase == CancelCase::MovingBody) {
      installer.chunked = true;
      // The 400,000 bytes become 400 chunks, so the first progress call comes while most of the
      // body is still to be read.
      installer.chunk_size = 1'000;  // many small pieces: the body keeps moving
    }
    serve_installer(kInstallerPath, body, key_.sign_installer(kVersion, body), installer);
    // The silent routes are registered after the normal ones because they replace them: at most
    // one of these three lines applies, and the other routes keep answering normally.
    if (c.phase == CancelCase::Manifest) backend().set_route(kManifestPath, 200, "{}", late);
    if (c.phase == CancelCase::InstallerAnswer) backend().set_route(kInstallerPath, 200, "", late);
    if (c.phase == CancelCase::Signature) backend().set_route(kInstallerPath + ".sig", 200, "", late);

    const UpdateDownload d = downloader();
    // A stop source can't be rearmed once a stop was requested, so each case needs its own.
    std::stop_source stop;
    // Written by whichever thread cancels and read by the main thread. Zero means that no cancel
    // was issued, which the assertion after the join reports.
    std::atomic<Clock::rep> stopped_at{0};
    const auto cancel = [&] {
      // The time is taken before the stop is requested, so the measured span includes the whole
      // reaction to it.
      stopped_at = Clock::now().time_since_epoch().count();
      stop.request_stop();
    };
    // The cancel comes from another thread, like the window's close, once the
    // download waits where the case says; while the body moves, from the
    // progress sink itself, so it surely lands mid-body.
    std::promise<void> progressed;
    // Declared after the objects it captures by reference, so if the test body were left early,
    // the thread's destructor would join before they are destroyed. The future is moved in, since
    // it can't be copied.
    std::jthread canceller([&, progress_seen = progressed.get_future()] {
      const auto wait_for = [&](const std::string& path) { return backend().wait_for_request(path); };
      bool ready = false;
      switch (c.phase) {
        case CancelCase::Manifest: ready = wait_for(kManifestPath); break;
        case CancelCase::InstallerAnswer: ready = wait_for(kInstallerPath); break;
        case CancelCase::Signature: ready = wait_for(kInstallerPath + ".sig"); break;
        case CancelCase::StalledBody:
          // The first progress call proves that some of the body has arrived, not that the client
          // has reached the pause; the sleep below covers the rest.
          ready = progress_seen.wait_for(10s) == std::future_status::ready;
          // Let the client settle into its wait for more bytes.
          std::this_thread::sleep_for(300ms);
          break;
        // Nothing to wait for: ready stays false, this thread ends at once, and the progress
        // callback on the main thread does the cancelling.
        case CancelCase::MovingBody:
          break;
      }
      if (ready) cancel();
    });

    std::optional<DownloadFailure> failure;
    bool progress_noted = false;
    // In the Manifest phase the cancel arrives during this call. No plan comes back and download()
    // is skipped, so that case is judged by the missing plan and not by a Cancelled stage.
    const PlanOutcome plan = d.prepare(stop.get_token());
    if (plan.plan) {
      failure = d.download(
          *plan.plan,
          [&](const ProgressView&) {
            // The callback runs many times but may act only once: a second set_value() on the same
            // promise would throw std::future_error.
            if (std::exchange(progress_noted, true)) return;
            if (c.phase == CancelCase::MovingBody)
              cancel();
            else
              progressed.set_value();
          },
          stop.get_token());
    }
    // Taken before the join, so the time the canceller needs to finish is not charged to the
    // download.
    const auto ended = Clock::now();
    canceller.join();

    ASSERT_NE(stopped_at.load(), 0) << "the download never reached the phase";
    if (c.phase == CancelCase::Manifest) {
      EXPECT_FALSE(plan.plan);
    } else {
      ASSERT_TRUE(plan.plan) << plan.error;
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->stage, FailureStage::Cancelled) << failure->text;
      EXPECT_EQ(failure->text, "the download was cancelled");
    }
    EXPECT_LT(ended - Clock::time_point(Clock::duration(stopped_at.load())), kWellBeforeAnyLimit);
    EXPECT_TRUE(cache_names().empty());
  }
  EXPECT_TRUE(launched_.empty());
}

TEST_F(UpdateDownloadTest, ARequestThatNeverAnswersIsAPreparationKindOfFailure) {
  nlohmann::json m = manifest();
  // The manifest itself is answered, so a plan exists. The refused connection comes before any
  // response, which makes it a Request failure; a connection dropped after the headers counts as
  // Transfer.
  m["linux_url"] = "https://127.0.0.1:" + std::to_string(unused_port()) + kInstallerPath;
  serve_manifest(m);
  const Run r = run(downloader());
  ASSERT_TRUE(r.plan.plan) << r.plan.error;
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->stage, FailureStage::Request);  // the console line, no box
  EXPECT_NE(r.failure->text.find("could not be fetched"), std::string::npos) << r.failure->text;
  EXPECT_TRUE(cache_names().empty());
}

TEST_F(UpdateDownloadTest, AnUnwritableFolderFailsTheTransfer) {
  const std::string body = "x";
  serve_installer(kInstallerPath, body, key_.sign_installer(kVersion, body));
  UpdateDownloadConfig c = config();
  // The cache folder itself is missing and download() doesn't create it, so nothing can be made
  // below it. Unlike permission bits, a missing parent also stops a test running as root.
  c.cache_dir = (cache_ / "missing").string();
  const Run r = run(downloader(c));
  ASSERT_TRUE(r.plan.plan) << r.plan.error;
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->stage, FailureStage::Transfer);
  EXPECT_NE(r.failure->text.find("cannot create"), std::string::npos) << r.failure->text;
}

// ---------------------------------------------------------------- what may be fetched

TEST_F(UpdateDownloadTest, OnlyAnHttpsAddressForThisPlatformIsFetched) {
  const std::string body = "#!/bin/sh\necho installing\n";
  serve_installer(kInstallerPath, body, key_.sign_installer(kVersion, body));
  // Cutting five characters removes "https" and leaves "://" with the host, port and path, so only
  // the scheme changes. The upper-case entry below is built the same way and shows that the scheme
  // is compared without regard to case.
  const std::string plain = "http" + url(kInstallerPath).substr(5);
  struct Case {
    std::string what;
    std::string field;
    std::string value;
    bool planned;
  };
  const std::vector<Case> cases = {
      {"plain_http_for_this_platform", "linux_url", plain, false},
      {"another_scheme", "linux_url", "ftp://127.0.0.1/x.run", false},
      {"upper_case_https", "linux_url", "HTTPS" + url(kInstallerPath).substr(5), true},
      // Another platform's plain-http entry does not block this one.
      {"plain_http_for_another_platform", "win_url", plain, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json m = manifest();
    m[c.field] = c.value;
    serve_manifest(m);
    backend().clear_requests();
    const PlanOutcome plan = downloader().prepare();
    EXPECT_EQ(plan.plan.has_value(), c.planned) << plan.error;
    if (!c.planned) {
      EXPECT_NE(plan.error.find("\"linux_url\" is not an https address"), std::string::npos) << plan.error;
      EXPECT_EQ(backend().requests().size(), 1u);  // the manifest only
    }
  }
}

TEST_F(UpdateDownloadTest, TheManifestMustNameTheOfferedNewerVersion) {
  struct Case {
    std::string what;
    // When set, the manifest must name exactly this version; when unset, it must name one newer
    // than the running version.
    std::optional<std::string> offered;
    std::string served;
    std::string error_part;  // empty: planned
  };
  // With 1.1.0 running and 1.2.0 offered, 1.1.5 and 1.3.0 are both newer than the running version
  // and still refused, because neither is the offered one. Without an offer, 1.1.0 fails too:
  // equal is not newer.
  const std::vector<Case> cases = {
      {"same_as_offered", "1.2.0", "1.2.0", ""},
      {"older_than_offered", "1.2.0", "1.1.5", "not the offered \"1.2.0\""},
      {"newer_than_offered", "1.2.0", "1.3.0", "not the offered"},
      {"not_newer_than_running", std::nullopt, "1.1.0", "is not newer than 1.1.0"},
      {"older_than_running", std::nullopt, "1.0.9", "is not newer than 1.1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json m = manifest();
    m["version"] = c.served;
    serve_manifest(m);
    UpdateDownloadConfig conf = config();
    conf.current_version = "1.1.0";
    conf.offered_version = c.offered;
    const PlanOutcome plan = downloader(conf).prepare();
    if (c.error_part.empty()) {
      ASSERT_TRUE(plan.plan) << plan.error;
      EXPECT_EQ(plan.plan->version, c.served);
    } else {
      EXPECT_FALSE(plan.plan);
      EXPECT_NE(plan.error.find(c.error_part), std::string::npos) << plan.error;
    }
  }
}

TEST_F(UpdateDownloadTest, TheSignatureIsFetchedBesideThePathBeforeTheQuery) {
  // The suffix goes in front of the first "?" or "#", or at the end if there is neither. Appended
  // to the whole address it would end up in the query or fragment, and the request would ask for
  // the installer's own path.
  EXPECT_EQ(signature_url("https://h/r/a.run?t=1&u=2#f"), "https://h/r/a.run.sig?t=1&u=2#f");
  EXPECT_EQ(signature_url("https://h/r/a.run#f"), "https://h/r/a.run.sig#f");
  EXPECT_EQ(signature_url("https://h/r/a.run"), "https://h/r/a.run.sig");

  const std::string body = HttpsBackend::generated_body(10'000);
  serve_installer(kInstallerPath, body, key_.sign_installer(kVersion, body));
  nlohmann::json m = manifest();
  m["linux_url"] = url(kInstallerPath) + "?token=abc";
  serve_manifest(m);
  const Run r = run(downloader());
  ASSERT_TRUE(r.plan.plan) << r.plan.error;
  ASSERT_FALSE(r.failure) << r.failure->text;
  const nlohmann::json asked = backend().requests(kInstallerPath + ".sig");
  ASSERT_EQ(asked.size(), 1u);
  // The backend logs the path and the query separately, so the route registered without a query
  // still answers, and the installer's token is shown to travel with the signature request.
  EXPECT_EQ(asked[0]["query"], "token=abc");
}

TEST_F(UpdateDownloadTest, TheInstallerIsCheckedAgainRightBeforeTheLaunch) {
  const std::string body = HttpsBackend::generated_body(20'000);
  serve_installer(kInstallerPath, body, key_.sign_installer(kVersion, body));
  const UpdateDownload d = downloader();
  const Run r = run(d);
  ASSERT_TRUE(r.plan.plan) << r.plan.error;
  ASSERT_FALSE(r.failure) << r.failure->text;
  // Replaced while the "Update Ready" box stood.
  std::ofstream(r.plan.plan->target_path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\nevil\n";
  // The earlier successful check is not relied on: launch() examines the file as it is now,
  // refuses before reaching the launcher, and deletes the replaced file.
  const SpawnResult launched = d.launch(*r.plan.plan);
  EXPECT_FALSE(launched.started);
  EXPECT_NE(launched.error.find("before the launch"), std::string::npos) << launched.error;
  EXPECT_TRUE(launched_.empty());
  EXPECT_FALSE(fs::exists(r.plan.plan->target_path));
}

TEST_F(UpdateDownloadTest, WithoutAPublisherNothingIsRequested) {
  // The check is built for macOS with default publisher settings, though config() says Linux: what
  // matters is a check that reports itself unusable. prepare() must ask it before fetching the
  // manifest, which the empty request log confirms.
  const UpdateDownload d(client_, config(), make_signature_check(Os::Mac, client_, PublisherSettings{}));
  backend().clear_requests();
  const PlanOutcome plan = d.prepare();
  EXPECT_FALSE(plan.plan);
  EXPECT_NE(plan.error.find("UPDATE_MAC_TEAM_ID is empty"), std::string::npos) << plan.error;
  EXPECT_TRUE(backend().requests().empty());
}

}  // namespace
}  // namespace corvana::update
