#pragma once
// The recogniser's parameters, kept apart so that they can be checked without a model.
#include <whisper.h>

#include "transcribe/transcription.hpp"

namespace voxtrell {

whisper_context_params whisper_context_params_for_cpu();
// Points into job (language and prompt); job must outlive the parameters.
whisper_full_params whisper_params_for(const WhisperJob& job, int n_threads);

}  // namespace voxtrell
