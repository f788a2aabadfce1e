#pragma once
// Download of a newer installer, its check and its hand-over to the system:
// the core behind the "Download & Update" button, without any window.
//
//   prepare()   fetch the manifest again and decide address and target path;
//               the manifest must name the version the offer showed, newer
//               than the running one, and an https address
//   download()  stream the installer to a temporary name in the target
//               folder (created 0700), check its signature, then rename it
//               to the target
//   launch()    check the installer again, then start it without waiting
//
// Failures are values. Those of prepare(), and of download() before the
// installer request was answered, are reported as the "Update Error ..."
// console line (update_error_line); those while receiving (also a stall or a
// closed connection between the answer's headers and its first byte),
// writing or checking the file are the "Download Failed" box. When no
// installer could pass the check (no publisher set), prepare() fails before
// any request. A download the user cancelled (a stop
// request on the token passed in) is neither: it ends within about a second
// wherever it waits, and is reported as cancelled. A failed or cancelled
// download leaves nothing at the target path or at the temporary name.
//
// Thread contract: the object is immutable after construction. prepare() and
// download() block their caller (download() may run on a worker thread; its
// progress sink is called on that thread); launch() may run on any thread.
// Cancelling is a stop request on the std::stop_source behind the token,
// from any thread.
// The HTTPS client passed in must outlive the object.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/https_client.h"
#include "platform/os.h"
#include "update/download_plan.h"
#include "update/download_progress.h"
#include "update/installer_launch.h"
#include "update/signature_check.h"

namespace corvana {
struct Settings;
}

namespace corvana::update {

// Time limits: the manifest request as a whole; for the installer a connect
// limit and an abort when it stalls (no byte for 30 s), but no limit on a
// slow yet moving download. Its size is capped at kMaxInstallerBytes.
inline constexpr std::chrono::seconds kDownloadManifestLimit{15};
inline constexpr std::uint64_t kMaxInstallerBytes = 512ull * 1024 * 1024;
net::HttpLimits installer_download_limits();

// The console line of a failure before the download proper.
std::string update_error_line(std::string_view error);

enum class FailureStage {
  Request,   // the installer request failed before its body began: console line
  Transfer,  // receiving, writing or checking the installer failed: "Download Failed"
  Cancelled, // the user stopped it: neither the console line nor the box
};

struct DownloadFailure {
  FailureStage stage = FailureStage::Transfer;
  std::string text;
};

// The failure of a download the user stopped.
inline DownloadFailure cancelled_download() {
  return DownloadFailure{FailureStage::Cancelled, "the download was cancelled"};
}

using ProgressSink = std::function<void(const ProgressView&)>;

// What download() reports along the way, on its own thread.
struct DownloadObserver {
  std::function<void()> body_begins;  // the first byte of the installer arrived
  ProgressSink progress;              // the window would change
  // The whole body arrived and the check is next; returns once whatever shows
  // the progress is gone.
  std::function<void()> before_check;
};

struct UpdateDownloadConfig {
  Os os = Os::Linux;
  std::string manifest_url;
  std::optional<std::string> cache_dir;  // unset: no usable cache folder
  std::string current_version;           // the manifest's version must be newer (when set)
  std::optional<std::string> offered_version;  // the manifest must name this one (when set)
  std::chrono::milliseconds manifest_limit = kDownloadManifestLimit;
  net::HttpLimits download_limits = installer_download_limits();

  static UpdateDownloadConfig from(const Settings& settings);
};

class UpdateDownload {
 public:
  // The platform's own signature check and launcher.
  UpdateDownload(const net::HttpsClient& client, UpdateDownloadConfig config,
                 std::unique_ptr<SignatureCheck> check, Launcher launcher = system_launcher());
  // The check of the settings' platform, with the settings' key file and
  // publishers, for the version the offer showed.
  UpdateDownload(const net::HttpsClient& client, const Settings& settings,
                 std::optional<std::string> offered_version, Launcher launcher = system_launcher());

  // A stop request ends the manifest request early, as a failure; the
  // caller, who made the request, knows it was a cancel.
  PlanOutcome prepare(std::stop_token stop = {}) const;

  // Unset on success: the checked installer lies at plan.target_path.
  // `on_progress` receives a view only when the window would change. A stop
  // request ends the download, also while it connects or stalls, as a
  // Cancelled failure, unless the installer was already in place.
  std::optional<DownloadFailure> download(const DownloadPlan& plan, const DownloadObserver& observer,
                                          std::stop_token stop = {}) const;
  std::optional<DownloadFailure> download(const DownloadPlan& plan, const ProgressSink& on_progress,
                                          std::stop_token stop = {}) const {
    return download(plan, DownloadObserver{{}, on_progress, {}}, std::move(stop));
  }

  // Checks the installer at the target path once more (nothing may have
  // replaced it while the user read "Update Ready"), then launches it. A
  // failed check removes the file and starts nothing.
  SpawnResult launch(const DownloadPlan& plan) const;

  const UpdateDownloadConfig& config() const { return config_; }

 private:
  const net::HttpsClient& client_;
  UpdateDownloadConfig config_;
  std::unique_ptr<SignatureCheck> check_;
  Launcher launcher_;
};

}  // namespace corvana::update
