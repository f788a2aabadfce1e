// The outbox of saved captures, its uploader thread and the private files,
// against the local HTTPS backend.

#include "outbox/outbox.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "capture/end_stage.h"
#include "capture/result_file.h"
#include "capture/gate_support.h"
#include "outbox/outbox_uploader.h"
#include "outbox/retry_schedule.h"
#include "platform/private_file.h"
#include "support/console_capture.h"
#include "support/https_backend.h"
#include "support/read_file.h"

namespace corvana::capture {
namespace {

using namespace corvana::outbox;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvana::test::ConsoleCapture;
using corvana::test::HttpsBackend;
using corvana::test::read_file;
using corvana::test::RouteOptions;

// The text the fixture's two samples {100, 7, 0} and {103, 5, 0} must give: the first value of a
// channel stands as it is, each later one as the difference from the sample before. So 103 - 100
// gives 3, 5 - 7 gives -2 and 0 - 0 gives 0. Changing the samples in SetUp means changing this
// string too.
constexpr const char* kFileText = R"({"vata_input": [100, 3], "pitta_input": [7, -2], "kapha_input": [0, 0]})";
constexpr const char* kSerno = "QX10427";

#ifndef _WIN32
// Permission bits of the path itself: lstat does not follow a symbolic link, so a link left in
// place is not mistaken for its target. A path that cannot be examined gives 0, which matches none
// of the modes the tests expect.
unsigned mode_of(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}
#endif

// Sorted names of the capture files in a folder, without dot files and the rejected subfolder. A
// missing folder sets ec and yields an empty list instead of throwing. Sorting puts a capture's
// .form before its .json, and tests index the result on that basis.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string()[0] != '.' && e.path().filename() != "rejected")
      out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A console line of an answer table, with "<id>" standing for the row's
// medical_id, "<status>" for its answer's status and "<rejected>" for the
// outbox's rejected/ folder.
std::string table_line(std::string line, const std::string& id, int status, const std::string& rejected) {
  const std::pair<std::string, std::string> values[] = {
      {"<id>", id}, {"<status>", std::to_string(status)}, {"<rejected>", rejected}};
  for (const auto& [mark, value] : values)
    for (auto at = line.find(mark); at != std::string::npos; at = line.find(mark, at + value.size()))
      line.replace(at, mark.size(), value);
  return line;
}

// The lines that say what became of a saved capture or of an answer's body
// (removed, refused, over the cap), in the order they were written.
std::vector<std::string> settling_lines(const ConsoleCapture& console) {
  std::vector<std::string> out;
  for (const std::string& line : console.lines())
    if (line.starts_with("Saved capture ") || line.starts_with("The backend's answer to capture "))
      out.push_back(line);
  return out;
}

constexpr const char* kRefusedLine =
    "Saved capture <id> refused by the backend (status <status>); kept in <rejected>, not sent again";
constexpr const char* kOverCapLine =
    "The backend's answer to capture <id> (status <status>) is larger than the limit: no report_response is sent "
    "(the answer is larger than the limit of 1048576 bytes)";
constexpr const char* kRedirectRefusedLine =
    "Saved capture <id> refused by the backend (a redirect would send the form again to another host; not "
    "followed); kept in <rejected>, not sent again";

// What the uploader reports, waited for by the test thread.
struct Finals {
  // Guards answers and last_count, which the callbacks write on the uploader's side while a test
  // waits on cv.
  std::mutex m;
  std::condition_variable cv;
  std::vector<FinalAnswer> answers;
  // Starts at a count no test produces, so a later 0 shows that the uploader really reported an
  // empty outbox.
  std::size_t last_count = 99;

  // The callback keeps a pointer to this object, so a Finals must outlive the uploader it is given
  // to. The tests declare it first, which makes it the last of the two to be destroyed.
  OutboxUploader::OnFinal on_final() {
    return [this](const FinalAnswer& a) {
      std::lock_guard lock(m);
      answers.push_back(a);
      cv.notify_all();
    };
  }
  OutboxUploader::OnCount on_count() {
    return [this](std::size_t n) {
      std::lock_guard lock(m);
      last_count = n;
      cv.notify_all();
    };
  }
  // Returns false when the limit passes first. The predicate is checked before sleeping, so
  // answers that came before the call count, and n is the total since construction, not the number
  // of new ones.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return answers.size() >= n; });
  }
};

// Tests share one HTTPS backend, reset before each of them, but have their own temporary folder,
// outbox and client. A capture therefore cannot leak from one test into another.
class OutboxTest : public ::testing::Test {
 protected:
  // Runs before the first fixture object is built. That order matters because the initializer of
  // client_ already reads the certificate file's path from backend_.
  static void SetUpTestSuite() { backend_ = std::make_unique<HttpsBackend>(); }
  static void TearDownTestSuite() { backend_.reset(); }
  void SetUp() override {
    backend_->reset();
    series_.append({100, 7, 0});
    series_.append({103, 5, 0});
    request_.result_path = cache_ + "/nadiData.txt";
    request_.backend_url = backend_->url();
    request_.serno = kSerno;
    request_.record = {"42", "token-abc", "P-7", "M-9001", "C1"};
    // Short enough for the time-out case with its 6 s delay, yet longer than the 2 s the
    // cancellation tests allow, so there a quick end cannot be mistaken for this limit running
    // out.
    request_.timeout = 3s;
    request_.outbox = &outbox_;
    fs::create_directories(cache_);
  }

