#include "paste/paste.hpp"

#include <chrono>
#include <thread>

#include "common/log.hpp"

namespace voxtrell {
namespace {

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

Result<PasteOutcome> paste_text(std::string_view text, PastePlatform& platform, PasteKeys keys) {
  if (text.empty()) return make_error("Kein Text zum Einfügen");
  if (auto st = platform.set_clipboard_text(text); !st) return make_error("Fehler beim Kopieren: " + st.error());
  auto log = log::get(log::kClipboard);
  log->info("Text in Zwischenablage kopiert ({} Zeichen)", count_code_points(text));
  if (keys == PasteKeys::ClipboardOnly) {
    log->info("Automatisches Einfügen ist aus; der Text bleibt in der Zwischenablage");
    return PasteOutcome::ClipboardOnly;
  }

  // lets the clipboard owner settle before the target asks for the content
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // a dictation started from our own window: the keys would go into our own page
  if (platform.focus_is_own_window()) {
    log->info("Der Fokus liegt in einem Fenster von Voxtrell; der Text bleibt in der Zwischenablage");
    return PasteOutcome::ClipboardOnly;
  }

  const int accepted = platform.send_ctrl_v();
  if (accepted == kPasteKeyEvents) {
    log->debug("Einfügen via SendInput erfolgreich");
    log->info("Text erfolgreich eingefügt");
  } else {
    log->debug("SendInput unvollständig: {} von {}", accepted, kPasteKeyEvents);
    log->warn("Automatisches Einfügen fehlgeschlagen. Text ist in der Zwischenablage.");
  }
  return PasteOutcome::KeysSent;
}

Result<PasteOutcome> paste_text(std::string_view text, PasteKeys keys) {
  return paste_text(text, desktop_paste_platform(), keys);
}

}  // namespace voxtrell
