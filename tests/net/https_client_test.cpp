// The HTTPS client against the local HTTPS backend, over real TLS with a
// throwaway CA.

#include "net/https_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <stop_token>
#include <thread>

#include "support/https_backend.h"
#include "support/silent_listener.h"
#include "support/unused_port.h"

namespace corvana::net {
namespace {

using corvana::test::HttpsBackend;
using corvana::test::RouteOptions;
using corvana::test::unused_port;
using namespace std::chrono_literals;

// Gives the digest as lower-case hex, two characters per byte, so the 32 bytes of SHA-256 become
// 64 characters. The multipart test compares it with the digest the backend reports for the file
// it received.
std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte comes first: 0x3a gives 3 from the shift and 10 from the mask,
    // hence "3a".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The backend records a form as a list of name and value pairs. Reading it into a list as well
// keeps the order and repeated names, both of which a map would lose. A request without a "form"
// entry makes at() throw, which fails the test.
FormFields recorded_form(const nlohmann::json& request) {
  FormFields out;
  for (const auto& pair : request.at("form")) out.emplace_back(pair.at(0), pair.at(1));
  return out;
}

class HttpsClientTest : public ::testing::Test {
 protected:
  // One backend serves the whole suite, so the server starts once and not for every test. The
  // suites derived from this fixture inherit these two functions and start and stop a backend of
  // their own in turn.
  static void SetUpTestSuite() { backend_ = std::make_unique<HttpsBackend>(); }
  static void TearDownTestSuite() { backend_.reset(); }
  // Runs before each test, so that the exact request counts below see only what that test sent.
  void SetUp() override { backend_->reset(); }

  static HttpsBackend& backend() { return *backend_; }
  static std::string url(const std::string& path) { return backend_->url() + path; }
  // Builds a new client on each call, set to trust the backend's throwaway CA, so tests share no
  // client unless they keep one themselves.
  HttpsClient client() const { return HttpsClient(backend_->ca_file()); }

 private:
  static inline std::unique_ptr<HttpsBackend> backend_;
};

// ---------------------------------------------------------------- forms

TEST_F(HttpsClientTest, FormFieldsArriveInOrderWithTheirExactValues) {
  backend().set_route("/guna/v1/functions_android/function_new.php", 200, R"({"status":1})");
  const FormFields fields = {
      {"tag", "login_flutter"},
      {"user_name", "  dr smith  "},           // blanks kept, not trimmed
      {"password", "p&ss=wo+rd%20?#;/"},       // every separator of the form syntax
      {"user_id", ""},                         // empty values are still sent
      {"auth_token", ""},
      {"device_id", "'NA'"},
      {"fullname", "Dr. Müller ✔ 日本"},       // UTF-8 text
      {"line", "a\r\nb\tc"},
      {"dup", "1"},
      {"dup", "2"},                            // repeated names keep both, in order
      {"", "nameless"},
  };
  const HttpResult r =
      client().post_form(url("/guna/v1/functions_android/function_new.php"), fields);
  ASSERT_EQ(r.error, HttpError::None) << r.error_text;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":1})");

  const auto reqs = backend().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["content_type"], "application/x-www-form-urlencoded");
  // Comparing the whole list checks order, values and repeated names at once: both "dup" entries
  // and the field with an empty name have to be in their places.
  EXPECT_EQ(recorded_form(reqs[0]), fields);
}

TEST_F(HttpsClientTest, EmptyFormIsAnEmptyPost) {
  backend().set_route("/f", 200, "ok");
  const HttpResult r = client().post_form(url("/f"), {});
  ASSERT_EQ(r.error, HttpError::None) << r.error_text;
  const auto reqs = backend().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["body_size"], 0);
}

// ---------------------------------------------------------------- multipart

