// Reading a whole audio file through FFmpeg into 32-bit float samples, channel handling left to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace common {

// One decoded buffer after sample conversion: `frames` values per channel, channels in their order.
struct PlanarBuffer {
  std::size_t frames = 0;
  std::vector<std::span<const float>> channels;
};

// What a caller does with the decoded audio. `reserve` is called once before the first buffer with the
// number of frames the container announces (0 when it announces none), as a hint for reserving room;
// `append` is called for every decoded buffer in order.
struct DecodeSink {
  std::function<void(std::size_t expected_frames)> reserve;
  std::function<void(const PlanarBuffer& buffer)> append;
};

// Decodes the first audio track of the file at `path` and returns its sample rate. Samples are converted
// to float (unsigned 8-bit (x - 128) / 128, 16-bit x / 32767, 24-bit x / 8388607, 32-bit x / 2^31, floats
// as they are); the container's encoder delay and padding are removed. Malformed packets are skipped.
// Errors: "opening {path}", "unrecognized audio format", "no decodable audio track", "unknown sample
// rate", "unsupported codec", "reading audio packet", "decoding audio", "unsupported sample format
// {spec}", and "no audio decoded from {path}" when not a single frame came out.
base::Result<std::uint32_t> decode_audio(const std::string& path, const DecodeSink& sink);

}  // namespace common
