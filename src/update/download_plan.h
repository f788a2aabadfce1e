#pragma once
// What the update download fetches and where the installer lands, read from
// the update manifest.
//
// Every build requires "url" and "win_name" in the manifest before it starts
// a download; the address and the file name then come from the platform's own
// fields: WIN "win_url"/"win_name", MAC "mac_url"/"mac_name", LINUX
// "linux_url"/"linux_name". Other fields are ignored. The address this
// platform will fetch must be https (a plain-http entry for another platform
// does not matter); nothing is requested from any other.
//
// The installer lands in a folder of its own inside the cache folder,
// kUpdateFolderName, which only the user may open (0700): nobody else can
// swap the file between its check and its launch.
//
// Thread contract: free functions without shared state; fetch_download_plan
// blocks its caller until the answer arrives or the time limit runs out.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/os.h"

namespace corvana::net {
class HttpsClient;
}

namespace corvana::update {

inline constexpr const char* kUpdateFolderName = "updates";

struct DownloadPlan {
  std::string url;          // installer address
  std::string file_name;    // bare file name of the installer
  std::string folder;       // where it lands: the cache folder's update folder
  std::string target_path;  // folder joined with file_name
  std::string version;      // the manifest's "version" (empty when it has none)
};

// A plan, or why none could be made (the text that follows "Error: " in the
// console line).
struct PlanOutcome {
  std::optional<DownloadPlan> plan;
  std::string error;
};

// Pure: the plan for `os` from a decoded manifest. `cache_dir` unset means
// the platform's cache folder is unknown. With `offered_version` set (the
// version the update offer showed), the manifest must name that same version:
// a second answer cannot slip in another installer than the one offered.
PlanOutcome plan_from_manifest(const nlohmann::json& manifest, Os os,
                               const std::optional<std::string>& cache_dir,
                               const std::optional<std::string>& offered_version = std::nullopt);

// Pure: decodes `body` as JSON, then plan_from_manifest. The answer's status
// is not looked at: whatever decodes is the manifest.
PlanOutcome plan_from_manifest_text(const std::string& body, Os os,
                                    const std::optional<std::string>& cache_dir,
                                    const std::optional<std::string>& offered_version = std::nullopt);

// GET of `manifest_url` within `limit`, then plan_from_manifest_text. A stop
// request on `cancel` ends the request early, as a failure.
PlanOutcome fetch_download_plan(const net::HttpsClient& client, const std::string& manifest_url,
                                Os os, const std::optional<std::string>& cache_dir,
                                std::chrono::milliseconds limit, std::stop_token cancel = {},
                                const std::optional<std::string>& offered_version = std::nullopt);

// Whether `url` is an https address (the scheme in any case).
bool is_https_url(std::string_view url);

}  // namespace corvana::update
