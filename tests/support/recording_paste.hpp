#pragma once
// A paste platform that records what the paste asks of the desktop and can be made to fail.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "paste/paste.hpp"

namespace voxtrell::test {

class RecordingPaste : public PastePlatform {
 public:
  Status set_clipboard_text(std::string_view text) override {
    std::lock_guard lock(m_);
    calls_.push_back("clipboard " + std::string(text));
    pasted_.emplace_back(text);
    if (clipboard_error) return make_error(*clipboard_error);
    return ok_status();
  }
  Status set_primary_text(std::string_view text) override {
    std::lock_guard lock(m_);
    calls_.push_back("primary " + std::string(text));
    if (primary_error) return make_error(*primary_error);
    return ok_status();
  }
  int send_keys(PasteChord chord) override {
    std::lock_guard lock(m_);
    calls_.push_back(chord == PasteChord::ShiftInsert ? "shift+insert" : "ctrl+v");
    return accepted;
  }
  FocusedWindow focused_window() override {
    std::lock_guard lock(m_);
    calls_.push_back("focus?");
    return {own_focus, focus_instance, focus_class};
  }
  // "clipboard <text>", "focus?", "primary <text>", "ctrl+v" and "shift+insert", in order
  std::vector<std::string> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }
  // the texts put on the clipboard
  std::vector<std::string> texts() {
    std::lock_guard lock(m_);
    return pasted_;
  }

  std::optional<std::string> clipboard_error;
  std::optional<std::string> primary_error;
  int accepted = kPasteKeyEvents;
  bool own_focus = false;
  // WM_CLASS of the focused window
  std::string focus_instance = "paste_target";
  std::string focus_class = "Paste_target";

 private:
  std::mutex m_;
  std::vector<std::string> calls_;
  std::vector<std::string> pasted_;
};

}  // namespace voxtrell::test
