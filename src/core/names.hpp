#pragma once
// The names the native side shares with the pages: window labels, event names, the tray id. The
// page bridge module mirrors this list; a name changed here must change there too.
#include <string_view>

namespace voxtrell {

// window labels
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kOverlayWindow = "overlay";

// the tray icon's id
inline constexpr std::string_view kTrayId = "main";

// events to the pages
inline constexpr std::string_view kToggleRecordingEvent = "toggle-recording";  // payload null
inline constexpr std::string_view kOverlayStateEvent = "overlay-state";        // payload the stage's name
inline constexpr std::string_view kAudioLevelEvent = "audio-level";            // payload the level
inline constexpr std::string_view kOllamaPullProgressEvent = "ollama-pull-progress";  // payload percent
inline constexpr std::string_view kHistorySaveFailedEvent = "history-save-failed";    // payload the reason
// to the main page, which stops the recording as a press would
inline constexpr std::string_view kMaxDurationReachedEvent = "max-duration-reached";  // payload null
inline constexpr std::string_view kMicrophoneLostEvent = "microphone-lost";            // payload the layer's message
inline constexpr std::string_view kCleanupFailedEvent = "cleanup-failed";             // payload the reason
inline constexpr std::string_view kHotkeyFailedEvent = "hotkey-failed";               // payload the reason
// the program runs under XWayland, where the hotkey and the paste reach X11 applications only
inline constexpr std::string_view kWaylandSessionEvent = "wayland-session";           // payload null
// the text of the running stop went only onto the clipboard; sent before its reply
inline constexpr std::string_view kPasteClipboardOnlyEvent = "paste-clipboard-only";  // payload null
// sent by the model download (its texts live there): "model-download-start",
// "model-download-progress"

}  // namespace voxtrell
