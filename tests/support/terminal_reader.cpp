#include "terminal_reader.hpp"

#include <chrono>
#include <cstdio>

#include "test_support.hpp"

namespace voxtrell::test {

using namespace std::chrono_literals;

TerminalReader::TerminalReader(const TerminalKind& kind, const std::filesystem::path& dir)
    : kind_(kind), dir_(dir), ready_(dir / (std::string(kind.program) + ".ready")),
      got_(dir / (std::string(kind.program) + ".got")) {}

std::string TerminalReader::start() {
  const auto script = dir_ / (std::string(kind_.program) + ".sh");
  // raw: the terminal's bytes reach cat unchanged, and cat writes each read at once
  write_file(script, "stty raw -echo && : > '" + ready_.string() + "' && exec cat > '" + got_.string() + "'\n");
  const std::string title = std::string("voxtrell-reader-") + kind_.program;
  std::vector<std::string> argv{kind_.program};
  argv.insert(argv.end(), kind_.title_option.begin(), kind_.title_option.end());
  argv.insert(argv.end(), {title, "-e", "sh", script.string()});
  // UTF-8 as on a desktop; a home of its own: no user's resources or configuration (key
  // bindings, translations)
  const auto env = environment_with(
      {{"LC_ALL", "C.UTF-8"}, {"HOME", dir_.string()}, {"XDG_CONFIG_HOME", kUnset}, {"XENVIRONMENT", kUnset}});
  child_ = ChildProcess(argv, env);
  if (!child_.started()) return std::string(kind_.program) + " cannot be started (see scripts/packages.txt)";
  // a terminal starts its shell once its window is up: slow on a busy machine
  if (!wait_until([&] { return std::filesystem::exists(ready_) || !child_.alive(); }, 30s))
    return std::string("the reader in ") + kind_.program + " never started";
  if (!child_.alive()) return std::string(kind_.program) + " ended";
  std::string found;
  if (!wait_until([&] {
        found = trim(run_out({"xdotool", "search", "--name", "^" + title + "$"}));
        return !found.empty() && found.find('\n') == std::string::npos;
      }, 20s))
    return "no one window titled " + title + ": '" + found + "'";
  window_ = found;
  return "";
}

std::string TerminalReader::bytes() const { return read_file(got_); }

std::string visible_bytes(const std::string& bytes) {
  std::string out;
  char hex[8];
  for (unsigned char b : bytes) {
    if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}

}  // namespace voxtrell::test
