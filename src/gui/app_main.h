#pragma once
// `AppMain`: the main window. It greets the user, lists the devices linked to
// the account, holds the Connect/Disconnect button, one line each for the
// device and the server connection, and a status text.
//
// It owns the connection-status model (the three flags) and `updateuiqueue`,
// the only way for other threads to change the window: they post UI
// commands, and the main thread runs them, by name, on the operation of that
// name, 100 ms after the first of them arrived (a bounded batch per run,
// sooner while a backlog lasts; no drain runs while nothing waits).
//
// Under the status lines it shows, while a capture runs, its progress (and
// "Uploading capture <medical_id> ..." while its end stage runs); after it,
// how it ended, until the next capture starts; and how many saved captures
// wait to upload, with the time of the next try.
//
// Closing by the close box while a capture or its end stage runs asks first;
// OnClose() itself (a signal, the session's end) and --unattended never ask.
//
// The session controller plugs in through Seams: the Connect press, the
// consent answers and the teardown on close. The window makes no controller
// itself: whoever builds it attaches one (attach_session), so a window
// without one starts no connection.
//
// Thread contract: everything here runs on the main thread, except
// updateuiqueue.post(), which any thread may call and which never waits for
// the main thread. The main thread never waits for the controller: its work
// runs on the controller's session thread and its answer comes back through
// the window's inbox (gui/thread_inbox.h).

#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "account/linked_devices.h"
#include "account/login_answer.h"
#include "gui/background_request.h"
#include "gui/connect_flow.h"
#include "gui/thread_inbox.h"
#include "session/ui_command_queue.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace corvana::gui {

using account::evaluate_linked_devices;
using account::kLinkedDevicesPath;
using account::linked_devices_form;
using account::LinkedDevices;
using account::LoginGrant;

struct GuiContext;

class AppMain : public QWidget {
 public:
  static constexpr int newappWidth = 400;
  static constexpr int newappHeight = 350;
  static constexpr int kDrainIntervalMs = 100;
  // One drain runs at most this many commands; a longer backlog goes on at
  // the next drain, kBacklogIntervalMs later, so the window keeps painting
  // and answering under any flood of commands.
  static constexpr std::size_t kMaxCommandsPerDrain = 256;
  static constexpr int kBacklogIntervalMs = 10;

  struct Seams {
    std::function<void()> on_connect;    // the Connect button's work (OnConnect)
    std::function<void()> forceconnect;  // "Yes" to the consent question
    std::function<void()> killall;       // teardown on close and on "No"
    // A capture or its end stage runs now (read when the close box is
    // pressed; the capture line may lag a drain behind).
    std::function<bool()> capture_running;
  };

  // Builds the window and starts fetching the linked devices in the
  // background; the menu holds "None" until they arrive. The caller shows it.
  AppMain(const GuiContext& context, const LoginGrant& grant, Seams seams = {},
          QWidget* parent = nullptr);
  ~AppMain() override;

  void set_seams(Seams seams) { seams_ = std::move(seams); }

  // ---- UI commands ----
  void UpdateStatus(const QString& message);
  // `next_try`: seconds since the Unix epoch, or empty when unknown.
  void UpdateOutboxCount(const QString& waiting, const QString& next_try = {});
  void MarkServerConnected();
  void MarkServerDisconnected();
  void MarkDeviceConnected();
  void MarkDeviceDisconnected();
  void MakeDropDownDisabled();
  void ReplaceSessionConsent();
  // The capture line: "Capturing for record <medical_id>: <progress> %"
  // while a capture runs; hidden otherwise.
  void ShowCaptureProgress(const QString& medical_id, const QString& progress);
  void ClearCaptureProgress();
  // The end stage of a capture. Times are seconds since the Unix epoch,
  // shown as local hh:mm; a time that is not a number drops the command.
  void ShowCaptureUploading(const QString& medical_id);
  void ShowCaptureUploaded(const QString& medical_id, const QString& at);
  void ShowCaptureSaved(const QString& medical_id, const QString& next_try);
  void ShowCaptureRefused(const QString& medical_id, const QString& folder);
  void ShowCaptureAborted(const QString& medical_id);
  // Neither saved for a retry nor uploaded.
  void ShowCaptureLost(const QString& medical_id);
  // Refused, and never saved: no folder keeps it.
  void ShowCaptureRefusedUnkept(const QString& medical_id);
  // A capture or its end stage runs: the capture line shows, or the
  // controller says so.
  bool capture_in_progress() const;

