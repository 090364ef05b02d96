#pragma once
// The audio layer on libpulse (PulseAudio or PipeWire's Pulse server). Input devices are the
// server's sources without the monitors of its sinks; a device's name is the source's
// description.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/audio_host.hpp"

namespace voxtrell {

// Connects to `server` (a libpulse server string), or to the server that the environment and
// the client configuration name when it is empty. Never starts a server. A host whose
// connection failed reports no default device and fails its listing with the server's message.
std::unique_ptr<AudioHost> make_pulse_audio_host(const std::string& server = {});

// Frames per block that a capture stream at this rate delivers. The server hands over chunks
// of any length, down to single frames; the stream passes them on in blocks of this fixed
// length instead: at least 10 ms, and where it stays within 50 ms a whole multiple of the
// frames that make whole 16 kHz samples, so resampling a block on its own loses nothing.
std::size_t capture_block_frames(std::uint32_t sample_rate);

}  // namespace voxtrell
