// The login window against the local backend: the request as typed, what it
// shows and prints for each kind of answer, the time limit, the hand-over,
// the keyboard and focus, and no password in the output. How each answer is
// read is tested without a window in tests/account.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <optional>

#include "gui/app_login.h"
#include "platform/console.h"
#include "platform/secret_scrubber.h"
#include "gui_fixture.h"

namespace corvana::gui::test {
namespace {

using namespace std::chrono_literals;

// The tests compare loginStatus with these texts in full, so a change of wording in the window
// must be made here too.
constexpr const char* kNetwork = "Network Error: Please check your internet connection.";
constexpr const char* kServer = "Server Error: Unable to understand the response from the server.";
constexpr const char* kUnexpected = "An unexpected error occurred.";
constexpr const char* kRefused = "Invalid Username or Password";
// Distinctive, with characters a form must encode.
constexpr const char* kPassword = "S3cr&t=pa ss\xC3\xBC+%";

class Login : public GuiTest {
 protected:
  // Holds copies, because the window that produced them is local to attempt() and is gone when the
  // test looks at the result.
  struct Attempt {
    std::string status_text;
    std::string output;  // stdout: the console lines
    std::string all;     // stdout + stderr
    bool visible = false;
    // Stays empty unless the hand-over callback ran, so the tests read it as accepted or not.
    std::optional<LoginGrant> grant;
  };