  void RefreshConnectivityUI();
  void OnDeviceChange(const QString& entry);
  void OnConnect();
  void OnConsentYes();
  void OnConsentNo();
  void OnClose();

  // Runs every command waiting now, oldest first; unknown names are dropped.
  // While the window waits for the controller, the commands stay queued and
  // run at the first drain after the result, as they would after a handler
  // that blocked: the window shows the same texts in the same order.
  void call_functionsin_updatequeue();

  // The window waits for the controller (Connect, Disconnect): busy cursor,
  // the Connect button and the device menu disabled, the queue held.
  void begin_wait();
  void end_wait();
  bool waiting() const { return waiting_; }
  // A drain is due: commands wait, or the window waits for the controller.
  bool drain_scheduled() const { return drain_timer_.isActive(); }

  // The linked-device answer has arrived and the menu is filled.
  bool devices_loaded() const { return !devices_request_ || !devices_request_->pending(); }
  // Runs `step` once the linked devices have arrived (at once if they have).
  void when_devices_loaded(std::function<void()> step);

  // For --device: selects `serno` as a click would. An unknown serial number
  // writes a console line and leaves the selection as it is.
  bool select_device(const QString& serno);

  // Shows the Connect button as "Connect" or "Disconnect" in its colours.
  void show_connect_button(bool connected);
  void set_device_line(bool up);
  void set_server_line(bool up);

  UiCommandQueue updateuiqueue;
  // Calls the session thread hands to this window (the answers to the
  // buttons, and the UI queue's arrival wake-ups), run on the window's thread.
  ThreadInbox calls_from_session;
  // The session controller attach_session() made for this window; declared
  // after updateuiqueue and calls_from_session, into which it posts, so that
  // it goes first.
  FacelessOwner faceless;
  bool flg_server_conn_status = false;
  bool flg_device_conn_status = false;
  bool flg_overall_conn_status = false;
  const QString righttick = QStringLiteral("\u2714");
  const QString crosstick = QStringLiteral("\u2718");
  QStringList devicelist;

  QLabel* currentusernamelbl = nullptr;
  QLabel* availabledeviceslbl = nullptr;
  QComboBox* availabledeviceslist = nullptr;
  QPushButton* connectbutton = nullptr;
  QLabel* devicestatus = nullptr;
  QLabel* serverstatus = nullptr;
  QLabel* staustext = nullptr;
  QLabel* outboxstatus = nullptr;  // "Captures waiting to upload: N", hidden at 0
  QPushButton* consentyesbutton = nullptr;
  QPushButton* consentnobutton = nullptr;
  QLabel* capturestatus = nullptr;
  QLabel* captureoutcome = nullptr;  // how the last capture ended

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  using Operation = std::function<void(const std::vector<std::string>&)>;

  void fetch_linked_devices(const LoginGrant& grant);
  void show_linked_devices(const net::HttpResult& answer);
  void build_widgets(const QString& greeting);
  void register_operations();
  // Starts the drain timer unless a drain is already due.
  void schedule_drain();
  void show_consent_buttons(bool shown);
  void show_capture_line(const QString& text);
  void show_outcome(const QString& text);
  // The close box: false when the user keeps the window open.
  bool close_is_confirmed();
  QString waiting_captures_text() const;

  const GuiContext& context_;
  Seams seams_;
  QTimer drain_timer_;
  std::map<std::string, Operation, std::less<>> operations_;
  std::unique_ptr<BackgroundRequest> devices_request_;
  std::vector<std::function<void()>> after_devices_;
  bool closed_ = false;
  bool waiting_ = false;
  bool capture_in_progress_ = false;
  int outbox_waiting_ = 0;
};

}  // namespace corvana::gui
