#include "gui/app_main.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>

#include "gui/grid_cell.h"
#include "gui/info_box.h"
#include "gui/gui_context.h"
#include "gui/remembered_user.h"
#include "gui/theme.h"
#include "net/https_client.h"
#include "platform/console.h"
#include "session/session_texts.h"

namespace corvana::gui {
namespace {

constexpr int kConsentGrowth = 70;
constexpr int kStatusMinWidth = 150;
constexpr int kStatusMinHeight = 70;
constexpr int kMenuHeight = 14;
// Every line below the buttons keeps this distance from the window's sides;
// the status text, whose two-line questions are long, a smaller one.
constexpr int kLineMargin = 20;
constexpr int kStatusMargin = 10;

// Seconds since the Unix epoch as local "hh:mm"; unset for anything else.
std::optional<QString> clock_text(const QString& epoch_seconds) {
  bool ok = false;
  const qint64 seconds = epoch_seconds.toLongLong(&ok);
  if (!ok || seconds < 0) return std::nullopt;
  return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString("HH:mm");
}

QString arg(const std::vector<std::string>& args, std::size_t i) {
  return QString::fromStdString(args[i]);
}

}  // namespace

AppMain::AppMain(const GuiContext& context, const LoginGrant& grant, Seams seams, QWidget* parent)
    : QWidget(parent, Qt::Window), context_(context), seams_(std::move(seams)) {
  setWindowTitle(QString::fromStdString("Corvana " + context.version));
  resize(newappWidth, newappHeight);

  // A drain runs 100 ms after a command reaches the empty queue, and again
  // while commands remain (a backlog, or the window waiting for the
  // controller); an idle window's main thread sleeps. The first one runs 100
  // ms after the event loop starts, for commands posted before the hook.
  drain_timer_.setSingleShot(true);
  connect(&drain_timer_, &QTimer::timeout, this, [this] { call_functionsin_updatequeue(); });
  updateuiqueue.set_arrival_hook([this] {
    // On the posting thread: the window's inbox carries the call to the main
    // thread (a queued Qt call would hand it over out of ThreadSanitizer's
    // sight; see thread_inbox.h).
    calls_from_session.post([this] { schedule_drain(); });
  });
  drain_timer_.start(kDrainIntervalMs);
  register_operations();

  devicelist = QStringList{"None"};
  build_widgets(QString::fromStdString(grant.greeting()));
  fetch_linked_devices(grant);
}

AppMain::~AppMain() {
  updateuiqueue.set_arrival_hook({});
  drain_timer_.stop();
  devices_request_.reset();  // cancels a request still under way
}

void AppMain::fetch_linked_devices(const LoginGrant& grant) {
  devices_request_ = std::make_unique<BackgroundRequest>(
      form_post(*context_.http, context_.backend_url + kLinkedDevicesPath,
                linked_devices_form(grant.user_id_text(), grant.auth_token), context_.devices_time_limit),
      [this](const net::HttpResult& answer) { show_linked_devices(answer); });
}

void AppMain::show_linked_devices(const net::HttpResult& answer) {
  const LinkedDevices result = evaluate_linked_devices(answer);
  QStringList added;
  for (const auto& serno : result.devices) added.append(QString::fromStdString(serno));
  devicelist.append(added);
  availabledeviceslist->addItems(added);
  // The device chosen last time, when it is still linked (--device, which
  // runs after this, overrides it).
  const QString remembered = remembered_device();
  if (!remembered.isEmpty() && availabledeviceslist->currentIndex() == 0) {
    const int index = devicelist.indexOf(remembered);
    if (index > 0) availabledeviceslist->setCurrentIndex(index);
  }
  // Shown at the next drain, in the order of what else is queued.
  if (result.status_text) updateuiqueue.post({std::string(session::ui::kUpdateStatus), {*result.status_text}});
  for (auto& step : std::exchange(after_devices_, {})) step();
}

void AppMain::when_devices_loaded(std::function<void()> step) {
  if (devices_loaded())
    step();
  else
    after_devices_.push_back(std::move(step));
}

void AppMain::build_widgets(const QString& greeting) {
  auto* grid = make_grid(*this);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);

  currentusernamelbl = new QLabel(greeting, this);
  currentusernamelbl->setTextFormat(Qt::PlainText);  // the name is the backend's: markup shows as typed
  QFont greeting_font("Arial");
  greeting_font.setPixelSize(15);
  greeting_font.setBold(true);
  currentusernamelbl->setFont(greeting_font);
  currentusernamelbl->setAlignment(Qt::AlignCenter);
  place(*grid, *currentusernamelbl, {0, 0, 2}, {20, 10, 10}, Placement::Fill);

