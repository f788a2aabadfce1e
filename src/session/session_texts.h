#pragma once
// Names and texts of the session: UI commands the controller posts, the
// server's event names in both directions, and the status texts the window
// shows for the session's outcomes. Kept in one place because the window,
// the controller and the tests must agree on them byte for byte.

#include <chrono>
#include <string>
#include <string_view>

namespace corvana::session {

// UI commands (operations of the main window).
namespace ui {
// A time as UI commands carry it: whole seconds since the Unix epoch.
inline std::string time_arg(std::chrono::system_clock::time_point when) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count());
}

inline constexpr std::string_view kUpdateStatus = "UpdateStatus";
inline constexpr std::string_view kMarkServerConnected = "MarkServerConnected";
inline constexpr std::string_view kMarkServerDisconnected = "MarkServerDisconnected";
inline constexpr std::string_view kMarkDeviceConnected = "MarkDeviceConnected";
inline constexpr std::string_view kMarkDeviceDisconnected = "MarkDeviceDisconnected";
inline constexpr std::string_view kMakeDropDownDisabled = "MakeDropDownDisabled";
inline constexpr std::string_view kReplaceSessionConsent = "ReplaceSessionConsent";
// The capture line: args the record's medical_id and the streamed progress,
// both as text; posted while a capture runs, and cleared when it ends.
inline constexpr std::string_view kShowCaptureProgress = "ShowCaptureProgress";
inline constexpr std::string_view kClearCaptureProgress = "ClearCaptureProgress";
// Arguments: the number of saved captures waiting to upload, in decimal;
// optionally the time of the next try, in seconds since the Unix epoch, in
// decimal.
inline constexpr std::string_view kUpdateOutboxCount = "UpdateOutboxCount";
// The end stage of a capture, one line per capture. Times are seconds since
// the Unix epoch, in decimal; the window shows them as local hh:mm.
// The capture line while the end stage runs; arg: medical_id.
inline constexpr std::string_view kShowCaptureUploading = "ShowCaptureUploading";
// How the capture ended; each hides the capture line and shows the outcome
// line until the next capture's progress.
// args: medical_id, the time of the accepted upload.
inline constexpr std::string_view kShowCaptureUploaded = "ShowCaptureUploaded";
// args: medical_id, the time the outbox sends it again.
inline constexpr std::string_view kShowCaptureSaved = "ShowCaptureSaved";
// args: medical_id, the folder that keeps the refused capture.
inline constexpr std::string_view kShowCaptureRefused = "ShowCaptureRefused";
// Refused, and no folder keeps it (the outbox could not save it).
// arg: medical_id.
inline constexpr std::string_view kShowCaptureRefusedUnkept = "ShowCaptureRefusedUnkept";
// arg: medical_id.
inline constexpr std::string_view kShowCaptureAborted = "ShowCaptureAborted";
// Neither saved in the outbox nor delivered: nothing sends it again.
// arg: medical_id.
inline constexpr std::string_view kShowCaptureLost = "ShowCaptureLost";
}  // namespace ui

// Socket events.
namespace ev {
// raised by the client itself
inline constexpr std::string_view kConnect = "connect";
inline constexpr std::string_view kDisconnect = "disconnect";
inline constexpr std::string_view kConnectError = "connect_error";
// server to linker
inline constexpr std::string_view kStartCapture = "start_capture";
inline constexpr std::string_view kStopCapture = "stop_capture";
inline constexpr std::string_view kAbortCapture = "abort_capture";
inline constexpr std::string_view kUserAlreadyExists = "user_already_exists";
inline constexpr std::string_view kForceDisconnect = "forcedisconnect";
inline constexpr std::string_view kCheckPyConnection = "check_py_connection";
// linker to server
inline constexpr std::string_view kNewUser = "new-user";
inline constexpr std::string_view kClientDisconnected = "client_disconnected";
inline constexpr std::string_view kReplaceSocket = "replace_socket";
inline constexpr std::string_view kDeviceDisconnected = "device_disconnected";
inline constexpr std::string_view kConnectionResultPy = "connection_result_py";
}  // namespace ev

// Status texts.
namespace text {
inline constexpr std::string_view kConnected = "Connected!!";
inline constexpr std::string_view kDeviceNotFound =
    "Could not connect to the device. \nPlease re-connect or restart the device";
inline constexpr std::string_view kServerError = "Error connecting with server. Please retry.";
inline constexpr std::string_view kInUseElsewhere = "Device is already in use from another computer!!";
inline constexpr std::string_view kConnectionError = "Connection Error.\nPlease Check Your Connection!!";
inline constexpr std::string_view kQualityUnavailable = "Signal quality check unavailable: ";
inline constexpr std::string_view kUnexpectedError = "An unexpected error occurred.";
}  // namespace text

}  // namespace corvana::session
