#pragma once
// Masks the secrets the linker knows in any text that leaves the process as
// a diagnostic: the console and the support log pass every line through
// scrub_secrets() before it is written anywhere.
//
// The linker registers each secret value as it learns it (the login
// password, the login token, every capture token a server event carried).
// A registered value is masked wherever it appears, also in the forms it
// takes inside a JSON string or a form-encoded body. The user-information
// part of a URL ("https://user:password@host") is masked whether or not it
// was registered.
//
// Thread contract: both calls are safe from any thread; registering takes a
// short exclusive lock, scrubbing a shared one.

#include <string>
#include <string_view>

namespace corvana {

// What a masked secret reads as.
inline constexpr std::string_view kSecretMask = "***";

// Remembers `value` as a secret for the rest of the run. Empty values are
// ignored: they would match everywhere.
void remember_secret(std::string_view value);

// `text` with every remembered secret and every URL's user information
// replaced by kSecretMask.
std::string scrub_secrets(std::string_view text);

// Forgets every remembered secret: for test programs that run many cases,
// each with its own made-up secrets, in one process.
void forget_secrets_for_tests();

}  // namespace corvana