  static HttpsBackend& backend() { return *backend_; }
  // An answer whose body is past the 1 MiB cap.
  static RouteOptions answer_over_the_cap() {
    // 2 * 1024 * 1024 is 2097152 bytes, twice the cap of 1048576, so the body is over it by a wide
    // margin.
    RouteOptions options;
    options.generated_size = 2 * 1024 * 1024;
    return options;
  }
  // A redirect to the same backend under another host name.
  static RouteOptions redirect_to_another_host() {
    RouteOptions options;
    const std::string url = backend_->url();
    // rfind(':') finds the colon before the port, past the one after the scheme, so the redirect
    // keeps the port and path and differs in the host name alone.
    options.headers = {{"Location", "https://localhost:" + url.substr(url.rfind(':') + 1) + upload_path()}};
    return options;
  }
  static std::string upload_path() { return std::string(kUploadPath); }
  nlohmann::json uploads() const { return backend_->requests(upload_path()); }

  // Runs the first upload attempt as the end stage does. Each emitted event is stored as its name,
  // a space and its JSON payload; with a null pointer the events are dropped. The sink returns
  // true in both cases.
  EndStageResult end_stage(std::vector<std::string>* emitted = nullptr) {
    return run_end_stage(series_, request_, client_,
                         [emitted](std::string_view event, const nlohmann::ordered_json& payload) {
                           if (emitted) emitted->push_back(std::string(event) + " " + payload.dump());
                           return true;
                         });
  }

  // The default first retry of 60 s is longer than the waits in the tests that use it, so an
  // upload seen there comes from send_now or release and not from the back-off timer. Tests of the
  // timing pass a shorter delay.
  OutboxUploader::Config uploader_config(std::chrono::milliseconds first_retry = 60s) const {
    return {{backend_->url(), 3s}, first_retry};
  }

