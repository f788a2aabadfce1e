#pragma once
// The installer's file name as the manifest gives it, reduced to a bare file
// name so that a manifest can never place the download outside the target
// folder.
//
// Thread contract: pure function.

#include <optional>
#include <string>
#include <string_view>

namespace corvana::update {

// The final path component of `name`, taking both '/' and '\\' as
// separators on every platform (the manifest is shared by all builds).
// Unset when that component is empty, "." or "..", holds a NUL, or starts
// with a drive prefix such as "C:".
std::optional<std::string> bare_file_name(std::string_view name);

}  // namespace corvana::update
