#include "update/update_download.h"

#include <utility>

#include "platform/settings.h"
#include "update/partial_file.h"

namespace corvana::update {

net::HttpLimits installer_download_limits() {
  net::HttpLimits limits;
  limits.connect = std::chrono::seconds(15);
  limits.stall = net::StallLimit{1, std::chrono::seconds(30)};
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
  return config;
}

UpdateDownload::UpdateDownload(const net::HttpsClient& client, UpdateDownloadConfig config,
                               std::unique_ptr<SignatureCheck> check, Launcher launcher)
    : client_(client),
      config_(std::move(config)),
      check_(std::move(check)),
      launcher_(std::move(launcher)) {}

UpdateDownload::UpdateDownload(const net::HttpsClient& client, const Settings& settings,
                               Launcher launcher)
    : UpdateDownload(client, UpdateDownloadConfig::from(settings),
                     make_signature_check(settings.os, client, settings.update_pubkey_file),
                     std::move(launcher)) {}

PlanOutcome UpdateDownload::prepare(std::stop_token stop) const {
  return fetch_download_plan(client_, config_.manifest_url, config_.os, config_.cache_dir,
                             config_.manifest_limit, std::move(stop));
}

std::optional<DownloadFailure> UpdateDownload::download(const DownloadPlan& plan,
                                                        const ProgressSink& on_progress,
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

  const auto on_chunk = [&](std::span<const char> chunk,
                            std::optional<std::uint64_t> content_length) -> bool {
    body_began = true;
    // The file is made once the answer is there, so a request that fails
    // leaves no trace in the folder.
    if (!file) {
      file = PartialFile::create(plan.target_path, plan.file_name, own_error);
      if (!file) return false;
    }
    if (auto view = progress.add(chunk.size(), content_length); view && on_progress)
      on_progress(*view);
    return file->write(chunk, own_error);
  };

  net::HttpLimits limits = config_.download_limits;
  limits.cancel = stop;
  const net::HttpResult result = client_.download(plan.url, on_chunk, limits);
  if (result.error == net::HttpError::Cancelled || stop.stop_requested()) return cancelled_download();
  if (result.network_failure()) {
    if (!own_error.empty()) return transfer_failure(own_error);
    if (!body_began)
      return DownloadFailure{FailureStage::Request,
                             "the installer could not be fetched: " + result.error_text};
    return transfer_failure("the download broke off: " + result.error_text);
  }

  // An empty body still yields a (failing) installer file, like any other.
  if (!file) {
    file = PartialFile::create(plan.target_path, plan.file_name, own_error);
    if (!file) return transfer_failure(own_error);
  }
  if (!file->close(own_error)) return transfer_failure(own_error);

  const Verdict verdict = check_->check({file->path(), plan.file_name, plan.url, stop});
  // A stop request during the check may be what made it fail.
  if (stop.stop_requested()) return cancelled_download();
  if (!verdict.trusted)
    return transfer_failure("the installer failed its signature check: " + verdict.reason);
  if (!file->commit(own_error)) return transfer_failure(own_error);
  return std::nullopt;
}

SpawnResult UpdateDownload::launch(const DownloadPlan& plan) const {
  return launcher_(installer_launch_argv(config_.os, plan.target_path));
}

}  // namespace corvana::update