  availabledeviceslbl = new QLabel("Select Device", this);
  place(*grid, *availabledeviceslbl, {1, 0, 1}, {20, 10, 10}, Placement::Left);

  availabledeviceslist = new QComboBox(this);
  availabledeviceslist->setObjectName("availabledeviceslist");
  availabledeviceslist->addItems(devicelist);
  availabledeviceslist->setCurrentIndex(0);
  // As wide as its longest entry needs (the list arrives after the window
  // shows), within the window.
  availabledeviceslist->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  availabledeviceslist->setMaximumWidth(newappWidth - 2 * kLineMargin);
  // The menu is as low as its text allows, and never lower than 14 px.
  availabledeviceslist->setFixedHeight(
      std::max(kMenuHeight, availabledeviceslist->fontMetrics().height() + 4));
  connect(availabledeviceslist, &QComboBox::textActivated, this,
          [this](const QString& entry) { OnDeviceChange(entry); });
  place(*grid, *availabledeviceslist, {1, 1, 1}, {20, 10, 10}, Placement::Left);

  connectbutton = new QPushButton(this);
  connectbutton->setObjectName("connectbutton");
  connectbutton->setAutoDefault(false);
  show_connect_button(false);
  connect(connectbutton, &QPushButton::clicked, this, [this] { OnConnect(); });
  place(*grid, *connectbutton, {2, 0, 2}, {20, 20, 20}, Placement::StretchX);

  devicestatus = new QLabel(this);
  devicestatus->setObjectName("devicestatus");
  devicestatus->setTextFormat(Qt::PlainText);
  set_device_line(false);
  place(*grid, *devicestatus, {3, 0, 1}, {20, 0, 20}, Placement::Left);

  serverstatus = new QLabel(this);
  serverstatus->setObjectName("serverstatus");
  serverstatus->setTextFormat(Qt::PlainText);
  set_server_line(false);
  place(*grid, *serverstatus, {3, 1, 1}, {20, 0, 20}, Placement::Left);

  staustext = new QLabel(this);
  staustext->setObjectName("staustext");
  staustext->setTextFormat(Qt::PlainText);
  staustext->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  staustext->setWordWrap(true);
  UpdateStatus(" ");
  place(*grid, *staustext, {4, 0, 2}, {kStatusMargin, 0, 20}, Placement::Centre);

  consentyesbutton = new QPushButton("Yes", this);
  consentnobutton = new QPushButton("No", this);
  for (auto* button : {consentyesbutton, consentnobutton}) {
    button->setAutoDefault(false);
    set_accent(*button, Accent::Connect);
    button->hide();
  }
  consentyesbutton->setObjectName("consentyesbutton");
  consentnobutton->setObjectName("consentnobutton");
  connect(consentyesbutton, &QPushButton::clicked, this, [this] { OnConsentYes(); });
  connect(consentnobutton, &QPushButton::clicked, this, [this] { OnConsentNo(); });
  place(*grid, *consentyesbutton, {5, 0, 1}, {60, 20, 20}, Placement::StretchX);
  place(*grid, *consentnobutton, {5, 1, 1}, {60, 20, 20}, Placement::StretchX);

  capturestatus = new QLabel(this);
  capturestatus->setObjectName("capturestatus");
  capturestatus->setTextFormat(Qt::PlainText);  // the record's id is the server's
  capturestatus->hide();
  place(*grid, *capturestatus, {6, 0, 2}, {kLineMargin, 0, 10}, Placement::Left);

  captureoutcome = new QLabel(this);
  captureoutcome->setObjectName("captureoutcome");
  captureoutcome->setTextFormat(Qt::PlainText);
  // A refused capture names its folder: long, wrapped, and selectable so
  // that it can be copied.
  captureoutcome->setWordWrap(true);
  captureoutcome->setTextInteractionFlags(Qt::TextSelectableByMouse);
  captureoutcome->hide();
  // The capture line's row: the two never show together (a capture's
  // progress hides the last outcome, an outcome hides the capture line), so
  // the window keeps its height.
  place(*grid, *captureoutcome, {6, 0, 2}, {kLineMargin, 0, 10}, Placement::StretchX);

  outboxstatus = new QLabel(this);
  outboxstatus->setObjectName("outboxstatus");
  outboxstatus->hide();
  place(*grid, *outboxstatus, {7, 0, 2}, {kLineMargin, 0, 10}, Placement::Left);