class TempFile {
 public:
  // The process id keeps test processes running side by side apart, and the counter keeps the
  // files of one process apart, so no two live TempFiles share a path.
  explicit TempFile(const std::string& content) {
    path_ = (std::filesystem::temp_directory_path() /
             ("corvana-upload-" + std::to_string(::getpid()) + "-" +
              std::to_string(counter_++) + ".txt"))
                .string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before an upload opens it. Binary mode keeps line ends as they are.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() {
    // With an error_code, remove() reports a failure there instead of throwing. An exception
    // leaving a destructor would end the test program.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  static inline std::atomic<int> counter_{0};
  std::string path_;
};

TEST_F(HttpsClientTest, MultipartSendsFieldsInOrderAndTheWholeFile) {
  // Several megabytes of every byte value, with boundary-like lines inside.
  std::string content;
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  content.reserve(5 << 20);
  while (content.size() < (5u << 20)) {
    content += static_cast<char>(rng() & 0xff);
    // Outside this branch the size grows by one byte at a time, so it meets every multiple of
    // 100,000. Up to the end at 5,242,880 bytes that puts 52 of these lines into the content.
    if (content.size() % 100000 == 0) content += "\r\n--------------------------\r\n";
  }
  const TempFile file(content);
  const FormFields fields = {
      {"tag", "text_file_upload"}, {"doctor_id", "17"},   {"auth_token", "tok en&=ü"},
      {"user_id", "17"},           {"patient_id", ""},    {"device_mode", "2"},
      {"medical_id", "m-9"},       {"clinic_id", "3"},
  };
  backend().set_route("/guna/v1/functions_android/file_upload_new.php", 201, "stored");

  const HttpResult r =
      client().post_multipart(url("/guna/v1/functions_android/file_upload_new.php"), fields,
                              {"text_file_up", "nadiData.txt", file.path(), "text/plain"});
  ASSERT_EQ(r.error, HttpError::None) << r.error_text;
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "stored");

  const auto reqs = backend().requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_TRUE(reqs[0].contains("parts")) << reqs[0].value("parts_error", "");
  const auto& parts = reqs[0]["parts"];
  // One part more than there are fields: the file has to come last, after all of them.
  ASSERT_EQ(parts.size(), fields.size() + 1);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(parts[i]["name"], fields[i].first) << i;
    EXPECT_EQ(parts[i]["content"], fields[i].second) << i;
    // A plain field carries no file name at all. A server tells fields from files by this, so an
    // empty name would not do in its place.
    EXPECT_TRUE(parts[i]["filename"].is_null()) << i;
  }
  const auto& filepart = parts.back();
  EXPECT_EQ(filepart["name"], "text_file_up");
  EXPECT_EQ(filepart["filename"], "nadiData.txt");
  EXPECT_EQ(filepart["content_type"], "text/plain");
  EXPECT_EQ(filepart["size"], content.size());
  // Size and digest stand for the content, so the backend need not return five megabytes inside
  // its JSON record.
  EXPECT_EQ(filepart["sha256"], sha256_hex(content));
}

TEST_F(HttpsClientTest, MultipartWithUnreadableFileFailsAsFileError) {
  backend().set_route("/up", 200, "ok");
  // The route exists and would answer 200, so the failure can only come from the file. It still
  // counts as a network failure, which lets callers treat every exchange without an answer alike.
  const HttpResult r = client().post_multipart(
      url("/up"), {{"tag", "x"}}, {"text_file_up", "nadiData.txt", "/nonexistent/nadiData.txt"});
  EXPECT_EQ(r.error, HttpError::File) << r.error_text;
  EXPECT_TRUE(r.network_failure());
}

// ---------------------------------------------------------------- downloads

struct DownloadCase {
  const char* name;
  std::size_t size;
  bool chunked;
  // The body has neither a length nor chunked framing, so only the closing of the connection marks
  // its end.
  bool no_length;
};

class DownloadTest : public HttpsClientTest, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadTest, ChunksAreAtMost1024BytesAndCarryTheLengthWhenKnown) {
  const DownloadCase& c = GetParam();
  RouteOptions options;
  options.generated_size = c.size;
  options.chunked = c.chunked;
  options.chunk_size = 3000;  // transfer chunks larger than the handler's
  options.no_content_length = c.no_length;
  backend().set_route("/installer.pkg", 200, "", options);