  // Runs one login from start to end on a window of its own. The default user name ends in a
  // space, so trimming it would fail the comparison of the entries at the end.
  Attempt attempt(const std::string& user = "ann ", const std::string& password = kPassword) {
    Attempt out;
    // The callback writes into out by reference; out is declared before the window and so outlives
    // it.
    AppLogin window(context_, [&](const LoginGrant& grant) { out.grant = grant; });
    window.show();
    // Capturing starts after the window is built and shown, so the exact output checks see just
    // what the login prints.
    CapturedOutput output;
    window.log_in_as(QString::fromStdString(user), QString::fromStdString(password));
    // The request runs in the background; the window paints meanwhile.
    EXPECT_TRUE(window.logging_in() || out.grant.has_value());
    // 30 s is longer than the default login limit of 20 s, so a request that gets no answer ends
    // by its own limit before this wait gives up.
    EXPECT_TRUE(wait_until([&] { return !window.logging_in(); }, 30s));
    out.output = output.finish();
    out.all = output.all();
    out.status_text = window.loginStatus->text().toStdString();
    out.visible = window.isVisible();
    // Entries are left as typed whatever the outcome.
    EXPECT_EQ(window.usernameEntry->text().toStdString(), user);
    EXPECT_EQ(window.passwordEntry->text().toStdString(), password);
    return out;
  }
};

TEST_F(Login, WindowLayout) {
  AppLogin window(context_, {});
  window.show();
  // The positions below mean something only once the window is on screen and its layout has run.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(window.windowTitle(), "Login to Corvana 1.1.0");
  EXPECT_EQ(window.size(), QSize(350, 250));
  EXPECT_EQ(window.usernameLabel->text(), "User name");
  EXPECT_EQ(window.passwordLabel->text(), "Password");
  EXPECT_EQ(window.loginButton->text(), "LOGIN");
  // One space, not an empty string; an accepted login must leave the same text behind.
  EXPECT_EQ(window.loginStatus->text(), " ");
  EXPECT_EQ(window.passwordEntry->echoMode(), QLineEdit::Password);
  EXPECT_EQ(window.passwordEntry->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter,
                                                      nullptr, window.passwordEntry),
            '*');
  EXPECT_TRUE(window.usernameEntry->placeholderText().isEmpty());
  // Column 0 padding 30, the entries 20 to the right of the label column.
  EXPECT_EQ(window.usernameLabel->geometry().left(), 30);
  // QRect::right() is the last pixel inside the label, hence the + 1. A label from 30 to 89 puts
  // the entry at 89 + 1 + 30 + 20 = 140.
  EXPECT_EQ(window.usernameEntry->geometry().left(), window.usernameLabel->geometry().right() + 1 + 30 + 20);
  EXPECT_EQ(window.usernameEntry->geometry().top(), 20);
  EXPECT_EQ(window.usernameLabel->geometry().center().y(), window.usernameEntry->geometry().center().y());
  // bottom() is the last row of the entry, so the strict comparison demands at least 20 free rows:
  // with bottom 100 the button starts at 121 or lower.
  EXPECT_GT(window.loginButton->geometry().top(), window.passwordEntry->geometry().bottom() + 20);
  EXPECT_GT(window.loginStatus->geometry().top(), window.loginButton->geometry().bottom());
  window.passwordEntry->setText("abc");
  window.grab().save(QString::fromStdString(render_path("login.png")));
}

TEST_F(Login, RequestIsTheOrderedFormAsTyped) {
  // A refusal is enough here, since the test is about what was sent and not about the outcome.
  backend().set_route(kLoginPath, 200, R"({"status":0})");
  const Attempt a = attempt("  Ann Lee ", kPassword);
  EXPECT_EQ(a.status_text, kRefused);
  const auto requests = backend().requests(kLoginPath);
  // Stops the test here if nothing arrived, because requests[0] is read next.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["content_type"], "application/x-www-form-urlencoded");
  // The explicit array keeps the order of the fields. Plain braces around pairs that start with a
  // string would build a JSON object, which sorts its keys. The values are expected decoded, so a
  // password sent without encoding its & or = would not match.
  const nlohmann::json form = nlohmann::json::array({{"tag", "login_flutter"},
                                                     {"user_name", "  Ann Lee "},
                                                     {"password", kPassword},
                                                     {"user_id", ""},
                                                     {"auth_token", ""}});
  EXPECT_EQ(requests[0]["form"], form);

  // Empty entries are sent as they are.
  backend().clear_requests();
  attempt("", "");
  const auto empty = backend().requests(kLoginPath);
  ASSERT_EQ(empty.size(), 1u);
  // Positions 1 and 2 are user_name and password in the form above; an empty value must keep its
  // pair.
  EXPECT_EQ(empty[0]["form"][1], nlohmann::json::array({"user_name", ""}));
  EXPECT_EQ(empty[0]["form"][2], nlohmann::json::array({"password", ""}));
}

// What the window shows and prints for each kind of failure; the answers
// themselves are read in tests/account.
TEST_F(Login, FailureTable) {
  struct Case {
    const char* name;
    int status;  // 0: nothing listening
    std::string body;
    const char* status_text;
    const char* line;  // start of the one console line; nullptr: none
  };
  const Case cases[] = {
      {"nothing listening", 0, "", kNetwork, "Network Error: "},
      {"500", 500, "oops", kNetwork, "Network Error: the server answered with status 500"},
      {"HTML page", 200, "<html>maintenance</html>", kServer, "JSON Parsing Error: "},
      {"status 0", 200, R"({"status":0,"message":"no"})", kRefused, nullptr},
      {"no status", 200, R"({"user_id":1})", kUnexpected, "Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context_.backend_url = c.status == 0 ? "https://127.0.0.1:1" : backend().url();
    if (c.status) backend().set_route(kLoginPath, c.status, c.body);
    const Attempt a = attempt();
    EXPECT_EQ(a.status_text, c.status_text);
    EXPECT_TRUE(a.visible);
    EXPECT_FALSE(a.grant);
    if (c.line) {
      EXPECT_TRUE(a.output.starts_with(c.line)) << a.output;
      EXPECT_EQ(std::count(a.output.begin(), a.output.end(), '\n'), 1) << a.output;
    } else {
      EXPECT_EQ(a.output, "");
    }
    EXPECT_EQ(a.all.find(kPassword), std::string::npos);
  }
}

// The answer would come after 3 s and the limit is 300 ms, so finishing within 2.5 s shows that
// the limit ended the wait. Had the body been read, its missing fields would have given the
// unexpected-error text instead.
TEST_F(Login, TimeLimitIsANetworkFailure) {
  corvana::test::RouteOptions slow;
  slow.delay = 3s;
  backend().set_route(kLoginPath, 200, R"({"status":1})", slow);
  context_.login_time_limit = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const Attempt a = attempt();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_EQ(a.status_text, kNetwork);
  EXPECT_TRUE(a.output.starts_with("Network Error: ")) << a.output;
  // Read from a fresh context, since context_ was shortened above.
  EXPECT_EQ(GuiContext{}.login_time_limit, 20s);
}

// The grant reaches the main window and the login window closes; which
// answers grant what is read in tests/account.
TEST_F(Login, AcceptedLoginHandsOver) {
  backend().set_route(kLoginPath, 200, R"({"status":1,"user_id":"u-9","auth_token":"tok-1","fullname":"Dr Ann Lee"})");
  const Attempt a = attempt();
  ASSERT_TRUE(a.grant);
  EXPECT_FALSE(a.visible) << "the login window closes";
  EXPECT_EQ(a.output, "Userid u-9\n");
  EXPECT_EQ(a.grant->user_id, "u-9");
  EXPECT_EQ(a.grant->auth_token, "tok-1");
  EXPECT_EQ(a.grant->greeting(), "Welcome Dr Ann Lee");
  EXPECT_EQ(a.status_text, " ");
  EXPECT_TRUE(end_calls_.empty()) << "closing for the hand-over does not end the program";
}

// Enter in the password field logs in; while the request waits the window
// says so with a busy cursor; a refusal leaves the focus in the password
// field with its text selected (retyping it never lands in the user name);
// the window keeps its size whatever the status text.
TEST_F(Login, KeyboardWaitAndRetry) {
  struct Case {
    const char* name;
    bool by_enter;  // else a mouse click on LOGIN, which takes the focus
    int status;     // 0: nothing listening
    const char* status_text;
  };
  const Case cases[] = {
      {"Enter, refused", true, 200, kRefused},
      {"click, refused", false, 200, kRefused},
      {"click, no network", false, 0, kNetwork},
      {"Enter, server error", true, 500, kNetwork},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend().clear_requests();
    corvana::test::RouteOptions slow;
    // Keeps the answer back long enough for the checks of the waiting state to run while the
    // request is open.
    slow.delay = 300ms;
    // 0 is no HTTP status, so that row registers 200 instead; its request goes to the dead port
    // and does not reach this route.
    backend().set_route(kLoginPath, c.status ? c.status : 200, R"({"status":0})", slow);
    context_.backend_url = c.status == 0 ? "https://127.0.0.1:1" : backend().url();
    // Built by hand instead of through attempt(), which bypasses keys and mouse and returns only
    // after the request is over.
    AppLogin window(context_, {});
    window.show();
    window.activateWindow();
    // Keyboard focus belongs to the active window; without this wait focusWidget() could be null
    // further down.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClicks(window.usernameEntry, "ann");
    window.passwordEntry->setFocus();
    QTest::keyClicks(window.passwordEntry, "secret");
    if (c.by_enter)
      QTest::keyClick(window.passwordEntry, Qt::Key_Return);
    else
      QTest::mouseClick(window.loginButton, Qt::LeftButton);
    ASSERT_TRUE(window.logging_in());
    EXPECT_EQ(window.loginStatus->text(), "Logging in ...");
    EXPECT_EQ(window.cursor().shape(), Qt::BusyCursor);
    EXPECT_FALSE(window.loginButton->isEnabled());
    if (c.by_enter && c.status == 200) window.grab().save(QString::fromStdString(render_path("login_waiting.png")));
    ASSERT_TRUE(wait_until([&] { return !window.logging_in(); }, 30s));
    EXPECT_EQ(window.loginStatus->text(), c.status_text);
    EXPECT_EQ(window.cursor().shape(), Qt::ArrowCursor);
    if (c.status) {
      // One key press or click must lead to exactly one request.
      EXPECT_EQ(backend().requests(kLoginPath).size(), 1u);
    }

    EXPECT_EQ(QApplication::focusWidget(), window.passwordEntry);
    EXPECT_EQ(window.passwordEntry->selectedText(), "secret");
    // The keys go to whichever widget has the focus, not straight to the password field, so a
    // misplaced focus would show up in the user name. The selected "secret" is replaced, giving
    // "again" and not "secretagain".
    QTest::keyClicks(QApplication::focusWidget(), "again");
    EXPECT_EQ(window.usernameEntry->text(), "ann");
    EXPECT_EQ(window.passwordEntry->text(), "again");

    // Lets the layout settle after the new status text before the geometry is read.
    QTest::qWait(20);
    EXPECT_EQ(window.size(), QSize(350, 250));
    const QRect status = window.loginStatus->geometry();
    EXPECT_GE(status.left(), 20);
    EXPECT_LE(status.right(), 350 - 20);
    EXPECT_LE(status.bottom(), 250);
    // Every word of the text is on screen: the label is tall enough for its wrapped lines.
    EXPECT_GE(status.height(), window.loginStatus->heightForWidth(status.width()));
    if (c.status == 0) window.grab().save(QString::fromStdString(render_path("login_network_error.png")));
  }
}

TEST_F(Login, ClosingBeforeALoginEndsTheProgram) {
  AppLogin window(context_, {});
  window.show();
  window.close();
  // Exactly one end call, with code 0; an accepted login makes none.
  EXPECT_EQ(end_calls_, std::vector<int>{0});
}

TEST_F(Login, RemembersTheLastUserNameNeverThePassword) {
  // Organisation and application name must match those the window uses, or the test would clear
  // and read a different store.
  QSettings store(QSettings::NativeFormat, QSettings::UserScope, "Corvana", "Corvana linker");
  store.clear();
  store.sync();
  struct Step {
    const char* user;
    const char* body;
    const char* offered_next;  // the user name the next login window shows
  };
  // The rows build on each other through the store, so their order matters: bob is refused, and
  // the next window still offers ann.lee from the row before.
  const Step steps[] = {
      {"", R"({"status":0})", ""},  // nothing remembered yet
      {"ann.lee", R"({"status":1,"user_id":42,"auth_token":"tok-1","fullname":"Dr Ann"})", "ann.lee"},
      {"bob", R"({"status":0})", "ann.lee"},  // a refused login changes nothing
      {"carl", R"({"status":1,"user_id":43,"auth_token":"tok-2","fullname":"Dr Carl"})", "carl"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.user);
    backend().set_route(kLoginPath, 200, step.body);
    attempt(step.user, kPassword);
    AppLogin next(context_, {});
    EXPECT_EQ(next.usernameEntry->text(), step.offered_next);
    EXPECT_EQ(next.passwordEntry->text(), "");
  }
  // Everything the store holds, read back through it: a file on Linux, the
  // registry on Windows.
  store.sync();
  std::string kept;
  for (const QString& key : store.allKeys())
    kept += key.toStdString() + "=" + store.value(key).toString().toStdString() + "\n";
  // Guards the check below: in an empty or wrong store the password would be absent for no good
  // reason.
  EXPECT_NE(kept.find("carl"), std::string::npos) << store.fileName().toStdString();
  // Searches for the plain letters at the start of kPassword, which still match if the store
  // escapes the special characters after them.
  EXPECT_EQ(kept.find("S3cr"), std::string::npos) << kept;
}

// A password is a secret once the backend has taken it, not before: a
// mistyped one masks nothing, and a short one that worked masks itself, not
// the words that contain it.
TEST_F(Login, OnlyAPasswordThatLoggedInIsMasked) {
  // Occurs inside "Connecting" and "connected" and stands as a word of its own in "connected on
  // COM3".
  constexpr const char* kShort = "on";
  const std::string connecting = "Connecting to websocket server at https://socket.corvana.invalid:443";
  const std::string alone = "Device connected on COM3";
  const auto printed = [&] {
    CapturedOutput output;
    console_line(connecting);
    console_line(alone);
    return output.finish();
  };
  // Secrets outlast a single window, so those left by earlier logins are dropped first. The
  // refused login has to come before the accepted one, which registers the password.
  forget_secrets_for_tests();

  backend().set_route(kLoginPath, 200, R"({"status":0})");
  const Attempt refused = attempt("ann", kShort);
  ASSERT_FALSE(refused.grant);
  EXPECT_EQ(printed(), connecting + "\n" + alone + "\n");

  backend().set_route(kLoginPath, 200, R"({"status":1,"user_id":42,"auth_token":"tok-1","fullname":"Dr Ann"})");
  const Attempt taken = attempt("ann", kShort);
  ASSERT_TRUE(taken.grant);
  // Just the separate word becomes ***; "Connecting" and "connected" stay whole.
  EXPECT_EQ(printed(), connecting + "\nDevice connected *** COM3\n");
  // Otherwise "on" would go on being masked in the output of later tests in the same process.
  forget_secrets_for_tests();
}

}  // namespace
}  // namespace corvana::gui::test