  // Rows keep their natural height at the top of the window.
  grid->setRowStretch(8, 1);
}

void AppMain::register_operations() {
  namespace ui = session::ui;
  const auto no_args = [this](void (AppMain::*operation)()) -> Operation {
    return [this, operation](const std::vector<std::string>&) { (this->*operation)(); };
  };
  operations_.emplace(ui::kUpdateStatus, [this](const std::vector<std::string>& args) {
    // A message without its text is a broken command: dropped like an unknown one.
    if (!args.empty()) UpdateStatus(QString::fromStdString(args.front()));
  });
  operations_.emplace(ui::kUpdateOutboxCount, [this](const std::vector<std::string>& args) {
    if (!args.empty()) UpdateOutboxCount(arg(args, 0), args.size() > 1 ? arg(args, 1) : QString());
  });
  operations_.emplace(ui::kMarkServerConnected, no_args(&AppMain::MarkServerConnected));
  operations_.emplace(ui::kMarkServerDisconnected, no_args(&AppMain::MarkServerDisconnected));
  operations_.emplace(ui::kMarkDeviceConnected, no_args(&AppMain::MarkDeviceConnected));
  operations_.emplace(ui::kMarkDeviceDisconnected, no_args(&AppMain::MarkDeviceDisconnected));
  operations_.emplace(ui::kMakeDropDownDisabled, no_args(&AppMain::MakeDropDownDisabled));
  operations_.emplace(ui::kReplaceSessionConsent, no_args(&AppMain::ReplaceSessionConsent));
  operations_.emplace(ui::kShowCaptureProgress, [this](const std::vector<std::string>& args) {
    if (args.size() == 2)
      ShowCaptureProgress(QString::fromStdString(args[0]), QString::fromStdString(args[1]));
  });
  operations_.emplace(ui::kClearCaptureProgress, no_args(&AppMain::ClearCaptureProgress));
  // Commands of the capture's end: a command without its arguments is broken
  // and dropped like an unknown one.
  const auto with = [this](std::size_t count, auto operation) -> Operation {
    return [this, count, operation](const std::vector<std::string>& args) {
      if (args.size() < count) return;
      if constexpr (std::is_invocable_v<decltype(operation), AppMain*, const QString&>)
        (this->*operation)(arg(args, 0));
      else
        (this->*operation)(arg(args, 0), arg(args, 1));
    };
  };
  operations_.emplace(ui::kShowCaptureUploading, with(1, &AppMain::ShowCaptureUploading));
  operations_.emplace(ui::kShowCaptureUploaded, with(2, &AppMain::ShowCaptureUploaded));
  operations_.emplace(ui::kShowCaptureSaved, with(2, &AppMain::ShowCaptureSaved));
  operations_.emplace(ui::kShowCaptureRefused, with(2, &AppMain::ShowCaptureRefused));
  operations_.emplace(ui::kShowCaptureAborted, with(1, &AppMain::ShowCaptureAborted));
  operations_.emplace(ui::kShowCaptureLost, with(1, &AppMain::ShowCaptureLost));
  operations_.emplace(ui::kShowCaptureRefusedUnkept, with(1, &AppMain::ShowCaptureRefusedUnkept));
}

void AppMain::call_functionsin_updatequeue() {
  if (waiting_) {
    if (!closed_) drain_timer_.start(kDrainIntervalMs);
    return;
  }
  // Only what was waiting when the drain began, and no more than one batch:
  // commands posted meanwhile wait for the next drain.
  const auto batch = updateuiqueue.take(kMaxCommandsPerDrain);
  for (const UiCommand& command : batch) {
    const auto operation = operations_.find(command.name);
    if (operation != operations_.end()) operation->second(command.args);
  }
  // A command posted from now on finds the queue empty and schedules the
  // next drain itself.
  if (batch.size() == kMaxCommandsPerDrain && !closed_) drain_timer_.start(kBacklogIntervalMs);
}

void AppMain::schedule_drain() {
  if (!closed_ && !drain_timer_.isActive()) drain_timer_.start(kDrainIntervalMs);
}

// ---- status model ----

void AppMain::UpdateStatus(const QString& message) {
  staustext->setText(message);
  // Wide enough for the longest line, so that text only wraps when it would
  // not fit the window (less its margins) at all.
  const QFontMetrics metrics(staustext->font());
  int widest = 0;
  for (const QString& line : message.split('\n'))
    widest = std::max(widest, metrics.horizontalAdvance(line));
  staustext->setMinimumSize(std::clamp(widest + 4, kStatusMinWidth, newappWidth - 2 * kStatusMargin),
                            kStatusMinHeight);
}

