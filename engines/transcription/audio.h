// Audio files to the transcription network's input: one channel of 32-bit floats at 22050 Hz.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "engines/transcription/types.h"

namespace transcription {

// A file's first audio track mixed to one channel at the track's own rate.
struct MonoAudio {
  std::vector<float> samples;
  std::uint32_t rate = 0;
};

// Decodes the first audio track of `path` and mixes every buffer to one channel: per frame, the converted
// values of all channels summed in channel order and divided by the channel count. Errors as
// common::decode_audio.
base::Result<MonoAudio> decode_mono(const std::string& path);

// decode_mono, then `resample` unless the track is already at 22050 Hz (then returned exactly as decoded).
base::Result<std::vector<float>> decode_to_mono(const std::string& path);

// One channel at `rate` Hz to 22050 Hz, untrimmed (see common::resample); the input is not changed.
base::Result<std::vector<float>> resample(std::span<const float> samples, std::uint32_t rate);

}  // namespace transcription