  static inline std::unique_ptr<HttpsBackend> backend_;
  // The order of these members is their order of construction: cache_ needs the path of dir_, and
  // outbox_ needs cache_. Moving one above what it reads would use an object that does not exist
  // yet.
  corvana::test::TempDir dir_{"corvana-outbox"};
  std::string cache_ = dir_.path() + "/cache";
  Outbox outbox_{cache_};
  net::HttpsClient client_{backend_->ca_file()};
  DifferenceSeries series_;
  EndStageRequest request_;
};

// ---------------------------------------------------------------- outcomes

TEST_F(OutboxTest, EachAnswerRemovesMovesOrKeepsTheSavedCapture) {
  enum Fate { Removed, Rejected, Kept };
  struct Case {
    const char* name;
    int status;
    std::string body;
    RouteOptions options;
    Fate fate;
    bool first_reported;  // the first attempt relays any answer
    // What the first attempt says of the saved capture or of the answer's
    // body (see table_line); none for an answer it relays and keeps or
    // removes without a word.
    const char* line;
  };
  RouteOptions late;
  late.delay = 6s;  // past the 3 s limit
  RouteOptions dropped;
  dropped.drop = true;
  const RouteOptions over_cap = answer_over_the_cap();
  const RouteOptions elsewhere = redirect_to_another_host();
  const Case cases[] = {
      {"ok", 200, R"({"status":1,"message":"File uploaded"})", {}, Removed, true, nullptr},
      {"ok_without_status", 201, "stored", {}, Removed, true, nullptr},
      {"ok_status_text", 200, R"({"status":"ok"})", {}, Removed, true, nullptr},
      {"ok_status_true", 200, R"({"status":true})", {}, Removed, true, nullptr},
      {"ok_status_two", 200, R"({"status":2})", {}, Rejected, true, kRefusedLine},
      {"ok_over_the_cap", 200, "", over_cap, Removed, false, kOverCapLine},
      {"redirect_to_another_host", 307, "moved", elsewhere, Rejected, false, kRedirectRefusedLine},
      {"ok_but_refused_in_the_body", 200, R"({"status":0,"message":"Not authorised"})", {}, Rejected, true,
       kRefusedLine},
      {"bad_request", 400, "bad", {}, Rejected, true, kRefusedLine},
      {"not_found", 404, "gone", {}, Rejected, true, kRefusedLine},
      {"server_error", 500, "oops", {}, Kept, true, nullptr},
      {"unavailable", 503, "busy", {}, Kept, true, nullptr},
      {"request_timeout", 408, "slow", {}, Kept, true, nullptr},
      {"too_many_requests", 429, "later", {}, Kept, true, nullptr},
      {"dropped_connection", 200, "", dropped, Kept, false, nullptr},
      {"time_out", 200, "late", late, Kept, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend().reset();
    fs::remove_all(outbox_.dir());
    request_.record.medical_id = std::string("M-") + c.name;
    backend().set_route(upload_path(), c.status, c.body, c.options);

    // The first attempt, from the end stage.
    std::vector<std::string> emitted;
    std::vector<std::string> said;
    {
      ConsoleCapture console;
      const EndStageResult first = end_stage(&emitted);
      EXPECT_EQ(first.saved, true);
      said = settling_lines(console);
      // A relayed answer's body is on the console, then the report's line.
      EXPECT_EQ(console.count("after report response"), c.first_reported ? 1u : 0u);
      if (c.first_reported) {
        EXPECT_TRUE(console.has_line(c.body));
      }
    }
    EXPECT_EQ(emitted.size(), c.first_reported ? 1u : 0u);
    std::vector<std::string> expected_lines;
    if (c.line)
      expected_lines.push_back(table_line(c.line, request_.record.medical_id, c.status, outbox_.rejected_dir()));
    EXPECT_EQ(said, expected_lines) << "one line says what became of the capture, and only where it is due";
    const auto saved = names_in(outbox_.dir());
    const auto rejected = names_in(outbox_.rejected_dir());
    EXPECT_EQ(saved.size(), c.fate == Kept ? 2u : 0u);
    EXPECT_EQ(rejected.size(), c.fate == Rejected ? 2u : 0u);
    if (c.fate == Rejected) {
      EXPECT_EQ(read_file(outbox_.rejected_dir() + "/" + rejected[1]), kFileText);  // the .json
    }
    if (c.fate != Kept) continue;

    // The retry, from the uploader: same answer, same fate, and nothing
    // reported for a retry that is not final.
    Finals finals;
    {
      OutboxUploader uploader(outbox_, client_, uploader_config(), finals.on_final(), finals.on_count());
      uploader.send_now();
      ASSERT_TRUE(backend().wait_for_request(upload_path() + "", 10s));
      const auto until = Clock::now() + 15s;
      while (uploads().size() < 2 && Clock::now() < until) std::this_thread::sleep_for(50ms);
      // Wait until the retry has been settled: it is no longer sending.
      while (uploader.sending() && Clock::now() < until) std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(finals.answers.empty());
      EXPECT_EQ(names_in(outbox_.dir()), saved) << "the files stay for the next try";

      // Once the backend takes it, the retry reports with the capture's own ids.
      backend().set_route(upload_path(), 200, R"({"status":1})");
      uploader.send_now();
      ASSERT_TRUE(finals.wait_for(1));
    }
    ASSERT_EQ(finals.answers.size(), 1u);
    EXPECT_EQ(finals.answers[0].verdict, UploadVerdict::Delivered);
    EXPECT_EQ(finals.answers[0].body, R"({"status":1})");
    EXPECT_EQ(finals.answers[0].device_id, kSerno);
    EXPECT_EQ(finals.answers[0].medical_id, request_.record.medical_id);
    EXPECT_EQ(finals.last_count, 0u);
    EXPECT_TRUE(names_in(outbox_.dir()).empty());
    const auto last = uploads().back();
    EXPECT_EQ(last["parts"].back()["content"], kFileText);
    EXPECT_EQ(last["parts"][6]["name"], "medical_id");
    EXPECT_EQ(last["parts"][6]["content"], request_.record.medical_id);
  }
}

// The retry settles each answer as the first attempt does; an answer over
// the cap and a redirect to another host are final but have nothing to relay.
TEST_F(OutboxTest, ARetrySettlesEachAnswerOnce) {
  enum Fate { Removed, Rejected };
  struct Case {
    const char* name;
    int status;
    std::string body;
    RouteOptions options;
    Fate fate;
    bool reportable;
    std::vector<const char*> lines;  // what the retry says of it (see table_line)
  };
  const RouteOptions over_cap = answer_over_the_cap();
  const RouteOptions elsewhere = redirect_to_another_host();
  constexpr const char* kUploaded = "Saved capture <id> uploaded";
  const Case cases[] = {
      {"status_one", 200, R"({"status":1})", {}, Removed, true, {kUploaded}},
      {"status_text", 200, R"({"status":"success"})", {}, Removed, true, {kUploaded}},
      {"status_true", 200, R"({"status":true})", {}, Removed, true, {kUploaded}},
      {"status_zero", 200, R"({"status":0})", {}, Rejected, true, {kRefusedLine}},
      {"no_json", 200, "stored", {}, Removed, true, {kUploaded}},
      {"over_the_cap", 200, "", over_cap, Removed, false, {kUploaded, kOverCapLine}},
      // Refused without an answer to relay, as on the first attempt.
      {"redirect_to_another_host", 308, "moved", elsewhere, Rejected, false, {kRedirectRefusedLine}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend().reset();
    fs::remove_all(outbox_.dir());
    request_.record.medical_id = std::string("M-") + c.name;
    ASSERT_TRUE(outbox_.save(result_text(series_), upload_fields(request_.record), kSerno).capture);
    backend().set_route(upload_path(), c.status, c.body, c.options);
    Finals finals;
    std::vector<std::string> said;
    {
      ConsoleCapture console;
      {
        OutboxUploader uploader(outbox_, client_, uploader_config(), finals.on_final(), finals.on_count());
        uploader.send_now();
        ASSERT_TRUE(finals.wait_for(1));
      }
      said = settling_lines(console);
    }
    std::vector<std::string> expected_lines;
    for (const char* line : c.lines)
      expected_lines.push_back(table_line(line, request_.record.medical_id, c.status, outbox_.rejected_dir()));
    EXPECT_EQ(said, expected_lines);
    ASSERT_EQ(finals.answers.size(), 1u);
    EXPECT_EQ(finals.answers[0].verdict, c.fate == Removed ? UploadVerdict::Delivered : UploadVerdict::Rejected);
    EXPECT_EQ(finals.answers[0].reportable, c.reportable);
    EXPECT_EQ(uploads().size(), 1u) << "settled by one answer";
    EXPECT_TRUE(names_in(outbox_.dir()).empty());
    EXPECT_EQ(names_in(outbox_.rejected_dir()).size(), c.fate == Rejected ? 2u : 0u);
  }
}

// Two doctors on one computer: each login's outbox lists, counts and sends
// its own captures (and those saved before user ids were kept), never the
// other's.
TEST_F(OutboxTest, SavedCapturesStayWithTheirDoctor) {
  // Both outboxes use the same folder and differ only in the user id, so the file names alone
  // decide whose capture is whose.
  const Outbox ann(cache_, "7");
  const Outbox bob(cache_, "8");
  const auto when = std::chrono::system_clock::now();
  request_.record.medical_id = "M-ANN";
  const auto saved = ann.save(result_text(series_), upload_fields(request_.record), kSerno, when);
  ASSERT_TRUE(saved.capture);
  EXPECT_EQ(Outbox::user_of(saved.capture->stem), "7");
  // The user id ends the stem as "_u" and the id; for user 7 that is three characters, hence the
  // 3.
  EXPECT_EQ(saved.capture->stem.substr(saved.capture->stem.size() - 3), "_u7");
  request_.record.medical_id = "M-OLD";
  const Outbox nobody(cache_);  // as a capture saved before user ids were kept
  ASSERT_TRUE(nobody.save(result_text(series_), upload_fields(request_.record), kSerno, when - 1s).capture);

  // Ann sees her own capture and the one without a user. Bob sees just the latter, so whichever of
  // them uploads first takes it.
  EXPECT_EQ(ann.count(), 2u);
  EXPECT_EQ(bob.count(), 1u) << "only the capture of no user";

  backend().set_route(upload_path(), 200, R"({"status":1})");
  Finals bobs;
  {
    OutboxUploader uploader(bob, client_, uploader_config(), bobs.on_final(), bobs.on_count());
    uploader.send_now();
    ASSERT_TRUE(bobs.wait_for(1));
    // The final answer can arrive while the uploader still counts as sending. Waiting for that to
    // end gives it time to finish before its last count is read.
    const auto until = Clock::now() + 5s;
    while (uploader.sending() && Clock::now() < until) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(bobs.answers.size(), 1u);
  EXPECT_EQ(bobs.answers[0].medical_id, "M-OLD");
  EXPECT_EQ(bobs.last_count, 0u) << "Ann's capture is not counted for Bob";
  EXPECT_EQ(uploads().size(), 1u);

  Finals anns;
  {
    OutboxUploader uploader(ann, client_, uploader_config(), anns.on_final(), anns.on_count());
    uploader.send_now();
    ASSERT_TRUE(anns.wait_for(1));
  }
  ASSERT_EQ(anns.answers.size(), 1u);
  EXPECT_EQ(anns.answers[0].medical_id, "M-ANN");
  // The count falls from 2 to 0 although Ann sent one capture, since Bob's uploader had already
  // delivered the one they shared.
  EXPECT_EQ(ann.count(), 0u);
}

TEST(RetryScheduleTest, DoublesUpToHalfAnHourAndStartsOverAfterAFinalAnswer) {
  RetrySchedule s(60s);
  // The delay doubles from 60 s to 960 s. The next doubling would be 1920 s, so it is cut to 1800
  // s and stays there.
  const std::chrono::milliseconds expected[] = {60s, 120s, 240s, 480s, 960s, 1800s, 1800s};
  for (auto e : expected) EXPECT_EQ(s.after(UploadVerdict::Retry), e);
  // A final answer gives a delay of 0, and the retry after it starts at 60 s again. The second
  // pass begins with the schedule already at 120 s, so a rejection is shown to reset it just as a
  // delivery does.
  for (UploadVerdict final_answer : {UploadVerdict::Delivered, UploadVerdict::Rejected}) {
    EXPECT_EQ(s.after(final_answer), 0ms);
    EXPECT_EQ(s.after(UploadVerdict::Retry), 60s);
    EXPECT_EQ(s.after(UploadVerdict::Retry), 120s);
  }
}

TEST_F(OutboxTest, RetriesBackOffThenSendTheOldestFirstOneAtATime) {
  // Two captures wait; the backend fails twice, then takes everything.
  const auto saved_at = std::chrono::system_clock::now();
  // Stems carry whole seconds and are sent in sorted order. Within one second the medical id would
  // decide, and "M-new" sorts before "M-old", so the second capture is saved one second later to
  // make it the younger.
  int second = 0;
  for (const char* medical : {"M-old", "M-new"}) {
    request_.record.medical_id = medical;
    // A later second: a later stem.
    ASSERT_TRUE(outbox_.save(result_text(series_), upload_fields(request_.record), kSerno,
                             saved_at + std::chrono::seconds(second++))
                    .capture);
  }
  // Three answers serve four requests: M-old gets 503, 502 and 200, and the last entry is then
  // repeated for M-new.
  nlohmann::json sequence = nlohmann::json::array();
  sequence.push_back({{"status", 503}, {"body", "busy"}});
  sequence.push_back({{"status", 502}, {"body", "busy"}});
  sequence.push_back({{"status", 200}, {"body", R"({"status":1})"}});
  backend().set_route_json({{"path", upload_path()}, {"sequence", sequence}});
  constexpr auto kFirst = 400ms;
  Finals finals;
  OutboxUploader uploader(outbox_, client_, uploader_config(kFirst), finals.on_final(), finals.on_count());
  // Counts as the first failure and uses up the 400 ms delay before the first recorded request.
  // The gaps between requests therefore start at 800 ms and not at 400 ms.
  uploader.after_first_attempt(UploadVerdict::Retry);  // a capture's own attempt just failed
  ASSERT_TRUE(finals.wait_for(2, 20s));

  const auto requests = uploads();
  ASSERT_EQ(requests.size(), 4u);
  std::vector<double> at;
  for (const auto& r : requests) at.push_back(r["time"].get<double>());
  // Back-off: kFirst after the failed first attempt, then twice kFirst;
  // after the success the next capture goes at once.
  const double gap1 = at[1] - at[0];
  const double gap2 = at[2] - at[1];
  const double gap3 = at[3] - at[2];
  // The two failures double the delay to 0.8 s and then 1.6 s. The 50 ms taken off allow for
  // jitter between the timer and the times the backend records.
  EXPECT_GE(gap1, 0.8 - 0.05);
  EXPECT_GE(gap2, 1.6 - 0.05);
  EXPECT_LT(gap3, 0.8) << "no back-off after a delivered capture";
  // Requests 0 to 2 are the tries for M-old and request 3 is M-new: a failing capture is retried
  // until it is settled, and a younger one does not overtake it.
  EXPECT_EQ(requests[0]["parts"][6]["content"], "M-old");
  EXPECT_EQ(requests[3]["parts"][6]["content"], "M-new");
  EXPECT_EQ(finals.answers[0].medical_id, "M-old");
  EXPECT_EQ(finals.answers[1].medical_id, "M-new");
  EXPECT_EQ(outbox_.count(), 0u);
}

TEST_F(OutboxTest, HoldCancelsARetryInFlightAndTheDestructorEndsWithinTwoSeconds) {
  ASSERT_TRUE(outbox_.save(result_text(series_), upload_fields(request_.record), kSerno).capture);
  RouteOptions slow;
  // Far longer than the test runs, so no upload can end here because it was answered.
  slow.delay = 30s;
  backend().set_route(upload_path(), 200, R"({"status":1})", slow);
  Finals finals;
  // Held by pointer so that reset() below can destroy it at a chosen moment and the time that
  // takes can be measured.
  auto uploader =
      std::make_unique<OutboxUploader>(outbox_, client_, uploader_config(), finals.on_final(), finals.on_count());

  // A capture starts while a retry waits for its answer.
  uploader->send_now();
  // Without this wait hold() might come before the upload starts, and the test would show a send
  // prevented instead of one cancelled.
  ASSERT_TRUE(backend().wait_for_request(upload_path()));
  auto start = Clock::now();
  uploader->hold();
  while (uploader->sending() && Clock::now() - start < 5s) std::this_thread::sleep_for(20ms);
  // The request's own limit is 3 s, so ending within 2 s shows that hold() cancelled it. The 5 s
  // in the loop only bounds a failing run.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(outbox_.count(), 1u) << "a cancelled retry keeps the capture";
  // Held: asking again sends nothing.
  backend().clear_requests();
  uploader->send_now();
  // Nothing signals that no request was made, so the test allows time for a wrong one to show up.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(uploads().empty());

  // Released, it goes out; the owner going away cancels it.
  uploader->release();
  // No send_now follows release(), so releasing is by itself enough to get the waiting capture
  // sent.
  ASSERT_TRUE(backend().wait_for_request(upload_path()));
  start = Clock::now();
  uploader.reset();
  EXPECT_LT(Clock::now() - start, 2s);
  // Neither cancelled attempt is a final answer, so neither is reported and the capture stays
  // saved.
  EXPECT_TRUE(finals.answers.empty());
  EXPECT_EQ(outbox_.count(), 1u);
}

TEST_F(OutboxTest, TheEndStageUploadIsCancelledWithinTwoSecondsAndTheCaptureKept) {
  RouteOptions slow;
  slow.delay = 30s;
  backend().set_route(upload_path(), 200, R"({"status":1})", slow);
  std::stop_source stop;
  request_.cancel = stop.get_token();
  // Holds the tick count of the moment the stop was asked for; 0 means the request never reached
  // the backend.
  std::atomic<Clock::rep> stopped_at{0};
  std::jthread closer([&] {
    // Waits until the upload is in flight, so that the stop hits a running request. The time is
    // stored before request_stop(), which keeps the end stage's own reaction inside the measured
    // span.
    if (!backend().wait_for_request(upload_path())) return;
    stopped_at = Clock::now().time_since_epoch().count();
    stop.request_stop();
  });
  std::vector<std::string> emitted;
  const auto result = end_stage(&emitted);
  // Taken before the join, so waiting for the helper thread does not add to the measured time.
  const auto ended = Clock::now();
  closer.join();
  ASSERT_NE(stopped_at.load(), 0);
  EXPECT_LT(ended - Clock::time_point(Clock::duration(stopped_at.load())), 2s);
  // Cancelling ends as a failed upload with nothing emitted, and the saved capture is left for the
  // uploader.
  EXPECT_EQ(result.outcome, EndStageOutcome::UploadFailed);
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(outbox_.count(), 1u);
}

TEST_F(OutboxTest, ACaptureAnotherLinkerIsSendingIsLeftToIt) {
  ASSERT_TRUE(outbox_.save(result_text(series_), upload_fields(request_.record), kSerno).capture);
  backend().set_route(upload_path(), 200, R"({"status":1})");
  // A second Outbox on the same folder stands in for another process, so the lock has to exclude a
  // holder within one process too.
  Outbox other_linker(cache_);
  {
    const OutboxLock held = other_linker.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(outbox_.try_lock()) << "the lock keeps out another holder";
    Finals finals;
    OutboxUploader uploader(outbox_, client_, uploader_config(200ms), finals.on_final(), finals.on_count());
    uploader.send_now();
    // Three times the 200 ms first retry, which leaves room for an attempt that ignored the lock
    // to reach the backend.
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(uploads().empty());
  }
  // Once the other holder is gone (as when its process dies) it goes out.
  Finals finals;
  OutboxUploader uploader(outbox_, client_, uploader_config(200ms), finals.on_final(), finals.on_count());
  uploader.send_now();
  ASSERT_TRUE(finals.wait_for(1));
  EXPECT_EQ(uploads().size(), 1u);
}

// ---------------------------------------------------------------- files

TEST_F(OutboxTest, SavedCapturesAreNamedByTimeDeviceAndRecordAndReadBackOldestFirst) {
  // 16 December 2026, 05:04:03 UTC, which the stems show as 20261216T050403Z.
  const auto when = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 5h + 4min + 3s;
  struct Case {
    std::string device, medical;
    std::string stem;
  };
  // In the device and medical id, characters such as a slash or a space become '-', and so does
  // '_', because it separates the parts of the stem. Replacement goes by byte: the two bytes of
  // the last letter in "a b/c" plus an accented e give two dashes. Dots stay, but without slashes
  // they cannot lead out of the folder. A missing part is written as none, and a stem already
  // taken gets "_2".
  const Case cases[] = {
      {"QX10427", "9001", "20261216T050403Z_QX10427_9001"},
      {"QX10427", "9001", "20261216T050403Z_QX10427_9001_2"},  // the same second
      {"QX10427", "../../etc/passwd", "20261216T050403Z_QX10427_..-..-etc-passwd"},
      {"ZV_2", "a b/c\xC3\xA9", "20261216T050403Z_ZV-2_a-b-c--"},
      {"", "", "20261216T050403Z_none_none"},
  };
  // The order of the cases matters: the second one gets its suffix because the first one's files
  // are still there.
  for (const Case& c : cases) {
    request_.record.medical_id = c.medical;
    const auto saved = outbox_.save(result_text(series_), upload_fields(request_.record), c.device, when);
    ASSERT_TRUE(saved.capture) << saved.failure;
    EXPECT_EQ(saved.capture->stem, c.stem);
  }
  // An older capture saved later, and a .json left alone by a crash.
  request_.record.medical_id = "older";
  ASSERT_TRUE(outbox_.save(result_text(series_), upload_fields(request_.record), "QX1", when - 24h).capture);
  std::ofstream(outbox_.dir() + "/20200101T000000Z_QX1_orphan.json") << "{}";

  const auto stems = outbox_.stems();
  // Five cases and the older capture make six. The orphan would sort first by its date but is not
  // listed, since it has no .form beside it.
  ASSERT_EQ(stems.size(), 6u);
  EXPECT_EQ(stems[0], "20261215T050403Z_QX1_older");
  const auto back = outbox_.load(stems[0]);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fields, upload_fields(request_.record));
  EXPECT_EQ(back->device_id, "QX1");
  EXPECT_EQ(back->medical_id, "older");
  EXPECT_EQ(read_file(back->json_path), kFileText);
  // The fields are stored in the order they are sent, so a capture loaded later builds the same
  // form as the first attempt.
  EXPECT_EQ(read_file(outbox_.dir() + "/" + stems[0] + ".form"),
            R"({"tag":"text_file_upload","doctor_id":"42","auth_token":"token-abc","user_id":"42",)"
            R"("patient_id":"P-7","device_mode":"2","medical_id":"older","clinic_id":"C1"})");
}

// Every file and folder goes through the private-file layer, whose own
// rules (links at a name, the temporary file) are tested in tests/platform.
TEST_F(OutboxTest, FilesAndFoldersArePrivate) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX modes; the private-file layer's Windows tests check DACLs";
#else
  const auto when = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2};
  const std::string stem = Outbox::stem_for(when, kSerno, request_.record.medical_id);
  fs::create_directories(outbox_.dir());
  ::chmod(outbox_.dir().c_str(), 0755);  // left too open, e.g. by a copy: made private again

  ASSERT_FALSE(write_result_file(request_.result_path, series_));
  const auto saved = outbox_.save(result_text(series_), upload_fields(request_.record), kSerno, when);
  ASSERT_TRUE(saved.capture) << saved.failure;

  struct Mode {
    std::string path;
    unsigned mode;
  };
  const Mode modes[] = {
      {outbox_.dir(), 0700},
      {request_.result_path, 0600},
      {saved.capture->json_path, 0600},
      {outbox_.dir() + "/" + stem + ".form", 0600},
  };
  for (const Mode& m : modes) EXPECT_EQ(mode_of(m.path), m.mode) << m.path;

  // Folders the linker makes are its own: a fresh cache and outbox, and the
  // rejected folder.
  Outbox fresh(dir_.path() + "/new/cache");
  ASSERT_TRUE(fresh.save(result_text(series_), upload_fields(request_.record), kSerno).capture);
  ASSERT_FALSE(fresh.reject(fresh.stems().at(0)));
  for (const std::string& folder : {dir_.path() + "/new", dir_.path() + "/new/cache", fresh.dir(), fresh.rejected_dir()})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
#endif
}

TEST_F(OutboxTest, AForeignResultFileIsLeftAloneWithAClearFailureAndTheCaptureStillUploads) {
#ifdef _WIN32
  GTEST_SKIP() << "links and other users' files cannot be made under Wine";
#else
  backend().set_route(upload_path(), 200, R"({"status":1})");
  const std::string victim = dir_.path() + "/victim";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    const char* reason;
  };
  const Case cases[] = {
      {"symbolic_link", [&](const std::string& p) { fs::create_symlink(victim, p); }, "is a symbolic link"},
      {"another_users_file",
       [](const std::string& p) {
         std::ofstream(p) << "theirs";
         // Changing a file's owner takes root, which is why the loop skips this case for other
         // users. ASSERT_EQ leaves only this lambda, not the test.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << "the test needs to run as root to make one";
       },
       "belongs to another user"},
      {"folder", [](const std::string& p) { fs::create_directories(p + "/inside"); }, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another_users_file" && ::geteuid() != 0) continue;
    backend().clear_requests();
    std::ofstream(victim) << "not yours";
    // remove_all also clears a folder with contents, and on a symbolic link it removes the link
    // and not the victim.
    fs::remove_all(request_.result_path);
    c.plant(request_.result_path);
    ConsoleCapture console;
    std::vector<std::string> emitted;
    const auto result = end_stage(&emitted);
    const auto lines = console.lines();
    // The result file and the upload are independent: the file fails, yet the capture is delivered
    // and reported, because the uploaded text comes from the series and not from that file.
    EXPECT_FALSE(result.file_written);
    EXPECT_EQ(result.outcome, EndStageOutcome::Reported);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "In except - Could not open nadiData.txt");
    EXPECT_NE(lines[1].find(c.reason), std::string::npos) << lines[1];
    EXPECT_EQ(read_file(victim), "not yours");
    const auto requests = uploads();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["parts"].back()["content"], kFileText);
    EXPECT_EQ(emitted.size(), 1u);
    fs::remove_all(request_.result_path);
  }