void AppMain::UpdateOutboxCount(const QString& waiting, const QString& next_try) {
  bool ok = false;
  const int n = waiting.toInt(&ok);
  outbox_waiting_ = ok && n > 0 ? n : 0;
  outboxstatus->setVisible(outbox_waiting_ > 0);
  if (outbox_waiting_ == 0) {
    outboxstatus->clear();
    return;
  }
  QString text = "Captures waiting to upload: " + QString::number(outbox_waiting_);
  if (const auto at = clock_text(next_try)) text += " (next try at " + *at + ")";
  outboxstatus->setText(text);
}

void AppMain::set_device_line(bool up) {
  devicestatus->setText("Device connection " + (up ? righttick : crosstick));
  set_connection_colour(*devicestatus, up);
}

void AppMain::set_server_line(bool up) {
  serverstatus->setText("Server connection " + (up ? righttick : crosstick));
  set_connection_colour(*serverstatus, up);
}

void AppMain::show_connect_button(bool connected) {
  connectbutton->setText(connected ? "Disconnect" : "Connect");
  set_accent(*connectbutton, connected ? Accent::Disconnect : Accent::Connect);
}

void AppMain::MarkServerConnected() {
  set_server_line(true);
  flg_server_conn_status = true;
  if (flg_device_conn_status) flg_overall_conn_status = true;
  RefreshConnectivityUI();
}

void AppMain::MarkServerDisconnected() {
  set_server_line(false);
  flg_server_conn_status = false;
  flg_overall_conn_status = false;
  RefreshConnectivityUI();
}

void AppMain::MarkDeviceConnected() {
  set_device_line(true);
  flg_device_conn_status = true;
  if (flg_server_conn_status) flg_overall_conn_status = true;
  RefreshConnectivityUI();
}

void AppMain::MarkDeviceDisconnected() {
  set_device_line(false);
  flg_device_conn_status = false;
  flg_overall_conn_status = false;
  RefreshConnectivityUI();
}

void AppMain::show_capture_line(const QString& text) {
  capturestatus->setText(text);
  capturestatus->show();
  capture_in_progress_ = true;
}

void AppMain::ShowCaptureProgress(const QString& medical_id, const QString& progress) {
  // A new capture: the last one's outcome has had its time.
  show_outcome({});
  // The stream writes whole numbers as 42.0; the doctor reads 42.
  QString shown = progress;
  if (shown.endsWith(".0")) shown.chop(2);
  show_capture_line("Capturing for record " + medical_id + ": " + shown + " %");
}

void AppMain::ShowCaptureUploading(const QString& medical_id) {
  show_capture_line("Uploading capture " + medical_id + " ...");
}

void AppMain::ClearCaptureProgress() {
  capturestatus->hide();
  capturestatus->clear();
  capture_in_progress_ = false;
}

void AppMain::show_outcome(const QString& text) {
  captureoutcome->setText(text);
  captureoutcome->setVisible(!text.isEmpty());
}

void AppMain::ShowCaptureUploaded(const QString& medical_id, const QString& at) {
  const auto clock = clock_text(at);
  if (!clock) return;
  ClearCaptureProgress();
  show_outcome("Capture " + medical_id + " uploaded at " + *clock);
}

void AppMain::ShowCaptureSaved(const QString& medical_id, const QString& next_try) {
  const auto clock = clock_text(next_try);
  if (!clock) return;
  ClearCaptureProgress();
  show_outcome("Capture " + medical_id + " saved; it will be sent again at " + *clock);
}

void AppMain::ShowCaptureRefused(const QString& medical_id, const QString& folder) {
  ClearCaptureProgress();
  show_outcome("Capture " + medical_id + " was refused by the server; it is kept in " + folder);
}

void AppMain::ShowCaptureAborted(const QString& medical_id) {
  ClearCaptureProgress();
  show_outcome("Capture " + medical_id + " aborted");
}

void AppMain::ShowCaptureLost(const QString& medical_id) {
  ClearCaptureProgress();
  show_outcome("Capture " + medical_id + " could not be saved or uploaded");
}

void AppMain::ShowCaptureRefusedUnkept(const QString& medical_id) {
  ClearCaptureProgress();
  show_outcome("Capture " + medical_id + " was refused by the server and could not be saved");
}

void AppMain::MakeDropDownDisabled() { availabledeviceslist->setEnabled(false); }

