#include "update/update_download.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/private_file.h"
#include "platform/settings.h"
#include "update/update_check.h"
#include "update/partial_file.h"

namespace corvana::update {

net::HttpLimits installer_download_limits() {
  net::HttpLimits limits;
  limits.connect = std::chrono::seconds(15);
  limits.stall = net::StallLimit{std::chrono::seconds(30)};
  // The installer is bounded by its own Content-Length and, whatever a
  // manifest or a server claims, by this cap.
  limits.max_body = kMaxInstallerBytes;
  return limits;
}

std::string update_error_line(std::string_view error) {
  return "Update Error Failed to update the application. Error: " + std::string(error);
}

UpdateDownloadConfig UpdateDownloadConfig::from(const Settings& settings) {
  UpdateDownloadConfig config;
  config.os = settings.os;
  config.manifest_url = settings.manifest_url;
  config.cache_dir = settings.cache_dir;
  config.current_version = settings.version;
  return config;
}

UpdateDownload::UpdateDownload(const net::HttpsClient& client, UpdateDownloadConfig config,
                               std::unique_ptr<SignatureCheck> check, Launcher launcher)
    : client_(client),
      config_(std::move(config)),
      check_(std::move(check)),
      launcher_(std::move(launcher)) {}

namespace {
UpdateDownloadConfig offered(UpdateDownloadConfig config, std::optional<std::string> version) {
  config.offered_version = std::move(version);
  return config;
}
}  // namespace

UpdateDownload::UpdateDownload(const net::HttpsClient& client, const Settings& settings,
                               std::optional<std::string> offered_version, Launcher launcher)
    : UpdateDownload(client, offered(UpdateDownloadConfig::from(settings), std::move(offered_version)),
                     make_signature_check(settings.os, client,
                                          PublisherSettings{settings.update_pubkey_file,
                                                            settings.update_mac_team_id,
                                                            settings.update_win_publisher,
                                                            settings.update_win_fingerprints}),
                     std::move(launcher)) {}

PlanOutcome UpdateDownload::prepare(std::stop_token stop) const {
  if (auto refused = check_->refuses_all()) return {std::nullopt, *refused};
  PlanOutcome planned = fetch_download_plan(client_, config_.manifest_url, config_.os, config_.cache_dir,
                                            config_.manifest_limit, std::move(stop), config_.offered_version);
  if (planned.plan && !config_.current_version.empty() &&
      !is_newer_version(planned.plan->version, config_.current_version))
    return {std::nullopt, "the manifest's version \"" + planned.plan->version + "\" is not newer than " +
                              config_.current_version};
  return planned;
}

std::optional<DownloadFailure> UpdateDownload::download(const DownloadPlan& plan,
                                                        const DownloadObserver& observer,
                                                        std::stop_token stop) const {
  const auto transfer_failure = [](std::string text) {
    return DownloadFailure{FailureStage::Transfer, std::move(text)};
  };
  // Whatever else went wrong on the way, a download the user stopped is
  // reported as cancelled. The partial file removes itself on the way out.

  std::optional<PartialFile> file;
  std::string own_error;  // why the chunk handler stopped the transfer
  bool body_began = false;
  ProgressTracker progress;

  // The folder only the user may open; made once the answer is there, like
  // the file, so a request that fails leaves no trace.
  const auto create_file = [&]() -> bool {
    if (!make_owner_only_folder(plan.folder, own_error)) return false;
    file = PartialFile::create(plan.target_path, plan.file_name, own_error);
    return file.has_value();
  };
  const auto on_chunk = [&](std::span<const char> chunk,
                            std::optional<std::uint64_t> content_length) -> bool {
    if (!body_began) {
      body_began = true;
      if (observer.body_begins) observer.body_begins();
    }
    if (!file && !create_file()) return false;
    if (auto view = progress.add(chunk.size(), content_length); view && observer.progress)
      observer.progress(*view);
    return file->write(chunk, own_error);
  };

  net::HttpLimits limits = config_.download_limits;
  limits.cancel = stop;
  const net::HttpResult result = client_.download(plan.url, on_chunk, limits);
  if (result.error == net::HttpError::Cancelled || stop.stop_requested()) return cancelled_download();
  if (result.network_failure()) {
    if (!own_error.empty()) return transfer_failure(own_error);
    if (!body_began && !result.answered)
      return DownloadFailure{FailureStage::Request,
                             "the installer could not be fetched: " + result.error_text};
    // Answered, then silent or closed, before or after the first byte.
    return transfer_failure("the download broke off: " + result.error_text);
  }

  // An empty body still yields a (failing) installer file, like any other.
  if (!file && !create_file()) return transfer_failure(own_error);
  if (!file->close(own_error)) return transfer_failure(own_error);
  if (observer.before_check) observer.before_check();
  if (stop.stop_requested()) return cancelled_download();

  const Verdict verdict = check_->check({file->path(), plan.file_name, plan.url, stop, plan.version});
  // A stop request during the check may be what made it fail.
  if (stop.stop_requested()) return cancelled_download();
  if (!verdict.trusted)
    return transfer_failure("the installer failed its signature check: " + verdict.reason);
  if (!file->commit(own_error)) return transfer_failure(own_error);
  return std::nullopt;
}

SpawnResult UpdateDownload::launch(const DownloadPlan& plan) const {
  const Verdict verdict = check_->check({plan.target_path, plan.file_name, plan.url, {}, plan.version});
  if (!verdict.trusted) {
    std::error_code ignored;
    // UTF-8, as every path here (a plain std::string is not read so on Windows).
    std::filesystem::remove(std::filesystem::path(std::u8string(plan.target_path.begin(), plan.target_path.end())),
                            ignored);
    return {false, 0, "the installer failed its signature check before the launch: " + verdict.reason};
  }
  return launcher_(installer_launch_argv(config_.os, plan.target_path));
}

}  // namespace corvana::update
