// The Corvana linker: start-up, update check, update offer, login, main window.
#include <QApplication>
#include <QFontMetrics>
#include <QPushButton>
#include <QTimer>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/app_login.h"
#include "gui/app_main.h"
#include "gui/command_line.h"
#include "gui/connect_flow.h"
#include "gui/gui_context.h"
#include "gui/startup.h"
#include "gui/theme.h"
#include "gui/update_dialog.h"
#include "gui/update_download_window.h"
#include "net/https_client.h"
#include "platform/console.h"
#include "platform/settings.h"

namespace {

using namespace corvana;

// The password for --user: the first line of standard input with
// --password-stdin, else CORVANA_PASSWORD. Never printed.
std::string automation_login_password(const gui::CommandLine& options) {
  if (options.password_stdin) {
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  if (auto password = automation_password()) return *password;
  std::cerr << "corvana-linker: --user without a password: set CORVANA_PASSWORD or use "
               "--password-stdin\n";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Every window decides itself when the program ends (close boxes, the
  // network-failure box), so the last window closing ends nothing on its own.
  QApplication::setQuitOnLastWindowClosed(false);

  std::vector<std::string> args;
  const QStringList arguments = QApplication::arguments();
  for (qsizetype i = 1; i < arguments.size(); ++i) args.push_back(arguments[i].toStdString());
  const auto parsed = gui::parse_command_line(args);
  if (!parsed.options) {
    std::cerr << "corvana-linker: " << parsed.error << '\n' << gui::command_line_usage() << '\n';
    return 2;
  }
  const gui::CommandLine& options = *parsed.options;

  const Settings& config = settings();
  const net::HttpsClient http(config.ca_file);
  gui::GuiContext context;
  context.http = &http;
  context.version = config.version;
  context.backend_url = config.backend_url;
  context.manifest_url = config.manifest_url;
  context.unattended = options.unattended;
  context.end_program = [](int status) { QCoreApplication::exit(status); };

  // The manifest request goes out first and runs while the appearance and
  // the fonts load; no window shows before its answer is in.
  gui::PendingUpdateCheck update_check = gui::start_update_check(context);

  std::optional<std::string> password;
  if (options.user) password = automation_login_password(options);

  // 1. Appearance, before any window; the font database loads now rather
  // than at the first window.
  gui::apply_theme(app);
  (void)QFontMetrics(QApplication::font()).height();

  // 2. Update check; a network failure has shown its box and ends here.
  std::string offered_version;
  const gui::StartupNext next =
      gui::finish_update_check(context, std::move(update_check), &offered_version);
  if (next == gui::StartupNext::Ended) return 0;

  // 3. The update offer. Its close box ends the program; a completed
  // download ends it after launching the installer.
  if (next == gui::StartupNext::UpdateOffer) {
    gui::UpdateDialog offer(context);
    gui::UpdateDownloadFlow download_flow(
        context, std::make_unique<update::UpdateDownload>(http, config, offered_version),
        gui::end_process_now);
    offer.set_download_handler(download_flow.handler());
    offer.set_accept_update(options.accept_update);
    offer.show();
    const int status = app.exec();
    if (!offer.user_wants_to_update) return status;
  }

  // 4. Login, then the main window until it is closed.
  std::unique_ptr<gui::AppMain> main_window;
  gui::AppLogin login(context, [&](const gui::LoginGrant& grant) {
    main_window = std::make_unique<gui::AppMain>(context, grant);
    gui::attach_session(*main_window, config);
    main_window->show();
    // The menu fills once the linked devices have arrived; the device and
    // the Connect press of the command line wait for that.
    gui::AppMain* window = main_window.get();
    window->when_devices_loaded([window, &options] {
      if (options.device) window->select_device(QString::fromStdString(*options.device));
      if (options.connect) QTimer::singleShot(0, window, [window] { window->connectbutton->click(); });
    });
  });
  login.show();
  // Runs once the event loop has handled the showing of the window.
  QTimer::singleShot(0, &login, [] { console_line("Login window shown"); });
  if (options.user) {
    QTimer::singleShot(0, &login, [&] {
      login.log_in_as(QString::fromStdString(*options.user), QString::fromStdString(*password));
    });
  }
  return app.exec();
}
