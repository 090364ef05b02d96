#include "dictation/pipeline.hpp"

#include <optional>

#include "dictation/windows.hpp"
#include "core/names.hpp"
#include "audio/capture.hpp"
#include "paste/paste.hpp"
#include "common/json.hpp"
#include "common/sample_rate.hpp"
#include "common/log.hpp"
#include "ollama/cleanup.hpp"
#include "ollama/ollama_client.hpp"
#include "settings/history.hpp"
#include "transcribe/transcription.hpp"

namespace voxtrell {
namespace {

void overlay_state(App& app, const char* state) {
  app.emit_to(kOverlayWindow, kOverlayStateEvent, json::quote(state));
}

// A run that ends without text takes its overlay down at once; the overlay of a recording
// begun since then stays.
void hide_overlay_unless_newer(App& app, std::uint64_t recording) {
  if (app.state().recordings_started.load() == recording) hide_overlay(app);
}

}  // namespace

void hide_overlay_later(App& app) {
  const auto started = app.state().recordings_started.load();
  app.runtime().after(std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000), [&app, started] {
    // a recording that began after this dictation keeps its overlay, also once it is stopped
    if (app.state().recordings_started.load() != started) return;
    hide_overlay(app);
  });
}

DictationSteps real_dictation_steps() {
  DictationSteps steps;
  steps.stop_capture = [](App& app) { return stop_capture(app.state()); };
  steps.transcribe = [](App& app, std::vector<float> samples, const AppSettings& settings) {
    return transcribe_audio(app.runtime(), std::move(samples), settings);
  };
  steps.clean_up = [](const std::string& text, const AppSettings& s) {
    return ollama::clean_up_text(ollama::ollama_base_url(), text, s.ollama_model, s.language, s.tone_filter);
  };
  steps.paste = [](const std::string& text, bool auto_paste) {
    return paste_text(text, auto_paste ? PasteKeys::Send : PasteKeys::ClipboardOnly);
  };
  return steps;
}

Result<std::string> run_dictation(App& app, const DictationSteps& steps, CaptureOrder::Turn* turn) {
  auto core = log::get(log::kCore);
  core->info("Aufnahme gestoppt");
  // marked before the recording's own mark ends, so the model cannot be deleted in between
  ModelInUse model_in_use(app.state(), app.state().copy_settings().model);
  app.state().recording_active->store(false);
  overlay_state(app, "transcribing");

  // read inside the capture turn: the recording this run stops, whatever starts after it
  const auto recording = app.state().recordings_started.load();
  auto samples = steps.stop_capture(app);
  if (!samples) {
    hide_overlay_unless_newer(app, recording);
    if (turn) turn->release();
    return std::move(samples).take_error();
  }
  if (turn) turn->release();
  const float duration_secs = static_cast<float>(samples->size()) / static_cast<float>(kSampleRate);
  const AppSettings settings = app.state().copy_settings();
  model_in_use.switch_to(settings.model);

  auto raw = steps.transcribe(app, std::move(*samples), settings);
  model_in_use.release();
  if (!raw) {
    // a new turn, so that no start can come between the look at the count and the hide
    std::optional<CaptureOrder::Turn> again;
    if (turn) again.emplace(app.state().capture_order, app.state().capture_order.take());
    hide_overlay_unless_newer(app, recording);
    return std::move(raw).take_error();
  }
  const std::string raw_text = std::move(*raw);
  std::string final_text = raw_text;

  if (settings.ollama_enabled && !raw_text.empty()) {
    overlay_state(app, "cleaning");
    auto cleaned = steps.clean_up(raw_text, settings);
    if (cleaned) {
      if (core->should_log(spdlog::level::info))
        core->info("Textbereinigung: '{}' -> '{}'", text_excerpt(raw_text, 30), text_excerpt(*cleaned, 30));
      final_text = std::move(*cleaned);
    } else {
      core->warn("Textbereinigung fehlgeschlagen, verwende Rohtext: {}", cleaned.error());
      // a server that is down or a model that is missing fails every dictation alike
      if (!ollama::is_refused_answer(cleaned.error())) {
        app.emit_to(kMainWindow, kCleanupFailedEvent, json::quote(cleaned.error()));
        notify_unless_main_visible(app, "Textbereinigung fehlgeschlagen, Rohtext verwendet: " + cleaned.error());
      }
    }
  }

  const std::optional<std::string> cleaned_text =
      final_text == raw_text ? std::nullopt : std::optional<std::string>(final_text);
  if (auto st = add_history_entry(raw_text, cleaned_text, settings.model, duration_secs); !st) {
    core->warn("Verlauf konnte nicht gespeichert werden: {}", st.error());
    // the dictation goes on, but the user must learn that its entry is gone
    app.emit_to(kMainWindow, kHistorySaveFailedEvent, json::quote(st.error()));
    notify_unless_main_visible(app, "Verlauf konnte nicht gespeichert werden: " + st.error());
  }

  overlay_state(app, "done");
  hide_overlay_later(app);

  auto pasted = steps.paste(final_text, settings.auto_paste);
  if (!pasted) return std::move(pasted).take_error();
  if (*pasted == PasteOutcome::ClipboardOnly) app.emit_to(kMainWindow, kPasteClipboardOnlyEvent, "null");
  return final_text;
}

}  // namespace voxtrell
