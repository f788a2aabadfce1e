/*
 * Returns the PEM text of the key: a named file replaces the embedded one, and a file that cannot
 * be opened gives an error, with no fall-back.
 */
#include "update/update_public_key.h"

#include <corvana/update_public_key.h>

#include <fstream>
#include <sstream>

namespace corvana::update {

std::string_view embedded_update_public_key() { return build::kUpdatePublicKeyPem; }

PublicKeyText load_update_public_key(const std::optional<std::string>& file) {
  if (!file) return {std::string(embedded_update_public_key()), {}};
  // Binary mode keeps line endings as they are.
  std::ifstream in(*file, std::ios::binary);
  if (!in) return {std::nullopt, "cannot read the update public key " + *file};
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return {std::nullopt, "cannot read the update public key " + *file};
  return {text.str(), {}};
}

}  // namespace corvana::update
