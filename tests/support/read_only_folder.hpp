#pragma once
// A read-only file system for one piece of work, with no trace on the machine: a child process
// enters a mount namespace of its own (inside a user namespace of its own when it is not root),
// mounts an empty tmpfs read-only on a folder, runs the work and hands its text back. Nobody
// else sees the mount, and it goes away with the child.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace voxtrell::test {

struct ReadOnlyRun {
  // false: no read-only file system can be set up here, and `text` says why
  bool set_up = false;
  // what the work gave, or how the child ended without giving it
  std::string text;
};

// `folder` must exist. The work runs in the forked child (no test assertions there: it reports
// through its text); the child is killed by its PID when it has not answered within `limit`.
ReadOnlyRun run_on_read_only_folder(const std::filesystem::path& folder, const std::function<std::string()>& work,
                                    std::chrono::milliseconds limit);

}  // namespace voxtrell::test
