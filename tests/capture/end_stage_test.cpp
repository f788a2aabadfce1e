/*
 * Runs the end stage of a capture against a local HTTPS backend and compares every trace it
 * leaves: the result file, the upload, the emitted event, the console lines and the copy in the
 * outbox. The fixture holds a three-sample series and a complete request; a test sets the
 * backend's route, changes what it needs, calls run() and then reads the traces. The route has to
 * be set before run(), because the upload happens inside that call. One expected file text serves
 * both the disk and the upload checks.
 */
#include "capture/end_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "gate_support.h"
#include "support/console_capture.h"
#include "support/https_backend.h"
#include "support/read_file.h"

namespace corvana::capture {
namespace {

namespace fs = std::filesystem;
using corvana::test::ConsoleCapture;
using corvana::test::read_file;

// Printed for two different failures: a result file that cannot be written, where it is the first
// line, and a failed emission, where it is the last.
constexpr const char* kFileFailure = "In except - Could not open nadiData.txt";

// The payload is kept as serialized text, so a comparison also covers the order of its members.
struct Emitted {
  std::string event;
  std::string payload;
};

// Records what the end stage emits; answers `ok` to every emission.
struct EmitRecorder {
  std::vector<Emitted> sent;
  bool ok = true;
  // The returned function points back to this recorder, which must therefore outlive it. `ok` is
  // read at each emission, so a test can change it at any time before the run.
  EmitFunction function() {
    return [this](std::string_view event, const nlohmann::ordered_json& payload) {
      sent.push_back({std::string(event), payload.dump()});
      return ok;
    };
  }
};

// Matches whole lines only; a line that merely contains the text does not count.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class EndStageTest : public ::testing::Test {
 protected:
  EndStageTest() : client_(backend_.ca_file()) {
    // The middle channel jumps between 0 and 16383, so the differences reach both extremes, 16383
    // and -16383.
    series_.append({100, 16383, 5});
    series_.append({103, 0, 5});
    series_.append({98, 1, 5});
    request_.result_path = backend_.dir() + "/nadiData.txt";
    request_.backend_url = backend_.url();
    request_.serno = "QX0014567656729";
    // The doctor and medical ids start as JSON numbers, the patient and clinic ids as strings; all
    // of them are expected as text in the form fields.
    request_.record = {identifier_text(nlohmann::json(42)), "token-abc", identifier_text(nlohmann::json("P-7")),
                       identifier_text(nlohmann::json(9001)), identifier_text(nlohmann::json("C 1"))};
    request_.timeout = std::chrono::seconds(5);
    request_.outbox = &outbox_;
  }

  // Captures the console for this one run only. `lines` may be null when a test does not look at
  // the output.
  EndStageOutcome run(std::vector<std::string>* lines = nullptr) {
    ConsoleCapture console;
    const auto result = run_end_stage(series_, request_, client_, emit_.function());
    if (lines) *lines = console.lines();
    return result.outcome;
  }

  // Returns the recorded uploads by value, so a caller that wants references into them must first
  // keep the result in a local.
  nlohmann::json uploads() const { return backend_.requests(std::string(outbox::kUploadPath)); }

  // Each entry is the sample minus the one before it, and the first is taken against 0: 100, 103,
  // 98 becomes 100, 3, -5, and 5, 5, 5 becomes 5, 0, 0.
  static constexpr const char* kFileText =
      R"({"vata_input": [100, 3, -5], "pitta_input": [16383, -16383, 1], "kapha_input": [5, 0, 0]})";

  // Must stay ahead of outbox_ and client_: members are built in declaration order, and those two
  // take their folder and CA file from the backend.
  corvana::test::HttpsBackend backend_;
  outbox::Outbox outbox_{backend_.dir() + "/cache"};
  net::HttpsClient client_;
  DifferenceSeries series_;
  EndStageRequest request_;
  EmitRecorder emit_;
};

TEST_F(EndStageTest, UploadsFieldsInOrderWithTheFileAndRelaysTheAnswer) {
  const std::string answer = R"({"status":1,"message":"File uploaded"})";
  backend_.set_route(std::string(outbox::kUploadPath), 200, answer);
  std::vector<std::string> lines;
  EXPECT_EQ(run(&lines), EndStageOutcome::Reported);

  const auto requests = uploads();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  const auto& parts = requests[0]["parts"];
  std::vector<std::pair<std::string, std::string>> fields;
  // The file part is left out here and checked on its own below; the remaining fields are compared
  // as a list, so their order counts.
  for (const auto& p : parts)
    if (p["name"] != "text_file_up") fields.emplace_back(p["name"], p["content"]);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"tag", "text_file_upload"}, {"doctor_id", "42"},  {"auth_token", "token-abc"}, {"user_id", "42"},
      {"patient_id", "P-7"},       {"device_mode", "2"}, {"medical_id", "9001"},      {"clinic_id", "C 1"},
  };
  EXPECT_EQ(fields, expected);
  const auto file = std::find_if(parts.begin(), parts.end(), [](const auto& p) { return p["name"] == "text_file_up"; });
  ASSERT_NE(file, parts.end());
  EXPECT_EQ((*file)["filename"], "nadiData.txt");
  EXPECT_EQ((*file)["content"], kFileText);
  EXPECT_EQ(read_file(request_.result_path), kFileText);

  ASSERT_EQ(emit_.sent.size(), 1u);
  EXPECT_EQ(emit_.sent[0].event, "report_response");
  // The backend's answer travels as one string inside "data", not as parsed JSON, and medical_id
  // is text although the record was made from a number.
  EXPECT_EQ(emit_.sent[0].payload,
            nlohmann::ordered_json({{"data", answer}, {"device_id", "QX0014567656729"}, {"medical_id", "9001"}})
                .dump());
  const std::vector<std::string> console = {"Data saved to nadiData.txt", "Opening nadiData.txt", answer,
                                            "after report response"};
  // Compares the complete output, so an additional or reordered line fails the test as well.
  EXPECT_EQ(lines, console);
  EXPECT_EQ(outbox_.count(), 0u) << "a delivered capture leaves no saved copy";
}

