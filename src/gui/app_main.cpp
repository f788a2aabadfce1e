#include "gui/app_main.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <utility>

#include "gui/grid_cell.h"
#include "gui/gui_context.h"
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

}  // namespace

AppMain::AppMain(const GuiContext& context, const LoginGrant& grant, Seams seams, QWidget* parent)
    : QWidget(parent, Qt::Window), context_(context), seams_(std::move(seams)) {
  setWindowTitle(QString::fromStdString("Corvana " + context.version));
  resize(newappWidth, newappHeight);

  // The first drain runs 100 ms after the event loop starts; each drain
  // schedules the next one when it is done.
  drain_timer_.setSingleShot(true);
  connect(&drain_timer_, &QTimer::timeout, this, [this] { call_functionsin_updatequeue(); });
  drain_timer_.start(kDrainIntervalMs);
  register_operations();

  devicelist = QStringList{"None"};
  build_widgets(QString::fromStdString(grant.greeting()));
  fetch_linked_devices(grant);
}

AppMain::~AppMain() {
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
  place(*grid, *staustext, {4, 0, 2}, {0, 0, 20}, Placement::Centre);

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
  capturestatus->hide();
  place(*grid, *capturestatus, {6, 0, 2}, {20, 0, 10}, Placement::Left);

  outboxstatus = new QLabel(this);
  outboxstatus->setObjectName("outboxstatus");
  outboxstatus->hide();
  place(*grid, *outboxstatus, {7, 0, 2}, {0, 0, 0}, Placement::Left);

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
    if (!args.empty()) UpdateOutboxCount(QString::fromStdString(args.front()));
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
  if (!closed_)
    drain_timer_.start(batch.size() == kMaxCommandsPerDrain ? kBacklogIntervalMs : kDrainIntervalMs);
}

// ---- status model ----

void AppMain::UpdateStatus(const QString& message) {
  staustext->setText(message);
  // Wide enough for the longest line, so that text only wraps when it would
  // not fit the window at all.
  const QFontMetrics metrics(staustext->font());
  int widest = 0;
  for (const QString& line : message.split('\n'))
    widest = std::max(widest, metrics.horizontalAdvance(line));
  staustext->setMinimumSize(std::clamp(widest + 4, kStatusMinWidth, newappWidth),
                            kStatusMinHeight);
}

void AppMain::UpdateOutboxCount(const QString& waiting) {
  bool ok = false;
  const int n = waiting.toInt(&ok);
  outboxstatus->setVisible(ok && n > 0);
  outboxstatus->setText(ok && n > 0 ? "Captures waiting to upload: " + waiting : QString());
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

void AppMain::ShowCaptureProgress(const QString& medical_id, const QString& progress) {
  capturestatus->setText("Capturing for record " + medical_id + ": " + progress + " %");
  capturestatus->show();
}

void AppMain::ClearCaptureProgress() {
  capturestatus->hide();
  capturestatus->clear();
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
  drain_timer_.stop();
  if (seams_.killall) seams_.killall();
  close();
  if (context_.end_program) context_.end_program(0);
}

void AppMain::closeEvent(QCloseEvent* event) {
  event->accept();
  OnClose();
}

}  // namespace corvana::gui