#endif
}

TEST_F(OutboxTest, ASavedCaptureThatCannotBeReadIsSetAsideNotSent) {
  fs::create_directories(outbox_.dir());
  std::ofstream(outbox_.dir() + "/20200101T000000Z_QX1_bad.json") << kFileText;
  // Valid JSON, but with one of the eight fields, so it cannot be loaded as a capture. Its date of
  // 2020 puts it ahead of the good one, which shows that a bad capture at the front does not block
  // the queue.
  std::ofstream(outbox_.dir() + "/20200101T000000Z_QX1_bad.form") << R"({"tag":"text_file_upload"})";
  request_.record.medical_id = "good";
  ASSERT_TRUE(outbox_.save(result_text(series_), upload_fields(request_.record), kSerno).capture);
  backend().set_route(upload_path(), 200, R"({"status":1})");
  Finals finals;
  OutboxUploader uploader(outbox_, client_, uploader_config(), finals.on_final(), finals.on_count());
  uploader.send_now();
  ASSERT_TRUE(finals.wait_for(1));
  EXPECT_EQ(finals.answers[0].medical_id, "good");
  EXPECT_EQ(uploads().size(), 1u);
  // Both files are set aside under their own names, and the .form sorts before the .json.
  EXPECT_EQ(names_in(outbox_.rejected_dir()),
            (std::vector<std::string>{"20200101T000000Z_QX1_bad.form", "20200101T000000Z_QX1_bad.json"}));
}


