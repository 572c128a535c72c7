// Values shared by the stages of the transcription engine.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace transcription {

// A dense row-major matrix of 32-bit floats; data.size() == rows * cols.
struct Matrix {
  std::vector<float> data;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;

  float at(std::uint64_t r, std::uint64_t c) const { return data[r * cols + c]; }
  float* row(std::uint64_t r) { return data.data() + r * cols; }
  const float* row(std::uint64_t r) const { return data.data() + r * cols; }
};

// The network's activations for a whole recording: one row per network frame (86 per second),
// columns are MIDI pitches 21..108 (contours: three bins per semitone).
struct ModelOutput {
  Matrix frames;    // 88 columns
  Matrix onsets;    // 88 columns
  Matrix contours;  // 264 columns
};

// One detected note. Times in seconds; pitch is MIDI 21..108; amplitude 0..1; pitch_bends, when
// present, holds one value per frame in thirds of a semitone.
struct NoteEvent {
  double start = 0;
  double end = 0;
  std::uint8_t pitch = 0;
  double amplitude = 0;
  std::optional<std::vector<std::int32_t>> pitch_bends;
};

}  // namespace transcription
