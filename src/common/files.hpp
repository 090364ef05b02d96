#pragma once
// Whole-file reading and crash-safe replacement of stored files.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace voxtrell::files {

// The whole file; an error text when it cannot be read.
Result<std::string> read_all(const std::filesystem::path& path);
// The whole file as UTF-8 text; invalid UTF-8 is an error.
Result<std::string> read_text(const std::filesystem::path& path);

// Replaces the file's whole content: writes a temporary sibling of its own ("<name>.tmp-<pid>-<n>"),
// flushes it, renames it over the target and flushes the folder, so a crash or power cut leaves
// either the old or the new file, never half of one. Once renamed the save has succeeded: a
// folder flush that fails is logged as a warning. Saves of one file in this process take
// turns; temporary siblings left behind by killed saves are removed first.
Status write_atomic(const std::filesystem::path& path, std::string_view content);

// Before a stored file is replaced: when it exists but `readable` says its content cannot be
// read, it is kept beside itself as "<name>.bak" so that nothing is lost silently.
void keep_unreadable(const std::filesystem::path& path,
                     const std::function<bool(std::string_view text)>& readable);

// "path exists": its metadata can be read (any failure counts as absent)
bool exists(const std::filesystem::path& path);

// The text of an errno value as the system states it, e.g. "Permission denied (os error 13)".
std::string os_error(int err);

}  // namespace voxtrell::files
