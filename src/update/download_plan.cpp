/*
 * Turns an update manifest into a download plan or one error text. fetch_download_plan requests
 * the body, plan_from_manifest_text decodes it with the bounded parser, and plan_from_manifest
 * checks the fields and builds the paths. The first check that fails ends the work with its
 * message. The plan is filled in only after the checks have passed, so an outcome never carries
 * both a plan and an error.
 */
#include "update/download_plan.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <utility>

#include "json/bounded_parse.h"
#include "net/https_client.h"
#include "platform/settings.h"
#include "update/installer_name.h"

namespace corvana::update {
namespace {

struct PlatformFields {
  const char* url;
  const char* name;
};

PlatformFields fields_of(Os os) {
  switch (os) {
    case Os::Win: return {"win_url", "win_name"};
    case Os::Mac: return {"mac_url", "mac_name"};
    case Os::Linux: return {"linux_url", "linux_name"};
  }
  // Reached only when `os` matches none of the cases above. Both pointers must still name a field,
  // because text_field builds its messages from them.
  return {"mac_url", "mac_name"};
}

// `text` in JSON quotes and escapes, so that a NUL or a control character
// cannot cut or garble the console line.
std::string json_quoted(const std::string& text) {
  // With its default handler dump() throws on invalid UTF-8. Replacing the bad bytes lets an error
  // message be built from the very text it complains about.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

PlanOutcome failed(std::string text) { return {std::nullopt, std::move(text)}; }

// The text of `field`, or why there is none.
std::optional<std::string> text_field(const nlohmann::json& manifest, const char* field,
                                      std::string& error) {
  // `error` is written only on the paths that return nothing, so the caller can hand it straight
  // to failed().
  const auto it = manifest.find(field);
  if (it == manifest.end()) {
    error = std::string("the manifest has no \"") + field + "\"";
    return std::nullopt;
  }
  if (!it->is_string()) {
    error = std::string("the manifest's \"") + field + "\" is a " + it->type_name() + ", not text";
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

bool is_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  // Only `url` is lowered, as `scheme` is already lower case. The cast matters because tolower is
  // undefined for a negative char, which a non-ASCII byte can be.
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

PlanOutcome plan_from_manifest(const nlohmann::json& manifest, Os os,
                               const std::optional<std::string>& cache_dir,
                               const std::optional<std::string>& offered_version) {
  if (!manifest.is_object())
    return failed(std::string("the manifest is not a JSON object but ") + manifest.type_name());
  // Required on every platform, even where another field is used: manifests
  // that lack them are not meant for this program.
  for (const char* required : {"url", "win_name"})
    if (!manifest.contains(required))
      return failed(std::string("the manifest has no \"") + required + "\"");

  // The fields required above need only exist, whatever their type; the two chosen here must also
  // be text.
  const PlatformFields fields = fields_of(os);
  std::string error;
  auto url = text_field(manifest, fields.url, error);
  if (!url) return failed(error);
  auto name = text_field(manifest, fields.name, error);
  if (!name) return failed(error);

  // A missing or non-text version stays empty. It then fails the comparison with any non-empty
  // offered version, while without an offer the plan goes ahead with an empty version.
  std::string version;
  if (const auto v = manifest.find("version"); v != manifest.end() && v->is_string())
    version = v->get<std::string>();
  if (offered_version && version != *offered_version)
    return failed("the manifest now names version " + json_quoted(version) + ", not the offered " +
                  json_quoted(*offered_version));

  // Checked before the paths are joined, so that only a bare name can become the last part of
  // target_path.
  auto bare = bare_file_name(*name);
  if (!bare)
    return failed(std::string("the manifest's \"") + fields.name +
                  "\" is not a bare file name: " + json_quoted(*name));
  if (!is_https_url(*url))
    return failed(std::string("the manifest's \"") + fields.url +
                  "\" is not an https address: " + json_quoted(*url));
  if (!cache_dir) {
    return failed(os == Os::Win ? "the environment variable LOCALAPPDATA is not set"
                                : "the cache folder is unknown");
  }
  DownloadPlan plan;
  plan.url = std::move(*url);
  plan.file_name = std::move(*bare);
  // The folder and file name must be set before target_path, which is joined from the plan's own
  // copies; `bare` has already been moved from.
  plan.folder = join_path(os, *cache_dir, kUpdateFolderName);
  plan.target_path = join_path(os, plan.folder, plan.file_name);
  plan.version = std::move(version);
  return {std::move(plan), {}};
}

PlanOutcome plan_from_manifest_text(const std::string& body, Os os,
                                    const std::optional<std::string>& cache_dir,
                                    const std::optional<std::string>& offered_version) {
  const auto manifest = json::parse_bounded(body);
  if (!manifest) return failed("the manifest is not valid JSON: " + manifest.error);
  return plan_from_manifest(*manifest.value, os, cache_dir, offered_version);
}

PlanOutcome fetch_download_plan(const net::HttpsClient& client, const std::string& manifest_url,
                                Os os, const std::optional<std::string>& cache_dir,
                                std::chrono::milliseconds limit, std::stop_token cancel,
                                const std::optional<std::string>& offered_version) {
  net::HttpLimits limits;
  limits.total = limit;
  limits.cancel = std::move(cancel);
  // An error status alone does not stop here. An HTML error page, for example, goes on to the
  // parser and ends as "not valid JSON".
  const net::HttpResult answer = client.get(manifest_url, limits);
  if (answer.network_failure())
    return failed("the manifest could not be fetched: " + answer.error_text);
  return plan_from_manifest_text(answer.body, os, cache_dir, offered_version);
}

}  // namespace corvana::update
