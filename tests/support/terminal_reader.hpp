#pragma once
// A real terminal emulator on the test desktop whose shell is a raw reader: every byte the
// terminal puts in (typed or pasted) lands unchanged in a file, so a test sees exactly what a
// program in that terminal would read.
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace voxtrell::test {

struct TerminalKind {
  const char* program;
  std::vector<std::string> title_option;  // followed by the window title
  const char* window_class;                // the class name of its WM_CLASS
};

// Three toolkits: Xt, plain Xlib, GTK with VTE (which gives the focus to a child window).
inline const TerminalKind kXterm{"xterm", {"-T"}, "XTerm"};
inline const TerminalKind kStterm{"stterm", {"-t"}, "st-256color"};
// no hand-over to an lxterminal that may already run
inline const TerminalKind kLxterminal{"lxterminal", {"--no-remote", "-t"}, "Lxterminal"};

class TerminalReader {
 public:
  // its files go into `dir`
  TerminalReader(const TerminalKind& kind, const std::filesystem::path& dir);

  // Starts the terminal and waits until its reader reads and its window is found; empty, or why
  // not.
  std::string start();
  // the X window id in decimal, as xdotool prints it
  const std::string& window() const { return window_; }
  // what the terminal put in so far
  std::string bytes() const;
  bool alive() { return child_.alive(); }
  void end() { child_.end(); }

 private:
  TerminalKind kind_;
  std::filesystem::path dir_;
  std::filesystem::path ready_;
  std::filesystem::path got_;
  std::string window_;
  ChildProcess child_;
};

// the bytes, with every control character and every byte outside ASCII as \xNN
std::string visible_bytes(const std::string& bytes);

}  // namespace voxtrell::test
