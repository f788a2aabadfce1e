// The Corvana linker: start-up, update check, update offer, login, main window.
#include <corvana/build_config.h>

#include <QApplication>
#include <QFontMetrics>
#include <QPushButton>
#include <QScopeGuard>
#include <QSessionManager>
#include <QTimer>
#include <csignal>
#include <cstdio>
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
#include "gui/quit_signals.h"
#include "gui/single_instance.h"
#include "gui/startup.h"
#include "gui/theme.h"
#include "gui/update_dialog.h"
#include "gui/update_download_window.h"
#include "net/https_client.h"
#include "outbox/outbox.h"
#include "platform/console.h"
#include "platform/run_header.h"
#include "platform/settings.h"
#include "platform/support_log.h"

namespace {

using namespace corvana;

// The password for --user: the first line of standard input with
// --password-stdin, else CORVANA_PASSWORD. Never printed. It goes through
// the login window, which makes it a secret of the console once the
// backend has accepted it (a refused one is not worth masking, and a short
// one would rewrite unrelated lines).
std::string automation_login_password(const gui::CommandLine& options,
                                      const std::optional<std::string>& from_environment) {
  if (options.password_stdin) {
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  if (from_environment) return *from_environment;
  std::cerr << "corvana-linker: --user without a password: set CORVANA_PASSWORD or use "
               "--password-stdin\n";
  return {};
}

// The support log as the console's tap for as long as it lives: untapped
// first, then the writer thread writes what is queued and is joined.
class SupportLogRun {
 public:
  explicit SupportLogRun(const Settings& config) {
    if (!config.log_dir) {
      console_line("No folder for the support log on this machine: the linker runs without it");
      return;
    }
    log_ = std::make_unique<SupportLog>(
        SupportLogOptions{.dir = *config.log_dir, .rotate_bytes = config.log_rotate_bytes});
    for (const std::string& line : run_header_lines(config)) log_->header(line);
    set_console_tap(log_.get());
  }
  ~SupportLogRun() { set_console_tap(nullptr); }
  SupportLogRun(const SupportLogRun&) = delete;
  SupportLogRun& operator=(const SupportLogRun&) = delete;

 private:
  std::unique_ptr<SupportLog> log_;
};

}  // namespace

int main(int argc, char** argv) {
  // First, before any thread exists: the password leaves the environment
  // (and the initial environment block), whatever the flags, so no child
  // inherits it and no dump shows it.
  const std::optional<std::string> environment_password = take_automation_password();
  // A closed standard output is a failed console write, never the end.
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif

  bool command_line_ok = false;
  {
    std::vector<std::string> raw(argv + 1, argv + argc);
    const auto early = gui::parse_command_line(raw);
    command_line_ok = early.options.has_value();
    if (early.options && early.options->version) {
      // No lock, no window, no network: usable while a linker runs.
      std::printf("corvana-linker %s\n", build::kCurrentVersion);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }

  // The update check's request is the longest step before the login window:
  // a first linker sends it before the application object and the fonts
  // load, so that they overlap it. Only the lock is taken this early; the
  // single-instance claim completes below. A later start sends nothing, and
  // neither does a command line that may be refused (one with Qt's own
  // options is read again below, once Qt has taken those).
  gui::SingleInstance instance;
  const Settings& config = settings();
  std::optional<SupportLogRun> support_log;
  const net::HttpsClient http(config.ca_file);
  gui::GuiContext context;
  context.http = &http;
  context.version = config.version;
  context.backend_url = config.backend_url;
  context.manifest_url = config.manifest_url;
  context.end_program = [](int status) { QCoreApplication::exit(status); };
  std::optional<gui::PendingUpdateCheck> update_check;
  if (command_line_ok && instance.lock_early()) {
    support_log.emplace(config);  // the check's console lines reach the log
    update_check.emplace(gui::start_update_check(context));
  }

  // From here on the system's quit requests (SIGTERM and SIGINT; the
  // console's control events on Windows) wait until the event loop reads
  // them, instead of ending the process.
  gui::QuitSignals quit_signals;
  QApplication app(argc, argv);
  // The local server listens on the application's event loop: it closes,
  // and the lock goes, before the application object does.
  const auto release_instance = qScopeGuard([&instance] { instance.release(); });
  // Every window decides itself when the program ends (close boxes, the
  // network-failure box), so the last window closing ends nothing on its own.
  QApplication::setQuitOnLastWindowClosed(false);

  // SIGTERM, SIGINT and the end of the desktop session do what closing the
  // main window does; before the main window exists the program just ends.
  gui::AppMain* shown_main = nullptr;
  bool quitting = false;
  const auto quit = [&] {
    if (quitting) return;
    quitting = true;
    if (shown_main)
      shown_main->OnClose();  // killall, then the end of the event loop with status 0
    else
      QCoreApplication::exit(0);
  };
  const auto quit_notifier = quit_signals.listen([&](int signo) {
    console_line(std::string("Received ") + gui::signal_name(signo) + ": closing the linker");
    quit();
  });
  QObject::connect(&app, &QGuiApplication::commitDataRequest, &app, [&](QSessionManager&) {
    console_line("The desktop session ends: closing the linker");
    quit();
  });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&] {
    if (shown_main) shown_main->OnClose();
  });

