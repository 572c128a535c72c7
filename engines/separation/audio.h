// Stereo audio in and out of the separation engine: loading at 44100 Hz and 16-bit WAV writing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "engines/separation/types.h"

namespace separation {

// The separation network's sample rate, also the rate of every WAV file written.
inline constexpr std::uint32_t SAMPLE_RATE = 44100;

// Decodes the first audio track of `path` into two channels: a mono track duplicated, otherwise its first
// two channels (further channels are ignored, not mixed in). Unless the track is at 44100 Hz, left and then
// right are resampled with identical settings. Errors as common::decode_audio and common::resample.
base::Result<StereoAudio> load(const std::string& path);

// One channel at `rate` Hz to 44100 Hz, untrimmed (see common::resample); the input is not changed.
base::Result<std::vector<float>> resample(std::span<const float> samples, std::uint32_t rate);

// Writes `audio` as a 16-bit stereo 44100 Hz WAV file, creating or emptying `path`: each sample clamped
// to -1..1, times 32767, rounded half away from zero (NaN as 0). Errors: "creating {path}" when the file
// cannot be created; the system's own text when writing fails later (a file that could not be written
// completely is removed, as base::NewFile does); a refusal, before anything is created, of channels of
// unequal length or audio too long for WAV's 32-bit sizes.
base::Status write_wav(const std::string& path, const StereoAudio& audio);

}  // namespace separation