  std::string received;
  std::size_t calls = 0;
  std::vector<std::optional<std::uint64_t>> lengths;
  const HttpResult r = client().download(
      url("/installer.pkg"), [&](std::span<const char> chunk, std::optional<std::uint64_t> length) {
        // These checks run inside the handler, on every piece. The backend's transfer chunks of
        // 3,000 bytes must therefore be cut up before they get here, and an end of body must not
        // show up as an empty piece.
        EXPECT_LE(chunk.size(), 1024u);
        EXPECT_FALSE(chunk.empty());
        received.append(chunk.data(), chunk.size());
        lengths.push_back(length);
        ++calls;
        return true;
      });
  ASSERT_EQ(r.error, HttpError::None) << r.error_text;
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(received, HttpsBackend::generated_body(c.size));
  // This is the size divided by 1,024 and rounded up, the fewest calls that can carry the body:
  // 300,000 bytes need 293, 1,024 need 1, and an empty body needs none. More calls are fine, since
  // pieces may be shorter than the maximum.
  EXPECT_GE(calls, (c.size + 1023) / 1024);
  // The length is known only when the answer announces it. Both chunked encoding and an end by
  // closing have to reach the handler as nullopt, not as zero.
  const std::optional<std::uint64_t> expected =
      (c.chunked || c.no_length) ? std::nullopt : std::optional<std::uint64_t>(c.size);
  for (const auto& length : lengths) EXPECT_EQ(length, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, DownloadTest,
    ::testing::Values(DownloadCase{"with_length", 300000, false, false},
                      DownloadCase{"shorter_than_one_chunk", 700, false, false},
                      DownloadCase{"exact_chunk", 1024, false, false},
                      DownloadCase{"empty", 0, false, false},
                      DownloadCase{"chunked_encoding", 50000, true, false},
                      DownloadCase{"ended_by_close", 50000, false, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A download does not treat an error status as a failure: the page goes to the handler like any
// other body. Callers have to look at the status before they use the bytes.
TEST_F(HttpsClientTest, DownloadDeliversAnErrorPageWithItsStatus) {
  backend().set_route("/missing.pkg", 404, "<html>not here</html>");
  std::string received;
  const HttpResult r = client().download(url("/missing.pkg"), [&](auto chunk, auto) {
    received.append(chunk.data(), chunk.size());
    return true;
  });
  ASSERT_EQ(r.error, HttpError::None) << r.error_text;
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(received, "<html>not here</html>");
}

TEST_F(HttpsClientTest, DownloadStopsWhenTheHandlerRefusesOrThrows) {
  RouteOptions options;
  options.generated_size = 200000;
  backend().set_route("/big", 200, "", options);
  std::size_t calls = 0;
  // The first two calls return true and the third returns false. A count of exactly 3 shows that
  // the handler is not called again once it has refused.
  HttpResult r = client().download(url("/big"), [&](auto, auto) { return ++calls < 3; });
  EXPECT_EQ(r.error, HttpError::Aborted) << r.error_text;
  EXPECT_EQ(calls, 3u);

  calls = 0;
  r = client().download(url("/big"), [&](auto, auto) -> bool {
    // The handler's exception does not come out of download(). It ends the transfer as Aborted,
    // with its message kept in error_text, and the handler is not called a third time.
    if (++calls == 2) throw std::runtime_error("disk full");
    return true;
  });
  EXPECT_EQ(r.error, HttpError::Aborted) << r.error_text;
  EXPECT_NE(r.error_text.find("disk full"), std::string::npos) << r.error_text;
  EXPECT_EQ(calls, 2u);
}

TEST_F(HttpsClientTest, ConnectionDroppedHalfWayIsANetworkFailure) {
  RouteOptions options;
  options.generated_size = 100000;
  // The answer breaks off after 10,000 of 100,000 bytes. What arrived before the break is still
  // handed on in full, so a caller can hold part of a body when the download fails.
  options.close_after = 10000;
  backend().set_route("/half", 200, "", options);
  std::size_t received = 0;
  const HttpResult r = client().download(url("/half"), [&](auto chunk, auto) {
    received += chunk.size();
    return true;
  });
  EXPECT_TRUE(r.network_failure());
  EXPECT_EQ(received, 10000u);
}

// ---------------------------------------------------------------- answers and limits

TEST_F(HttpsClientTest, ErrorStatusesAreAnswersNotNetworkFailures) {
  for (const int status : {500, 404, 403, 204}) {
    SCOPED_TRACE(status);
    // A 204 answer has no body by the rules of HTTP, so this case sets and expects an empty one.
    backend().set_route("/s", status, status == 204 ? "" : "page " + std::to_string(status));
    const HttpResult r = client().post_form(url("/s"), {{"a", "b"}});
    ASSERT_EQ(r.error, HttpError::None) << r.error_text;
    EXPECT_FALSE(r.network_failure());
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, status == 204 ? "" : "page " + std::to_string(status));
  }
}

TEST_F(HttpsClientTest, WholeExchangeLimitEndsASlowAnswer) {
  RouteOptions options;
  options.delay = 3000ms;
  backend().set_route("/slow", 200, "late", options);
  HttpLimits limits;
  // The limit is a tenth of the backend's delay. The bound of 2.5 seconds below leaves room for a
  // slow machine and still lies under the 3 seconds at which the answer would come.
  limits.total = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const HttpResult r = client().get(url("/slow"), limits);
  EXPECT_EQ(r.error, HttpError::Timeout) << r.error_text;
  EXPECT_TRUE(r.body.empty());
  // It gave up well before the answer would have come.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(HttpsClientTest, StallLimitEndsADownloadThatStopsMoving) {
  RouteOptions options;
  options.generated_size = 50000;
  options.pause_after = 5000;
  options.pause = 8000ms;
  backend().set_route("/stalls", 200, "", options);
  HttpLimits limits;
  // The backend sends 5,000 bytes and then pauses for 8 seconds, far beyond the one second allowed
  // without progress. The bytes from before the pause have already reached the handler when the
  // timeout comes.
  limits.stall = StallLimit{std::chrono::seconds(1)};
  std::size_t received = 0;
  const HttpResult r = client().download(
      url("/stalls"),
      [&](auto chunk, auto) {
        received += chunk.size();
        return true;
      },
      limits);
  EXPECT_EQ(r.error, HttpError::Timeout) << r.error_text;
  EXPECT_EQ(received, 5000u);
}

TEST_F(HttpsClientTest, NothingListeningIsAConnectFailure) {
  const HttpResult r =
      client().get("https://127.0.0.1:" + std::to_string(unused_port()) + "/version_info.json");
  EXPECT_EQ(r.error, HttpError::Connect) << r.error_text;
  EXPECT_FALSE(r.error_text.empty());
  EXPECT_TRUE(r.network_failure());
}

TEST_F(HttpsClientTest, UnknownHostIsAResolveFailure) {
  // The .invalid top-level domain is reserved and never exists in the public DNS, so the lookup
  // has to fail.
  const HttpResult r = client().get("https://no-such-host.invalid/version_info.json");
  EXPECT_EQ(r.error, HttpError::Resolve) << r.error_text;
}

// ---------------------------------------------------------------- redirects

TEST_F(HttpsClientTest, RedirectsAreFollowedUpToTheLimit) {
  backend().set_route("/old", 302, "", {.headers = {{"Location", "/new"}}});
  backend().set_route("/new", 200, "moved here");
  HttpResult r = client().get(url("/old"));
  ASSERT_EQ(r.error, HttpError::None) << r.error_text;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "moved here");

  backend().set_route("/loop", 302, "", {.headers = {{"Location", "/loop"}}});
  HttpLimits limits;
  // With a limit of 3 the fourth answer is one redirect too many. The loop ends there, and the
  // backend has seen 1 + 3 = 4 requests.
  limits.max_redirects = 3;
  r = client().get(url("/loop"), limits);
  EXPECT_EQ(r.error, HttpError::TooManyRedirects) << r.error_text;
  EXPECT_EQ(backend().requests("/loop").size(), 4u);  // the first request and three follow-ups
}

TEST_F(HttpsClientTest, RedirectFromHttpsToPlainHttpIsRefused) {
  // A 307 re-sends the form; it must never go out unencrypted.
  const int port = unused_port();
  backend().set_route("/login", 307, "",
                      {.headers = {{"Location", "http://127.0.0.1:" + std::to_string(port) + "/x"}}});
  const HttpResult r = client().post_form(url("/login"), {{"password", "secret"}});
  EXPECT_TRUE(r.network_failure());
  // Nothing listens on that port, so an attempt to follow the redirect would end as Connect. Any
  // other failure shows that the client refused before it opened a connection.
  EXPECT_NE(r.error, HttpError::Connect) << "the client tried to follow: " << r.error_text;
}

TEST_F(HttpsClientTest, APostIsNeverSentAgainToAnotherHostByA307Or308) {
  // The certificate names both 127.0.0.1 and localhost: one server, two
  // origins, so the test sees whether the form arrived at the other one.
  const std::string other_origin = "https://localhost:" + std::to_string(backend().port());
  struct Case {
    int status;
    bool same_origin;
    bool followed;
    const char* method_after;  // of the follow-up request
    bool form_again;
  };
  const Case cases[] = {
      {307, false, false, "", false}, {308, false, false, "", false},   // refused
      {307, true, true, "POST", true}, {308, true, true, "POST", true},  // same origin: kept
      {302, false, true, "GET", false}, {303, false, true, "GET", false},  // a GET carries no form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.same_origin ? " same origin" : " other origin"));
    // The cases share one test, so SetUp does not run between them. Without this reset, the
    // requests for /moved would add up and the count of one would fail from the second followed
    // case on.
    backend().reset();
    const std::string target = (c.same_origin ? backend().url() : other_origin) + "/moved";
    backend().set_route("/upload", c.status, "", {.headers = {{"Location", target}}});
    backend().set_route("/moved", 200, "here");
    const HttpResult r = client().post_form(url("/upload"), {{"auth_token", "secret"}});
    const auto moved = backend().requests("/moved");
    if (!c.followed) {
      // The refusal has its own error, apart from TooManyRedirects, and the empty list below
      // proves that the other origin received no request at all, not even one without the form.
      EXPECT_EQ(r.error, HttpError::Redirect) << r.error_text;
      EXPECT_NE(r.error_text.find("another host"), std::string::npos) << r.error_text;
      EXPECT_TRUE(moved.empty());
      continue;
    }
    ASSERT_EQ(r.error, HttpError::None) << r.error_text;
    EXPECT_EQ(r.body, "here");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0]["method"], c.method_after);
    EXPECT_EQ(moved[0]["body_size"].get<int>() > 0, c.form_again);
  }