  std::vector<std::string> args;
  const QStringList arguments = QApplication::arguments();
  for (qsizetype i = 1; i < arguments.size(); ++i) args.push_back(arguments[i].toStdString());
  const auto parsed = gui::parse_command_line(args);
  if (!parsed.options) {
    std::cerr << "corvana-linker: " << parsed.error << '\n' << gui::command_line_usage() << '\n';
    return 2;
  }
  const gui::CommandLine& options = *parsed.options;

  // One linker per user session: a later start raises this one's window.
  if (instance.claim([] { gui::raise_shown_window(); }) == gui::SingleInstance::Claim::Second) {
    console_line("The Corvana linker is already running for this user; its window was asked to show");
    return 0;
  }

  if (!support_log) support_log.emplace(config);
  // Refused captures stay a while for a person to look at, not for ever; the
  // folder is the one the session controller's outbox uses.
  outbox::Outbox(config.cache_dir.value_or(config.temp_dir)).sweep_rejected(config.rejected_days);
  context.unattended = options.unattended;

  // The manifest request runs while the appearance and the fonts load; no
  // window shows before its answer is in. Without the lock (no runtime
  // folder) it starts here.
  if (!update_check) update_check.emplace(gui::start_update_check(context));

  std::optional<std::string> password;
  if (options.user) password = automation_login_password(options, environment_password);

  // 1. Appearance, before any window; the font database loads now rather
  // than at the first window.
  gui::apply_theme(app);
  (void)QFontMetrics(QApplication::font()).height();

  // 2. The login window, built while the manifest request is in flight, and
  // shown (step 5) only once the answer lets start-up go on to it; then the
  // main window until it is closed.
  std::unique_ptr<gui::AppMain> main_window;
  gui::AppLogin login(context, [&](const gui::LoginGrant& grant) {
    main_window = std::make_unique<gui::AppMain>(context, grant);
    gui::attach_session(*main_window, config, grant.user_id_text());
    shown_main = main_window.get();
    main_window->show();
    // The menu fills once the linked devices have arrived; the device and
    // the Connect press of the command line wait for that.
    gui::AppMain* window = main_window.get();
    window->when_devices_loaded([window, &options] {
      if (options.device) window->select_device(QString::fromStdString(*options.device));
      if (options.connect) QTimer::singleShot(0, window, [window] { window->connectbutton->click(); });
    });
  });
  // 3. Update check; a network failure has shown its box and ends here.
  std::string offered_version;
  const gui::StartupNext next =
      gui::finish_update_check(context, std::move(*update_check), &offered_version);
  if (next == gui::StartupNext::Ended) return 0;

  // 4. The update offer. Its close box ends the program; a completed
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
    if (quitting) return 0;
    if (!offer.user_wants_to_update) return status;
  }

  // 5. The login window shows; a signal taken while start-up blocked in a
  // request ends it here instead.
  if (quitting) return 0;
  login.show();
  // Runs once the event loop has handled the showing of the window.
  QTimer::singleShot(0, &login, [] { console_line("Login window shown"); });
  if (options.user) {
    QTimer::singleShot(0, &login, [&] {
      login.log_in_as(QString::fromStdString(*options.user), QString::fromStdString(*password));
    });
  }
  const int status = app.exec();
  shown_main = nullptr;  // no quit request reaches the window from here on
  return quitting ? 0 : status;
}
