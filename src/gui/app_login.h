#pragma once
// `AppLogin`: the login window. Its button sends the login request; an
// accepted login closes the window and hands the grant over to whoever opens
// the main window.
//
// Enter in the password field presses LOGIN. While the request waits the
// status reads "Logging in ..."; a failed login leaves the focus in the
// password field with its text selected.
//
// Thread contract: main thread only. The request runs in the background:
// the window keeps painting, shows a busy cursor and keeps LOGIN disabled
// until the answer arrives or the time limit runs out.

#include <QWidget>
#include <functional>

#include <memory>
#include <string>

#include "account/login_answer.h"
#include "gui/background_request.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace corvana::gui {

// The login vocabulary is the core's (it is read without Qt).
using account::evaluate_login_answer;
using account::kLoginPath;
using account::login_form;
using account::LoginGrant;
using account::LoginOutcome;

struct GuiContext;

class AppLogin : public QWidget {
 public:
  using HandOver = std::function<void(const LoginGrant& grant)>;

  static constexpr int kWidth = 350;
  static constexpr int kHeight = 250;
  static constexpr int kStatusMargin = 20;

  explicit AppLogin(const GuiContext& context, HandOver hand_over, QWidget* parent = nullptr);

  void login();
  // A login request is under way.
  bool logging_in() const { return request_ && request_->pending(); }

  // For --user: fills both entries and presses LOGIN.
  void log_in_as(const QString& user_name, const QString& password);

  QLabel* usernameLabel = nullptr;
  QLineEdit* usernameEntry = nullptr;
  QLabel* passwordLabel = nullptr;
  QLineEdit* passwordEntry = nullptr;
  QPushButton* loginButton = nullptr;
  QLabel* loginStatus = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  const GuiContext& context_;
  void take_answer(const net::HttpResult& answer);

  HandOver hand_over_;
  bool handed_over_ = false;
  std::unique_ptr<BackgroundRequest> request_;
  std::string sent_password_;  // the password of the request under way
};

}  // namespace corvana::gui
