#pragma once
// A check of a whisper model file (ggml's legacy layout) before whisper.cpp reads it. The
// library trusts every size in the file: a damaged or foreign file makes it abort, divide by
// zero, allocate gigabytes or decode from uninitialised weights. The check reads the file as a
// stream, allocates nothing from a size it has not bounded, and accepts exactly the files the
// loader can take: the header within the values it handles, every tensor the header implies
// present once with its name, shape and type, and nothing before or after.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace voxtrell {

// The longest vocabulary entry accepted; whisper's tokens are far shorter.
inline constexpr std::uint32_t kMaxModelTokenBytes = 1024;

struct ModelFileFault {
  // the file cannot be opened or read, as opposed to a file whose content is wrong
  bool unreadable = false;
  std::string reason;  // German, starting in lower case
};

// Nothing when whisper.cpp can load the file; else why not.
std::optional<ModelFileFault> find_model_file_fault(const std::filesystem::path& path);

// The check as the transcription reports it: "Fehler beim Laden des Modells: Modelldatei
// '<path>' ist beschädigt: <reason>" (or "... kann nicht gelesen werden: <reason>").
Status check_model_for_transcription(const std::filesystem::path& path);

// A finished download: complete (when the server announced its length) and a loadable model.
// On failure the file at `tmp` is removed and the text names the address.
Status accept_downloaded_model(const std::filesystem::path& tmp, std::uint64_t received, std::uint64_t total,
                               const std::string& url);

}  // namespace voxtrell
