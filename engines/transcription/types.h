// Values shared by the stages of the transcription engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace transcription {

// The network's sample rate.
inline constexpr std::uint32_t SAMPLE_RATE = 22050;
// Network frames per second as every stage counts them: a round 86, not 22050 / 256.
inline constexpr std::uint64_t FRAMES_PER_SECOND = 86;
// Activation columns: one per MIDI pitch 21..108, and three contour bins per semitone.
inline constexpr std::size_t PITCH_COLS = 88;
inline constexpr std::size_t CONTOUR_COLS = 264;

// A dense row-major matrix of 32-bit floats; data.size() == rows * cols.
struct Matrix {
  std::vector<float> data;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;

  float at(std::uint64_t r, std::uint64_t c) const { return data[r * cols + c]; }
  float* row(std::uint64_t r) { return data.data() + r * cols; }
  const float* row(std::uint64_t r) const { return data.data() + r * cols; }
};

// The network's activations for a whole recording: one row per network frame.
struct ModelOutput {
  Matrix frames;    // PITCH_COLS columns
  Matrix onsets;    // PITCH_COLS columns
  Matrix contours;  // CONTOUR_COLS columns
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