// ---------------------------------------------------------------- rejected/

// Every file below `dir` whose bytes contain `text`.
std::vector<std::string> files_holding(const std::string& dir, const std::string& text) {
  std::vector<std::string> out;
  // Goes through subfolders and, unlike names_in, does not skip dot files or the rejected folder,
  // so a leftover copy under an unexpected name is found too.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && read_file(e.path().string()).find(text) != std::string::npos)
      out.push_back(e.path().string());
  return out;
}

TEST_F(OutboxTest, ARefusedCaptureKeepsItsFieldsButNotItsToken) {
  backend().set_route(upload_path(), 403, "forbidden");
  // Copied before the run so that the whole temporary folder can be searched for it afterwards.
  const std::string token = request_.record.auth_token;
  ASSERT_TRUE(end_stage().saved);
  const auto moved = names_in(outbox_.rejected_dir());
  ASSERT_EQ(moved.size(), 2u);
  const std::string form_path = outbox_.rejected_dir() + "/" + moved[0];
  ASSERT_TRUE(form_path.ends_with(".form"));
#ifndef _WIN32  // the private-file layer's own tests check the DACL on Windows
  EXPECT_EQ(mode_of(form_path), 0600u);
#endif

  // An ordered parse keeps the fields as they stand in the file, so they can be compared with the
  // sent ones by index.
  const auto form = nlohmann::ordered_json::parse(read_file(form_path));
  const net::FormFields sent = upload_fields(request_.record);
  ASSERT_EQ(form.size(), sent.size());
  std::size_t i = 0;
  for (const auto& [name, value] : form.items()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name, sent[i].first);
    // The auth_token field keeps its place in the form; the other values must be exactly what was
    // sent.
    EXPECT_EQ(value, name == "auth_token" ? std::string() : sent[i].second);
    ++i;
  }
  EXPECT_EQ(read_file(outbox_.rejected_dir() + "/" + moved[1]), kFileText);
  // No copy of the token is left behind: not in the outbox, not in a
  // half-written file, not beside the result file.
  EXPECT_EQ(files_holding(dir_.path(), token), std::vector<std::string>{});
  EXPECT_EQ(names_in(outbox_.dir()), std::vector<std::string>{});
}