TEST_F(EndStageTest, UserIdAlwaysCarriesTheDoctorsText) {
  for (const nlohmann::json& doctor : {nlohmann::json("D-1"), nlohmann::json(7), nlohmann::json("")}) {
    // Drops the previous doctor's upload, so that at(0) below is the one of this round.
    backend_.clear_requests();
    backend_.set_route(std::string(outbox::kUploadPath), 200, "ok");
    request_.record.doctor_id = identifier_text(doctor);
    ASSERT_EQ(run(), EndStageOutcome::Reported);
    std::string doctor_field, user_field;
    // The local keeps the JSON alive during the loop; ranging straight over
    // uploads().at(0)["parts"] would, before C++23, refer into a destroyed temporary.
    const auto requests = uploads();
    for (const auto& p : requests.at(0)["parts"]) {
      if (p["name"] == "doctor_id") doctor_field = p["content"];
      if (p["name"] == "user_id") user_field = p["content"];
    }
    EXPECT_EQ(user_field, doctor_field);
    // Needed besides the comparison above, which would also pass if both fields were missing and
    // both strings stayed empty.
    EXPECT_EQ(user_field, identifier_text(doctor));
  }
}

// Reported means that the answer was passed on, not that the backend accepted the file: a 500 page
// is relayed like any other body.
TEST_F(EndStageTest, AnErrorStatusIsRelayedAsWell) {
  backend_.set_route(std::string(outbox::kUploadPath), 500, "<h1>Internal Server Error</h1>");
  std::vector<std::string> lines;
  EXPECT_EQ(run(&lines), EndStageOutcome::Reported);
  ASSERT_EQ(emit_.sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(emit_.sent[0].payload)["data"], "<h1>Internal Server Error</h1>");
  EXPECT_TRUE(has_line(lines, "after report response"));
}

TEST_F(EndStageTest, EmptyCaptureStillUploadsThreeEmptyArrays) {
  backend_.set_route(std::string(outbox::kUploadPath), 200, "ok");
  series_.clear();
  EXPECT_EQ(run(), EndStageOutcome::Reported);
  const auto parts = uploads().at(0)["parts"];
  // Relies on the file being the last part of the form.
  EXPECT_EQ(parts.back()["content"], R"({"vata_input": [], "pitta_input": [], "kapha_input": []})");
}

TEST_F(EndStageTest, ASilentBackendIsGivenUpOnceTheTimeOutHasPassedWithoutAByte) {
  // The answer would come 3 s after the limit; the stage must end between
  // the limit and one second after it, with no report and the capture kept.
  constexpr auto kTimeout = std::chrono::seconds(2);
  corvana::test::RouteOptions slow;
  slow.delay = kTimeout + std::chrono::seconds(3);
  backend_.set_route(std::string(outbox::kUploadPath), 200, "late", slow);
  request_.timeout = kTimeout;
  std::vector<std::string> lines;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(&lines), EndStageOutcome::UploadFailed);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kTimeout);
  EXPECT_LT(took, kTimeout + std::chrono::seconds(1));
  EXPECT_TRUE(emit_.sent.empty());
  // The two lines about saving and opening the file come first, then the error; the line with the
  // answer and the closing line are absent.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "no data moved for 2000 ms");
  EXPECT_EQ(read_file(request_.result_path), kFileText) << "the file stays on disk";
  EXPECT_EQ(outbox_.count(), 1u) << "and the saved copy waits for a retry";
}

