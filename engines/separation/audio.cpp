/*
 * Moves stereo audio between files and the separation engine's 44100 Hz float form. load lets
 * common::decode_audio push planar buffers into a DecodeSink that reserves and then appends both
 * channels, and resamples each channel when the decoded rate differs. write_wav checks the channel
 * lengths and the size limit, writes a 44-byte header with zero sizes, streams interleaved 16-bit
 * frames through to_pcm16 in fixed blocks, and only then patches the two size fields and finishes
 * the file.
 */
#include "engines/separation/audio.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/file.h"
#include "engines/common/decode.h"
#include "engines/common/memory.h"
#include "engines/common/resampler.h"

namespace separation {
namespace {

// PCM header layout: the 12-byte RIFF header, the 24-byte fmt chunk and the 8-byte data chunk
// header; the RIFF size field counts everything after its first 8 bytes.
constexpr std::size_t WAV_HEADER_BYTES = 44;
// 8192 bytes hold 2048 interleaved 16-bit stereo frames per write.
constexpr std::size_t WRITE_BUFFER_BYTES = 8192;
// Two channels of two bytes each.
constexpr std::size_t BYTES_PER_FRAME = 4;

void put_u16(unsigned char* at, std::uint16_t v) {
  at[0] = static_cast<unsigned char>(v);
  at[1] = static_cast<unsigned char>(v >> 8);
}

void put_u32(unsigned char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Clamped to -1..1, scaled by 32767 and rounded half away from zero; NaN gives 0. The rounding is done
// by hand (truncate, then step by the remainder) so that the loop over a block vectorises: for
// |v| <= 32767 the remainder v - trunc(v) is exact, so this equals std::round.
std::int16_t to_pcm16(float x) {
  const float clamped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  // Only NaN fails x == x, and the clamp above lets NaN through because both of its comparisons
  // are false, so NaN is replaced here.
  const float v = x == x ? clamped * 32767.0f : 0.0f;
  const int t = static_cast<int>(v);
  const float rest = v - static_cast<float>(t);
  // The boolean comparisons add or subtract 1: v = 2.5 gives t = 2, rest 0.5 and result 3, while v
  // = -2.5 gives -3.
  return static_cast<std::int16_t>(t + (rest >= 0.5f) - (rest <= -0.5f));
}

// Views raw header or sample memory as the string_view that the file's writes take.
std::string_view as_bytes(const void* data, std::size_t n) { return {static_cast<const char*>(data), n}; }

}  // namespace

base::Result<StereoAudio> load(const std::string& path) {
  StereoAudio audio;
  // The first callback reserves the expected frame count in both channels; the second appends each
  // planar buffer, copying a mono channel into right as well.
  common::DecodeSink sink{[&](std::size_t expected) {
                            common::reserve_huge(audio.left, expected);
                            common::reserve_huge(audio.right, expected);
                          },
                          [&](const common::PlanarBuffer& buffer) {
                            const auto& left = buffer.channels[0];
                            const auto& right = buffer.channels.size() > 1 ? buffer.channels[1] : left;
                            audio.left.insert(audio.left.end(), left.begin(), left.end());
                            audio.right.insert(audio.right.end(), right.begin(), right.end());
                          }};
  auto rate = common::decode_audio(path, sink);
  if (!rate) return std::unexpected(std::move(rate).error());
  if (*rate == SAMPLE_RATE) return audio;

  // The channels are resampled one after the other, and a failure of either discards the whole
  // load.
  auto left = resample(audio.left, *rate);
  if (!left) return std::unexpected(std::move(left).error());
  audio.left = std::move(*left);
  auto right = resample(audio.right, *rate);
  if (!right) return std::unexpected(std::move(right).error());
  audio.right = std::move(*right);
  return audio;
}

base::Result<std::vector<float>> resample(std::span<const float> samples, std::uint32_t rate) {
  return common::resample(samples, rate, SAMPLE_RATE);
}

base::Status write_wav(const std::string& path, const StereoAudio& audio) {
  if (audio.left.size() != audio.right.size()) {
    return base::fail("left and right channels differ in length (" + std::to_string(audio.left.size()) +
                      " and " + std::to_string(audio.right.size()) + " frames)");
  }
  const std::size_t frames = audio.left.size();
  // The RIFF size, 36 + 4 × frames, must fit in 32 bits, which allows at most 1073741814 frames,
  // about 6.76 hours at 44100 Hz.
  constexpr std::size_t MAX_FRAMES =
      (std::numeric_limits<std::uint32_t>::max() - (WAV_HEADER_BYTES - 8)) / BYTES_PER_FRAME;
  if (frames > MAX_FRAMES) {
    return base::fail("audio of " + std::to_string(frames) + " frames is too long for a WAV file");
  }

  auto file = base::NewFile::create(path);
  if (!file) return base::fail("creating " + path, std::move(file).error());

  // The sizes stay 0 until every sample is written, so an interrupted file does not claim data it lacks.
  unsigned char header[WAV_HEADER_BYTES] = {};
  std::memcpy(header, "RIFF", 4);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  put_u32(header + 16, 16);
  // Format 1 is integer PCM, followed by 2 channels, the rate, bytes per second (176400), block
  // align and 16 bits per sample.
  put_u16(header + 20, 1);
  put_u16(header + 22, 2);
  put_u32(header + 24, SAMPLE_RATE);
  put_u32(header + 28, SAMPLE_RATE * BYTES_PER_FRAME);
  put_u16(header + 32, BYTES_PER_FRAME);
  put_u16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  if (auto done = file->write(as_bytes(header, sizeof header)); !done) return done;

  // Frames are converted a block at a time and written a block at a time.
  std::int16_t block[WRITE_BUFFER_BYTES / sizeof(std::int16_t)];
  // The int16 block goes to the file as raw memory, so the host byte order must already match the
  // file's.
  static_assert(std::endian::native == std::endian::little, "WAV samples are little-endian");
  for (std::size_t i = 0; i < frames;) {
    // For example, 5000 frames are written as blocks of 2048, 2048 and 904.
    const std::size_t n = std::min(frames - i, WRITE_BUFFER_BYTES / BYTES_PER_FRAME);
    const float* left = audio.left.data() + i;
    const float* right = audio.right.data() + i;
    for (std::size_t k = 0; k < n; ++k) {
      block[2 * k] = to_pcm16(left[k]);
      block[2 * k + 1] = to_pcm16(right[k]);
    }
    if (auto done = file->write(as_bytes(block, n * BYTES_PER_FRAME)); !done) return done;
    i += n;
  }

  const auto data_bytes = static_cast<std::uint32_t>(frames * BYTES_PER_FRAME);
  unsigned char size[4];
  // Patched only after all the data is written: the RIFF size at offset 4, then the data size at
  // offset 40.
  put_u32(size, static_cast<std::uint32_t>(WAV_HEADER_BYTES - 8) + data_bytes);
  if (auto done = file->write_at(4, as_bytes(size, 4)); !done) return done;
  put_u32(size, data_bytes);
  if (auto done = file->write_at(40, as_bytes(size, 4)); !done) return done;
  return file->finish();
}

}  // namespace separation
