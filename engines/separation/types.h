// Values shared by the stages of the separation engine.
#pragma once

#include <string>
#include <vector>

namespace separation {

// Two equal-length channels of 32-bit float samples at 44100 Hz.
struct StereoAudio {
  std::vector<float> left;
  std::vector<float> right;
};

// One separated source: a name from the engine's stem-name table and its audio.
struct Stem {
  std::string name;
  StereoAudio audio;
};

}  // namespace separation
