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
  int send_ctrl_v() override {
    std::lock_guard lock(m_);
    calls_.push_back("ctrl+v");
    return accepted;
  }
  bool focus_is_own_window() override {
    std::lock_guard lock(m_);
    calls_.push_back("focus?");
    return own_focus;
  }
  // "clipboard <text>", "focus?" and "ctrl+v", in order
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
  int accepted = kPasteKeyEvents;
  bool own_focus = false;

 private:
  std::mutex m_;
  std::vector<std::string> calls_;
  std::vector<std::string> pasted_;
};

}  // namespace voxtrell::test
