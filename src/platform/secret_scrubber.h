#pragma once
// Masks the secrets the linker knows in any text that leaves the process as
// a diagnostic: the console and the support log pass every line through
// scrub_secrets() before it is written anywhere.
//
// The linker registers each secret value as it learns it (the password of a
// login that succeeded, the login token, every capture token a server event
// carried). A registered value is masked also in the forms it takes inside a
// JSON string or a form-encoded body. One of 16 characters or more is masked
// wherever it appears; a shorter one only where it is not part of a longer
// run of letters and digits (the bytes on either side are not A-Z, a-z,
// 0-9), so a password "on" masks "on" alone and leaves "Connecting" whole.
// The user-information part of a URL ("https://user:password@host") is
// masked whether or not it was registered.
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

// `text` with every remembered secret (by the rule above) and every URL's
// user information replaced by kSecretMask.
std::string scrub_secrets(std::string_view text);

// Forgets every remembered secret: for test programs that run many cases,
// each with its own made-up secrets, in one process.
void forget_secrets_for_tests();

}  // namespace corvana