  // The multipart form of the capture upload is guarded the same way.
  backend().reset();
  backend().set_route("/upload", 307, "", {.headers = {{"Location", other_origin + "/moved"}}});
  // This part takes its bytes from memory through content and leaves path empty, whereas the
  // earlier upload tests name a file on disk.
  FilePart file{.field = "f", .file_name = "f.txt", .path = "", .content = std::string("bytes")};
  EXPECT_EQ(client().post_multipart(url("/upload"), {{"a", "b"}}, file).error, HttpError::Redirect);
  EXPECT_TRUE(backend().requests("/moved").empty());
}

// ---------------------------------------------------------------- body caps

TEST_F(HttpsClientTest, AnswerBodiesAreCapped) {
  constexpr std::uint64_t kCap = kDefaultMaxBody;
  struct Case {
    const char* name;
    std::uint64_t size;
    bool chunked;  // no Content-Length: only the bytes themselves tell
    std::optional<std::uint64_t> cap;  // unset: the default
    bool download;
    bool refused;
  };
  // The cap itself is still allowed and one byte more is not. The chunked cases announce no
  // length, so there the client has to count the bytes as they come.
  const Case cases[] = {
      {"json_answer_at_the_cap", kCap, false, {}, false, false},
      {"json_answer_one_byte_over", kCap + 1, false, {}, false, true},
      {"json_answer_over_without_length", kCap + 1, true, {}, false, true},
      {"signature_sized_cap", 64 * 1024 + 1, false, 64 * 1024, false, true},
      {"download_announced_over_its_cap", 5000, false, 4000, true, true},
      {"download_streamed_over_its_cap", 5000, true, 4000, true, true},
      {"download_within_its_cap", 4000, true, 4000, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteOptions options;
    options.generated_size = c.size;
    options.chunked = c.chunked;
    backend().set_route("/answer", 200, "", options);
    HttpLimits limits;
    if (c.cap) limits.max_body = *c.cap;
    std::uint64_t delivered = 0;
    const HttpResult r =
        c.download ? client().download(
                         url("/answer"),
                         [&](auto chunk, auto) {
                           delivered += chunk.size();
                           return true;
                         },
                         limits)
                   : client().get(url("/answer"), limits);
    if (!c.refused) {
      ASSERT_EQ(r.error, HttpError::None) << r.error_text;
      // A download hands its bytes to the handler and leaves r.body empty, so the size is checked
      // where the bytes went.
      EXPECT_EQ(c.download ? delivered : r.body.size(), c.size);
      continue;
    }
    EXPECT_EQ(r.error, HttpError::TooLarge) << r.error_text;
    EXPECT_EQ(r.error_text, "the answer is larger than the limit of " + std::to_string(limits.max_body) + " bytes");
    EXPECT_TRUE(r.body.empty());
    // A streamed body may have been handed on in part before the cap was passed, so a caller has
    // to discard what it got on TooLarge. The handler never sees more than the cap, though.
    EXPECT_LE(delivered, limits.max_body);
    // An announced length over the cap is refused before any byte is handed on.
    if (c.download && !c.chunked) {
      EXPECT_EQ(delivered, 0u);
    }
  }
}

// ---------------------------------------------------------------- TLS

struct TlsCase {
  const char* name;
  HttpsBackend::Cert cert;
  // Says which CA the client is given. SystemStore gives none, and MissingFile names a file that
  // does not exist, which has to fail and not fall back to the system's certificates.
  enum Trust { TestCa, OtherCa, SystemStore, MissingFile } trust;
  bool use_localhost;
  bool accepted;
};

// One backend per certificate, shared by the cases.
class TlsTest : public ::testing::TestWithParam<TlsCase> {
 protected:
  static void TearDownTestSuite() {
    server_.reset();
    wrong_host_.reset();
  }
  // Starts a backend the first time its certificate is asked for and keeps it for later cases. The
  // reset on every call clears routes and requests left by the case before, so each case sets its
  // route anew.
  static HttpsBackend& backend_for(HttpsBackend::Cert cert) {
    auto& slot = cert == HttpsBackend::Cert::Server ? server_ : wrong_host_;
    if (!slot) slot = std::make_unique<HttpsBackend>(HttpsBackend::Options{.cert = cert});
    slot->reset();
    return *slot;
  }

 private:
  static inline std::unique_ptr<HttpsBackend> server_;
  static inline std::unique_ptr<HttpsBackend> wrong_host_;
};

TEST_P(TlsTest, PeerAndHostNameAreAlwaysVerified) {
  const TlsCase& c = GetParam();
  HttpsBackend& backend = backend_for(c.cert);
  backend.set_route("/guna/v1/functions_android/function_new.php", 200, "{}");
  std::optional<std::string> ca;
  switch (c.trust) {
    case TlsCase::TestCa: ca = backend.ca_file(); break;
    case TlsCase::OtherCa: ca = backend.other_ca_file(); break;
    // Leaving ca unset makes the client use the system's store. The throwaway CA is not in there,
    // so this case has to be refused.
    case TlsCase::SystemStore: break;
    case TlsCase::MissingFile: ca = backend.dir() + "/absent.pem"; break;
  }
  const std::string host = c.use_localhost ? "localhost" : "127.0.0.1";
  const HttpResult r = HttpsClient(ca).post_form(
      "https://" + host + ":" + std::to_string(backend.port()) +
          "/guna/v1/functions_android/function_new.php",
      {{"user_name", "u"}, {"password", "secret"}});
  // Read after the exchange, this tells a refusal before the form was sent from one that came too
  // late: a rejected peer must have recorded nothing.
  const auto recorded = backend.requests();
  if (c.accepted) {
    EXPECT_EQ(r.error, HttpError::None) << r.error_text;
    EXPECT_EQ(recorded.size(), 1u);
  } else {
    EXPECT_EQ(r.error, HttpError::Tls) << r.error_text;
    EXPECT_FALSE(r.error_text.empty());
    EXPECT_TRUE(recorded.empty()) << "the form reached an unverified peer";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsTest,
    ::testing::Values(
        TlsCase{"trusted_ip", HttpsBackend::Cert::Server, TlsCase::TestCa, false, true},
        TlsCase{"trusted_name", HttpsBackend::Cert::Server, TlsCase::TestCa, true, true},
        TlsCase{"certificate_for_another_host", HttpsBackend::Cert::WrongHost, TlsCase::TestCa,
                false, false},
        TlsCase{"untrusted_ca", HttpsBackend::Cert::Server, TlsCase::OtherCa, false, false},
        TlsCase{"not_in_system_store", HttpsBackend::Cert::Server, TlsCase::SystemStore, false,
                false},
        TlsCase{"ca_file_missing", HttpsBackend::Cert::Server, TlsCase::MissingFile, false,
                false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------- cancellation

using test::SilentListener;

using Clock = std::chrono::steady_clock;

// The peer in every case stays silent far longer than any bound below; the
// whole-exchange limit only keeps a broken cancel from hanging the test.
constexpr auto kSilence = 60s;
constexpr auto kBackstop = 30s;
// It is shorter than kBackstop as well, so an exchange that only the whole-exchange limit ended
// cannot pass for a prompt cancel.
constexpr auto kWellBeforeTheSilenceEnds = 10s;

struct CancelCase {
  const char* name;
  // The waits differ in how far the exchange has come: connected without a TLS answer, request
  // sent without a reply as a GET or as a form, and body broken off half way.
  enum Phase { TlsHandshake, AnswerNotBegun, FormAnswerNotBegun, BodyStalled } phase;
};

class CancelTest : public HttpsClientTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelTest, AStopRequestEndsTheExchangeWhereverItWaits) {
  const CancelCase& c = GetParam();
  SilentListener silent;
  std::stop_source stop;
  HttpLimits limits;
  limits.total = kBackstop;
  limits.cancel = stop.get_token();
  // Holds the moment of the stop as a plain tick count, since the canceller writes it and the
  // test's thread reads it. Zero means that no stop was ever requested.
  std::atomic<Clock::rep> stopped_at{0};
  const auto request_stop = [&] {
    // The time is stored before the stop goes out. The other way round, the client could end first
    // and the test could read a zero or too late a time.
    stopped_at = Clock::now().time_since_epoch().count();
    stop.request_stop();
  };

  RouteOptions late;
  late.delay = kSilence;
  backend().set_route("/late", 200, "too late", late);
  RouteOptions stalls;
  stalls.generated_size = 50'000;
  stalls.pause_after = 5'000;
  stalls.pause = kSilence;
  backend().set_route("/stalls", 200, "", stalls);

  // Another thread asks to stop once the client waits: for the stalled body,
  // a moment after the last byte before the pause, when the client is back
  // waiting for more.
  std::promise<void> stalled;
  // Each wait has a bound, and when one runs out no stop is requested. The exchange then ends
  // through kBackstop, and the assertion on stopped_at reports that the phase was never reached.
  // The future is taken here, before the thread starts.
  std::jthread canceller([&, stalled_seen = stalled.get_future()] {
    switch (c.phase) {
      case CancelCase::TlsHandshake:
        if (silent.wait_for_client(10s)) request_stop();
        break;
      case CancelCase::AnswerNotBegun:
      case CancelCase::FormAnswerNotBegun:
        if (backend().wait_for_request("/late")) request_stop();
        break;
      case CancelCase::BodyStalled:
        if (stalled_seen.wait_for(10s) == std::future_status::ready) {
          // The promise is set inside the handler, while the client is still busy with that piece.
          // The short sleep lets it return to waiting, which is the state this case is about.
          std::this_thread::sleep_for(300ms);
          request_stop();
        }
        break;
    }
  });

  std::size_t received = 0;
  HttpResult r;
  switch (c.phase) {
    case CancelCase::TlsHandshake:
      r = client().get("https://127.0.0.1:" + std::to_string(silent.port()) + "/x", limits);
      break;
    case CancelCase::AnswerNotBegun:
      r = client().get(url("/late"), limits);
      break;
    case CancelCase::FormAnswerNotBegun:
      r = client().post_form(url("/late"), {{"user_name", "u"}}, limits);
      break;
    case CancelCase::BodyStalled:
      r = client().download(
          url("/stalls"),
          [&](auto chunk, auto) {
            received += chunk.size();
            // The backend holds back everything after byte 5,000, so a piece ends exactly there.
            // The equality holds once only, which matters because a second set_value() would
            // throw.
            if (received == 5'000) stalled.set_value();  // the last byte before the pause
            return true;
          },
          limits);
      break;
  }
  // Taken before the join, so the time the canceller needs to finish is not counted as part of the
  // cancel.
  const auto ended = Clock::now();
  canceller.join();

  ASSERT_NE(stopped_at.load(), 0) << "the client never reached the phase: " << r.error_text;
  EXPECT_EQ(r.error, HttpError::Cancelled) << r.error_text;
  EXPECT_EQ(r.error_text, "the request was cancelled");
  EXPECT_TRUE(r.network_failure());
  EXPECT_TRUE(r.body.empty());
  // Turns the stored ticks back into a time point of the same clock. The difference is how long
  // the client took to come back after the stop was requested.
  const auto after_stop = ended - Clock::time_point(Clock::duration(stopped_at.load()));
  EXPECT_LT(after_stop, kWellBeforeTheSilenceEnds);
  RecordProperty("cancel_to_end_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(after_stop).count()));
  if (c.phase == CancelCase::BodyStalled) {
    EXPECT_EQ(received, 5'000u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Phases, CancelTest,
    ::testing::Values(CancelCase{"tls_handshake_with_a_silent_peer", CancelCase::TlsHandshake},
                      CancelCase{"get_before_the_answer", CancelCase::AnswerNotBegun},
                      CancelCase{"form_post_before_the_answer", CancelCase::FormAnswerNotBegun},
                      CancelCase{"body_stalled_half_way", CancelCase::BodyStalled}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(HttpsClientTest, CancelWhileTheBodyFlowsStopsBeforeTheNextChunk) {
  constexpr std::size_t kSize = 3'000'000;
  RouteOptions options;
  options.generated_size = kSize;
  backend().set_route("/big", 200, "", options);

  // A token that is never stopped changes nothing.
  std::stop_source unused;
  HttpLimits limits;
  // The body is exactly as large as the cap, which is allowed, so the size limit cannot end either
  // download and only the stop can.
  limits.max_body = kSize;
  limits.cancel = unused.get_token();
  std::size_t received = 0;
  HttpResult r = client().download(
      url("/big"),
      [&](auto chunk, auto) {
        received += chunk.size();
        return true;
      },
      limits);
  ASSERT_EQ(r.error, HttpError::None) << r.error_text;
  EXPECT_EQ(received, kSize);

  std::stop_source stop;
  limits.cancel = stop.get_token();
  received = 0;
  std::size_t after_stop = 0;
  r = client().download(
      url("/big"),
      [&](auto chunk, auto) {
        // Counts before this piece can request the stop itself. The piece that crosses 100,000
        // bytes is therefore left out, and after_stop holds only what was still delivered later.
        if (stop.stop_requested()) after_stop += chunk.size();
        received += chunk.size();
        if (received >= 100'000) stop.request_stop();
        return true;
      },
      limits);
  EXPECT_EQ(r.error, HttpError::Cancelled) << r.error_text;
  EXPECT_LT(received, kSize);
  // At most the rest of the piece libcurl was handing out (its receive
  // buffer, 16 KiB by default).
  EXPECT_LE(after_stop, std::size_t{16 * 1024});
}

TEST_F(HttpsClientTest, ARequestCancelledBeforeItStartsIsNotSent) {
  backend().set_route("/f", 200, "ok");
  std::stop_source stop;
  // The token is already stopped when each of the three calls begins. All of them have to notice
  // that before sending, since the backend must not see a single request.
  stop.request_stop();
  HttpLimits limits;
  limits.cancel = stop.get_token();
  EXPECT_EQ(client().get(url("/f"), limits).error, HttpError::Cancelled);
  EXPECT_EQ(client().post_form(url("/f"), {{"a", "b"}}, limits).error, HttpError::Cancelled);
  EXPECT_EQ(client().download(url("/f"), [](auto, auto) { return true; }, limits).error,
            HttpError::Cancelled);
  EXPECT_TRUE(backend().requests("/f").empty());
}

// ---------------------------------------------------------------- threads

TEST_F(HttpsClientTest, SeveralThreadsShareOneClient) {
  backend().set_route("/t", 200, "ok");
  // One const client serves all threads at once with no lock around it, so its requests must not
  // share state that changes.
  const HttpsClient shared = client();
  constexpr int kThreads = 4;
  constexpr int kEach = 8;
  std::atomic<int> succeeded{0};
  {
    // The threads are joined when this vector goes out of scope, so the counter and the backend's
    // records are final before they are checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const HttpResult r = shared.post_form(
              url("/t"), {{"thread", std::to_string(t)}, {"i", std::to_string(i)}});
          if (r.error == HttpError::None && r.status == 200 && r.body == "ok") ++succeeded;
        }
      });
    }
  }
  EXPECT_EQ(succeeded.load(), kThreads * kEach);
  const auto reqs = backend().requests("/t");
  ASSERT_EQ(reqs.size(), static_cast<std::size_t>(kThreads * kEach));
  // Each of the 4 × 8 = 32 forms has its own pair of thread and index. If one thread's form had
  // replaced another's, there would still be 32 requests, but fewer than 32 different pairs.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& req : reqs) {
    const FormFields f = recorded_form(req);
    ASSERT_EQ(f.size(), 2u);
    seen.emplace(f[0].second, f[1].second);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace corvana::net
