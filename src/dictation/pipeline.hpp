#pragma once
// The second half of a dictation: stop the capture, transcribe, optionally clean up, store the
// history entry, drive the overlay through its stages and paste the text.
#include <functional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "common/result.hpp"
#include "paste/paste.hpp"
#include "settings/settings.hpp"

namespace voxtrell {

// The operations the pipeline conducts; the real ones by default, others in tests.
struct DictationSteps {
  std::function<Result<std::vector<float>>(App&)> stop_capture;
  std::function<Result<std::string>(App&, std::vector<float>, const AppSettings&)> transcribe;
  std::function<Result<std::string>(const std::string& text, const AppSettings&)> clean_up;
  // with auto_paste off the text only goes onto the clipboard
  std::function<Result<PasteOutcome>(const std::string& text, bool auto_paste)> paste;
};

DictationSteps real_dictation_steps();

// The body of stop_recording: the final text, or the failing step's error text. A capture turn,
// when given, is held until the capture has stopped. A run that fails before it has a text hides
// the overlay at once, unless a newer recording has begun by then. A history entry that cannot be
// saved is told to the main page ("history-save-failed") and, while the main window is not
// visible, as a desktop notification; so is a clean-up that failed (but not an answer the
// clean-up turned down): "cleanup-failed". A text that went only onto the clipboard is told to
// the main page before the reply ("paste-clipboard-only").
Result<std::string> run_dictation(App& app, const DictationSteps& steps, CaptureOrder::Turn* turn = nullptr);

// Hides the overlay 1.5 s later, unless a newer recording has begun by then.
void hide_overlay_later(App& app);

}  // namespace voxtrell