void AppMain::RefreshConnectivityUI() {
  const bool both = flg_server_conn_status && flg_device_conn_status;
  availabledeviceslist->setEnabled(!both);
  UpdateStatus("");
  show_connect_button(both);
  connectbutton->setEnabled(true);
}

void AppMain::OnDeviceChange(const QString& entry) {
  console_line(("New value: " + entry).toStdString());
  // Offered again at the next start ("None" forgets it).
  remember_device(entry == "None" ? QString() : entry);
}

bool AppMain::select_device(const QString& serno) {
  const int index = devicelist.indexOf(serno);
  if (index < 0) {
    console_line(("Device " + serno + " is not linked to this account; keeping \"" +
                  availabledeviceslist->currentText() + "\"")
                     .toStdString());
    return false;
  }
  availabledeviceslist->setCurrentIndex(index);
  OnDeviceChange(serno);
  return true;
}

// ---- Connect button and consent question ----

void AppMain::begin_wait() {
  waiting_ = true;
  connectbutton->setEnabled(false);
  availabledeviceslist->setEnabled(false);
  setCursor(Qt::BusyCursor);
}

void AppMain::end_wait() {
  waiting_ = false;
  unsetCursor();
}

void AppMain::OnConnect() {
  if (seams_.on_connect) seams_.on_connect();
}

void AppMain::show_consent_buttons(bool shown) {
  consentyesbutton->setVisible(shown);
  consentnobutton->setVisible(shown);
  // The window's minimum size follows now, so that the resize that comes
  // next is not held up by the rows just hidden.
  layout()->activate();
}

void AppMain::ReplaceSessionConsent() {
  UpdateStatus(
      "This device is already being used from another computer.\nDo you want to terminate "
      "previous session and continue here?");
  show_consent_buttons(true);
  resize(newappWidth, newappHeight + kConsentGrowth);
  availabledeviceslist->setEnabled(false);
  connectbutton->setEnabled(false);
}

void AppMain::OnConsentYes() {
  show_consent_buttons(false);
  resize(newappWidth, newappHeight);
  UpdateStatus("");
  if (seams_.forceconnect) seams_.forceconnect();
  availabledeviceslist->setEnabled(true);
  connectbutton->setEnabled(true);
}

void AppMain::OnConsentNo() {
  show_consent_buttons(false);
  if (seams_.killall) seams_.killall();
  resize(newappWidth, newappHeight);
  UpdateStatus("");
  availabledeviceslist->setEnabled(true);
  connectbutton->setEnabled(true);
}

// ---- closing ----

void AppMain::OnClose() {
  if (closed_) return;
  closed_ = true;
  console_line("Called onclose");
  if (outbox_waiting_ > 0) console_line(waiting_captures_text().toStdString());
  drain_timer_.stop();
  if (seams_.killall) seams_.killall();
  close();
  if (context_.end_program) context_.end_program(0);
}

QString AppMain::waiting_captures_text() const {
  return QString::number(outbox_waiting_) +
         (outbox_waiting_ == 1 ? " capture waits" : " captures wait") +
         " to upload; they will be sent at the next start.";
}

bool AppMain::capture_in_progress() const {
  return capture_in_progress_ || (seams_.capture_running && seams_.capture_running());
}

bool AppMain::close_is_confirmed() {
  if (capture_in_progress()) {
    QMessageBox question(QMessageBox::Question, windowTitle(),
                         "A capture is in progress. Closing now ends it and it will not be "
                         "uploaded. Close anyway?",
                         QMessageBox::NoButton, this);
    question.setObjectName("closequestion");
    QPushButton* close_button = question.addButton("Close", QMessageBox::DestructiveRole);
    QPushButton* keep = question.addButton("Keep open", QMessageBox::RejectRole);
    // Enter or Escape keeps the capture.
    question.setDefaultButton(keep);
    question.setEscapeButton(keep);
    question.exec();
    if (question.clickedButton() != close_button) {
      console_line("Closing cancelled: a capture is in progress");
      return false;
    }
    return true;
  }
  // Nothing is lost: said, not asked.
  if (outbox_waiting_ > 0) show_information(context_, this, windowTitle(), waiting_captures_text());
  return true;
}

void AppMain::closeEvent(QCloseEvent* event) {
  // The close box (or the window manager). OnClose() itself, as a signal or
  // the session's end runs it, never asks; neither does an unattended run.
  if (!closed_ && !context_.unattended && !close_is_confirmed()) {
    event->ignore();
    return;
  }
  event->accept();
  OnClose();
}

}  // namespace corvana::gui