TEST_F(EndStageTest, BackendDownGivesTheErrorTextAndNoReport) {
  // A port that was just free: nothing listens there.
  std::string down_url;
  {
    corvana::test::HttpsBackend gone;
    down_url = gone.url();
  }
  request_.backend_url = down_url;
  std::vector<std::string> lines;
  EXPECT_EQ(run(&lines), EndStageOutcome::UploadFailed);
  EXPECT_TRUE(emit_.sent.empty());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Data saved to nadiData.txt");
  EXPECT_EQ(lines[1], "Opening nadiData.txt");
  EXPECT_FALSE(lines[2].empty());
  EXPECT_FALSE(has_line(lines, "after report response"));
}

TEST_F(EndStageTest, ACaptureThatCannotBeWrittenIsStillUploadedFromMemory) {
  // Nothing a full disk or an unwritable folder refuses is lost while the
  // series is still in memory.
  struct Case {
    const char* name;
    bool result_folder_missing;
    bool outbox_unusable;  // the cache folder is a file
    const char* source_line;  // names where the bytes came from, or none
  };
  // Both rows lack the result folder. Only the second also blocks the outbox, and only there must
  // the console name memory as the source.
  const Case cases[] = {
      {"result_file_only", true, false, nullptr},
      {"result_file_and_outbox", true, true, "Uploading the capture from memory: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.clear_requests();
    // The recorder and the backend are shared by all rows, so both are emptied for the counts of
    // one to hold in each.
    emit_.sent.clear();
    backend_.set_route(std::string(outbox::kUploadPath), 200, R"({"status":1})");
    const std::string case_dir = backend_.dir() + "/" + c.name;
    fs::create_directories(case_dir);
    request_.result_path = case_dir + (c.result_folder_missing ? "/absent/nadiData.txt" : "/nadiData.txt");
    // The temporary stream closes at the end of this statement, so the blocking file is in place
    // before the Outbox is built on its path.
    if (c.outbox_unusable) std::ofstream(case_dir + "/cache") << "a file where the folder should be";
    outbox::Outbox outbox(case_dir + "/cache");
    // Set again in each row, because the outbox it points to lives for one iteration only.
    request_.outbox = &outbox;
    std::vector<std::string> lines;
    EXPECT_EQ(run(&lines), EndStageOutcome::Reported);

    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], kFileFailure);
    EXPECT_FALSE(has_line(lines, "Data saved to nadiData.txt"));
    if (c.source_line) {
      // Only the start of the line is compared; what follows the colon is left open.
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.rfind(c.source_line, 0) == 0; }));
    }
    const auto requests = uploads();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["parts"].back()["content"], kFileText);
    EXPECT_EQ(emit_.sent.size(), 1u);
    EXPECT_TRUE(has_line(lines, "after report response"));
  }
}

TEST_F(EndStageTest, FailedReportComesAfterTheUpload) {
  backend_.set_route(std::string(outbox::kUploadPath), 200, "ok");
  emit_.ok = false;
  std::vector<std::string> lines;
  EXPECT_EQ(run(&lines), EndStageOutcome::ReportFailed);
  // The upload is already done when the emission fails, and it is not sent a second time.
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_EQ(lines.back(), kFileFailure);
  EXPECT_FALSE(has_line(lines, "after report response"));

  // An emitter that throws, or none at all, counts as a failed emission too.
  EXPECT_EQ(run_end_stage(series_, request_, client_,
                          [](std::string_view, const nlohmann::ordered_json&) -> bool {
                            throw std::runtime_error("no client");
                          })
                .outcome,
            EndStageOutcome::ReportFailed);
  EXPECT_EQ(run_end_stage(series_, request_, client_, EmitFunction{}).outcome, EndStageOutcome::ReportFailed);
}

TEST_F(EndStageTest, BodyThatIsNotUtf8IsRelayedAsValidText) {
  backend_.set_route_json({{"path", std::string(outbox::kUploadPath)}, {"status", 200}, {"body_base64", "b2X/aw=="}});  // "oe\xFFk"
  EXPECT_EQ(run(), EndStageOutcome::Reported);
  ASSERT_EQ(emit_.sent.size(), 1u);
  // The byte 0xFF cannot occur in UTF-8 and arrives as U+FFFD, the three bytes EF BF BD. The
  // replacement has to happen before the emission, since dump() in the recorder throws on invalid
  // UTF-8 by default.
  EXPECT_EQ(nlohmann::json::parse(emit_.sent[0].payload)["data"], "oe\xEF\xBF\xBDk");
}

TEST(IdentifierText, StringsUnchangedNumbersInDecimal) {
  // Leading zeros survive because a string is never read as a number.
  EXPECT_EQ(identifier_text(nlohmann::json("007")), "007");
  EXPECT_EQ(identifier_text(nlohmann::json(42)), "42");
  EXPECT_EQ(identifier_text(nlohmann::json(-3)), "-3");
  EXPECT_EQ(identifier_text(nlohmann::json(12.5)), "12.5");
  // A missing identifier becomes an empty text, not "null".
  EXPECT_EQ(identifier_text(std::optional<nlohmann::json>{}), "");
}

}  // namespace
}  // namespace corvana::capture