TEST_F(OutboxTest, RejectedCapturesOlderThanTheKeptDaysGoAtTheSweep) {
  using std::chrono::days;
  const std::string rejected = outbox_.rejected_dir();
  // Nothing to sweep yet: no folder, no line.
  {
    ConsoleCapture console;
    // A folder that does not exist yet counts as empty: the sweep returns 0 and prints nothing.
    EXPECT_EQ(outbox_.sweep_rejected(days(30)), 0u);
    EXPECT_EQ(console.lines(), std::vector<std::string>{});
  }
  fs::create_directories(rejected);
  const auto now = fs::file_time_type::clock::now();
  struct File {
    const char* name;
    days age;
    bool stays;
  };
  // Files are judged by capture, the group that shares a stem, and the newest file gives the group
  // its age. The late capture has one file of 400 days and one of 1 day, so it counts as 1 day old
  // and both files stay.
  const File files[] = {
      {"20200101T000000Z_QX1_old.json", days(31), false},
      {"20200101T000000Z_QX1_old.form", days(31), false},
      {"20200101T000000Z_QX1_young.json", days(29), true},
      {"20200101T000000Z_QX1_young.form", days(29), true},
      // Saved long ago, refused yesterday: its age is that of its newest file.
      {"20200101T000000Z_QX1_late.json", days(400), true},
      {"20200101T000000Z_QX1_late.form", days(1), true},
      // A result file whose form never arrived, and a form cut off by a crash.
      {"20200101T000000Z_QX1_lone.json", days(45), false},
      {"20200101T000000Z_QX1_cut.form.partial", days(45), false},
      // Not a capture: left alone however old.
      {"notes.txt", days(90), true},
  };
  for (const File& f : files) {
    const std::string path = rejected + "/" + f.name;
    std::ofstream(path) << "x";
    // Set after the write, because writing would move the time back to now.
    fs::last_write_time(path, now - f.age);
  }
  {
    ConsoleCapture console;
    // The sweep counts captures and not files: old, lone and cut make 3, although four files are
    // deleted.
    EXPECT_EQ(outbox_.sweep_rejected(days(30)), 3u);
    EXPECT_EQ(console.lines(), std::vector<std::string>{"Deleted 3 rejected captures older than 30 days"});
  }
  for (const File& f : files) EXPECT_EQ(fs::exists(rejected + "/" + f.name), f.stays) << f.name;
  // A second start-up finds nothing more and says nothing.
  {
    ConsoleCapture console;
    EXPECT_EQ(outbox_.sweep_rejected(days(30)), 0u);
    EXPECT_EQ(console.lines(), std::vector<std::string>{});
  }
  // A shorter keep takes the younger one too; one capture reads as one.
  {
    ConsoleCapture console;
    // With 28 days kept, the young capture of 29 days now goes. Its two files count as one
    // capture, which also brings out the singular wording.
    EXPECT_EQ(outbox_.sweep_rejected(days(28)), 1u);
    EXPECT_EQ(console.lines(), std::vector<std::string>{"Deleted 1 rejected capture older than 28 days"});
  }
  EXPECT_FALSE(fs::exists(rejected + "/20200101T000000Z_QX1_young.form"));
  // The late capture's newest file is 1 day old, so the shorter limit does not reach it either.
  EXPECT_TRUE(fs::exists(rejected + "/20200101T000000Z_QX1_late.form"));
}

}  // namespace
}  // namespace corvana::capture
