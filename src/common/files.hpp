#pragma once
// Whole-file reading and crash-safe replacement of stored files.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.hpp"

namespace voxtrell::files {

// The refusal of anything but a regular file (a FIFO, socket, device or folder) in the place of
// a stored file or a model, as the reason of the error.
inline constexpr std::string_view kNotRegularFile = "keine gewöhnliche Datei";

// Opens a file for reading without ever blocking on what stands at the path: a FIFO would hold
// a plain open until a writer comes, so the open does not wait, anything but a regular file is
// refused with kNotRegularFile and only then are reads made blocking again. Symbolic links are
// followed. The caller closes the descriptor.
Result<int> open_regular(const std::filesystem::path& path);

// The whole file (opened by open_regular); an error text when it cannot be read.
Result<std::string> read_all(const std::filesystem::path& path);
// The whole file as UTF-8 text; invalid UTF-8 is an error.
Result<std::string> read_text(const std::filesystem::path& path);

// A stored file's text, for a caller that falls back to `fallback` (what it uses instead, for
// the log) on any failure. Anything but a regular file in its place is logged as a warning under
// `log_target`, once until a read of that path works again: the user put it there, and its
// content is never read.
Result<std::string> read_stored_text(const std::filesystem::path& path, std::string_view log_target,
                                     std::string_view fallback);

// Where a save of `path` lands: a symbolic link in its place (dotfiles kept elsewhere) is
// followed to the file it names, also when that file does not exist yet.
Result<std::filesystem::path> link_target(const std::filesystem::path& path);

// Replaces the file's whole content: writes a temporary sibling of its own ("<name>.tmp-<pid>-<n>"),
// flushes it, renames it over the target and flushes the folder, so a crash or power cut leaves
// either the old or the new file, never half of one. Once renamed the save has succeeded: a
// folder flush that fails is logged as a warning. Saves of one file in this process take
// turns; temporary siblings left behind by killed saves are removed first. A symbolic link at
// `path` is written through (link_target): the temporary file goes beside the file it names and
// the rename lands there, so the link stays. A FIFO, socket or device there is refused.
// `folder_error` is what creating the file's folder gave (see creation_error).
Status write_atomic(const std::filesystem::path& path, std::string_view content,
                    std::error_code folder_error = {});

// Before a stored file is replaced: when it exists but `readable` says its content cannot be
// read, it is kept beside itself (beside a link's target) as "<name>.bak", or "<name>.bak.2",
// "<name>.bak.3", ... when that is taken, so that nothing is lost silently: an existing backup is
// never replaced. An error when the damaged file cannot be moved aside; the save must not go on.
Status keep_unreadable(const std::filesystem::path& path,
                     const std::function<bool(std::string_view text)>& readable);

// "path exists": its metadata can be read (any failure counts as absent)
bool exists(const std::filesystem::path& path);

// The text of an errno value as the system states it, e.g. "Permission denied (os error 13)".
std::string os_error(int err);

// Why a file could not be created (its open failed with `err`) in a folder whose creation gave
// `folder_error`: a folder that could not be made is the real reason when the open found none
// (ENOENT), e.g. "Read-only file system (os error 30)"; otherwise the open's own error.
std::string creation_error(int err, const std::error_code& folder_error);

}  // namespace voxtrell::files
