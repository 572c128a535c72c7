/*
 * Turns audio files into one channel of floats for transcription. decode_mono averages the
 * channels of each decoded buffer into a growing sample vector, and decode_to_mono resamples that
 * vector to SAMPLE_RATE only when the track's rate differs.
 */
#include "engines/transcription/audio.h"

#include "engines/common/decode.h"
#include "engines/common/memory.h"
#include "engines/common/resampler.h"

namespace transcription {

base::Result<MonoAudio> decode_mono(const std::string& path) {
  MonoAudio audio;
  common::DecodeSink sink{[&](std::size_t expected) { common::reserve_huge(audio.samples, expected); },
                          [&](const common::PlanarBuffer& buffer) {
                            const std::size_t start = audio.samples.size();
                            // The new tail is zero-filled so that each channel can be accumulated
                            // with +=. For example, a stereo frame of 0.2 and 0.6 sums to 0.8 and
                            // becomes 0.4.
                            audio.samples.resize(start + buffer.frames, 0.0f);
                            float* out = audio.samples.data() + start;
                            for (const auto& channel : buffer.channels)
                              for (std::size_t i = 0; i < buffer.frames; ++i) out[i] += channel[i];
                            const float count = static_cast<float>(buffer.channels.size());
                            for (std::size_t i = 0; i < buffer.frames; ++i) out[i] /= count;
                          }};
  auto rate = common::decode_audio(path, sink);
  if (!rate) return std::unexpected(std::move(rate).error());
  audio.rate = *rate;
  return audio;
}

base::Result<std::vector<float>> decode_to_mono(const std::string& path) {
  auto audio = decode_mono(path);
  if (!audio) return std::unexpected(std::move(audio).error());
  // At the target rate the samples are moved out untouched, with no resampling pass.
  if (audio->rate == SAMPLE_RATE) return std::move(audio->samples);
  return resample(audio->samples, audio->rate);
}

base::Result<std::vector<float>> resample(std::span<const float> samples, std::uint32_t rate) {
  return common::resample(samples, rate, SAMPLE_RATE);
}

}  // namespace transcription
