#include "gui/app_login.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "gui/grid_cell.h"
#include "gui/remembered_user.h"
#include "gui/gui_context.h"
#include "gui/theme.h"
#include "net/https_client.h"
#include "platform/console.h"
#include "platform/secret_scrubber.h"

namespace corvana::gui {

AppLogin::AppLogin(const GuiContext& context, HandOver hand_over, QWidget* parent)
    : QWidget(parent, Qt::Window), context_(context), hand_over_(std::move(hand_over)) {
  setWindowTitle(QString::fromStdString("Login to Corvana " + context.version));
  // Fixed: a long status text wraps instead of widening the window.
  setFixedSize(kWidth, kHeight);

  auto* grid = make_grid(*this);
  usernameLabel = new QLabel("User name", this);
  place(*grid, *usernameLabel, {0, 0, 1}, {30, 20, 20}, Placement::StretchX);
  usernameEntry = new QLineEdit(this);
  usernameEntry->setObjectName("usernameEntry");
  usernameEntry->setText(remembered_user_name());
  place(*grid, *usernameEntry, {0, 1, 3}, {20, 20, 20}, Placement::StretchX);

  passwordLabel = new QLabel("Password", this);
  place(*grid, *passwordLabel, {1, 0, 1}, {30, 20, 20}, Placement::StretchX);
  passwordEntry = new QLineEdit(this);
  passwordEntry->setObjectName("passwordEntry");
  // Every typed character shows as "*" (the theme's password character).
  passwordEntry->setEchoMode(QLineEdit::Password);
  place(*grid, *passwordEntry, {1, 1, 3}, {20, 20, 20}, Placement::StretchX);
  if (!usernameEntry->text().isEmpty()) passwordEntry->setFocus();
  // Enter in the password field presses LOGIN, as users expect.
  connect(passwordEntry, &QLineEdit::returnPressed, this, [this] { loginButton->click(); });

  loginButton = new QPushButton("LOGIN", this);
  loginButton->setObjectName("loginButton");
  loginButton->setAutoDefault(false);
  set_accent(*loginButton, Accent::Action);
  place(*grid, *loginButton, {3, 1, 2}, {20, 10, 10}, Placement::StretchX);
  connect(loginButton, &QPushButton::clicked, this, [this] { login(); });

  loginStatus = new QLabel(" ", this);
  loginStatus->setObjectName("loginStatus");
  loginStatus->setTextFormat(Qt::PlainText);  // the backend's words, shown as sent
  loginStatus->setAlignment(Qt::AlignCenter);
  loginStatus->setWordWrap(true);
  // Across the whole window, with a margin from its edges; the texts wrap
  // within it.
  place(*grid, *loginStatus, {4, 0, 5}, {kStatusMargin, 0, 0}, Placement::StretchX);
  loginStatus->setMaximumWidth(kWidth - 2 * kStatusMargin);

  // No column weights: the grid keeps its natural width at the left, and the
  // rows their natural height at the top.
  grid->setColumnStretch(4, 1);
  grid->setRowStretch(5, 1);
}

void AppLogin::login() {
  if (logging_in()) return;
  loginStatus->setText("Logging in ...");
  loginButton->setEnabled(false);
  setCursor(Qt::BusyCursor);
  // Remembered as a secret only once the backend has taken it: a mistyped
  // password is not a secret worth masking, and a short one would rewrite
  // unrelated lines.
  sent_password_ = passwordEntry->text().toStdString();
  request_ = std::make_unique<BackgroundRequest>(
      form_post(*context_.http, context_.backend_url + kLoginPath,
                login_form(usernameEntry->text().toStdString(), sent_password_), context_.login_time_limit),
      [this](const net::HttpResult& answer) { take_answer(answer); });
}

void AppLogin::take_answer(const net::HttpResult& answer) {
  loginButton->setEnabled(true);
  unsetCursor();
  const LoginOutcome outcome = evaluate_login_answer(answer);
  if (outcome.grant) {
    // Before any line of this answer is written.
    remember_secret(sent_password_);
    remember_secret(outcome.grant->auth_token);
  }
  sent_password_.clear();
  if (!outcome.console_text.empty()) console_line(outcome.console_text);
  if (!outcome.grant) {
    loginStatus->setText(QString::fromStdString(outcome.status_text));
    // Ready for the password to be typed again, and never into the user
    // name, where it would show.
    passwordEntry->setFocus(Qt::OtherFocusReason);
    passwordEntry->selectAll();
    return;
  }
  loginStatus->setText(" ");
  // Offered at the next start; the password is never kept.
  remember_user_name(usernameEntry->text());
  handed_over_ = true;
  close();
  console_line("Userid " + outcome.grant->user_id_text());
  if (hand_over_) hand_over_(*outcome.grant);
}

void AppLogin::log_in_as(const QString& user_name, const QString& password) {
  usernameEntry->setText(user_name);
  passwordEntry->setText(password);
  loginButton->click();
}

void AppLogin::closeEvent(QCloseEvent* event) {
  event->accept();
  // Closed by the user before a login: the program ends with the window.
  if (!handed_over_ && context_.end_program) context_.end_program(0);
}

}  // namespace corvana::gui
