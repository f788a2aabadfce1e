// libFuzzer target: the backend's answers (login, linked devices) and the
// update manifest, read from any body.
//
// Checks, besides memory safety and the absence of a stack overflow: every
// outcome is complete (an accepted login has its grant and no status text, a
// refusal or failure has its status text); every listed device is one word
// of a known family; a download plan's file name is bare and lands in the
// cache folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "account/linked_devices.h"
#include "account/login_answer.h"
#include "json_walk.h"
#include "platform/os.h"
#include "update/download_plan.h"
#include "update/update_check.h"

namespace {

using corvana::fuzz::check;
using Kind = corvana::account::LoginOutcome::Kind;

void login(const corvana::net::HttpResult& answer) {
  const auto outcome = corvana::account::evaluate_login_answer(answer);
  check(outcome.grant.has_value() == (outcome.kind == Kind::Accepted));
  check(outcome.status_text.empty() == (outcome.kind == Kind::Accepted));
  if (outcome.grant) (void)outcome.grant->user_id_text();
}

void linked_devices(const corvana::net::HttpResult& answer) {
  const auto list = corvana::account::evaluate_linked_devices(answer);
  for (const auto& serno : list.devices) {
    check(serno.starts_with("QX") || serno.starts_with("ZV"));
    check(corvana::account::first_word(serno) == serno);
  }
}

void manifest(const std::string& body) {
  for (const auto os : {corvana::Os::Win, corvana::Os::Mac, corvana::Os::Linux}) {
    const auto outcome = corvana::update::plan_from_manifest_text(body, os, std::string("/cache"));
    check(outcome.plan.has_value() == outcome.error.empty());
    if (!outcome.plan) continue;
    const auto& plan = *outcome.plan;
    check(!plan.file_name.empty());
    check(plan.file_name.find_first_of("/\\") == std::string::npos);
    check(plan.target_path.starts_with(plan.folder));
  }
  (void)corvana::update::evaluate_manifest_answer(false, {}, 200, body, "1.1.0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const corvana::net::HttpResult answer{corvana::net::HttpError::None, {}, 200, body};
  login(answer);
  linked_devices(answer);
  manifest(body);
  return 0;
}
