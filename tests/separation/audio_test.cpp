/*
 * Tests separation::load and separation::write_wav on files built by wav_bytes in a TempDir.
 * Loading is checked for mapping channels without mixing: mono is duplicated and channels past the
 * second are dropped. It is also checked against separation::resample for other rates, on a file
 * decoded through FFmpeg, and for its error texts. Writing is checked byte for byte against a
 * 44-byte header plus clamped, rounded 16-bit samples, and read back through FFmpeg. Its failures
 * are checked too: system texts, removing a file cut short, and refusing uneven channels before
 * any file exists.
 */
#include "engines/separation/audio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engines/common/resampler.h"
#include "tests/testing.h"

namespace {

using separation::StereoAudio;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::wav_bytes;
using testing_support::write_file;

// Copies the samples' memory as it lies, two bytes each, so the string is little-endian PCM only
// on a little-endian host.
std::string pcm16(const std::vector<std::int16_t>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * 2);  // little-endian host
}

// Divides by 32767, so 32767 maps to exactly 1.0f and 16384 to about 0.5f.
std::vector<float> scaled(const std::vector<std::int16_t>& values) {
  std::vector<float> out;
  for (auto v : values) out.push_back(static_cast<float>(v) / 32767.0f);
  return out;
}

TEST(StereoLoad, MapsChannelsWithoutMixing) {
  struct Case {
    const char* name;
    int channels;
    std::vector<std::int16_t> interleaved;
    std::vector<std::int16_t> left, right;
  };
  // The 5.1 case has two frames of six values; only 1, 2 and 7, 8, the first two of each frame,
  // may reach left and right.
  const Case cases[] = {
      {"mono is duplicated", 1, {100, -200, 300}, {100, -200, 300}, {100, -200, 300}},
      {"stereo", 2, {1, 2, 3, 4}, {1, 3}, {2, 4}},
      {"5.1 keeps its first two", 6, {1, 2, 30, 40, 50, 60, 7, 8, 90, 100, 110, 120}, {1, 7}, {2, 8}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is rewritten for every case, so each load reads only the current case's file.
    const auto path = (dir / "in.wav").string();
    write_file(path, wav_bytes(1, 16, c.channels, 44100, pcm16(c.interleaved)));
    auto audio = separation::load(path);
    ASSERT_TRUE(audio.has_value()) << audio.error().full();
    // At 44100 Hz the decoded values come back untouched.
    EXPECT_EQ(audio->left, scaled(c.left));
    EXPECT_EQ(audio->right, scaled(c.right));
  }
}

TEST(StereoLoad, ResamplesBothChannelsAlikeFromOtherRates) {
  std::vector<std::int16_t> interleaved;
  std::vector<std::int16_t> left, right;
  // 9000 frames of two unrelated ramps, so swapping or mixing the channels would change the
  // result.
  for (int i = 0; i < 9000; ++i) {
    left.push_back(static_cast<std::int16_t>((i * 41) % 30000 - 15000));
    right.push_back(static_cast<std::int16_t>((i * 7) % 2000));
    interleaved.push_back(left.back());
    interleaved.push_back(right.back());
  }
  TempDir dir;
  const auto path = (dir / "in.wav").string();
  write_file(path, wav_bytes(1, 16, 2, 48000, pcm16(interleaved)));
  auto audio = separation::load(path);
  ASSERT_TRUE(audio.has_value()) << audio.error().full();
  // The expected output is resample itself applied to each channel, so this checks that load
  // treats both channels alike, not the filter's own values.
  auto expected_left = separation::resample(scaled(left), 48000);
  auto expected_right = separation::resample(scaled(right), 48000);
  ASSERT_TRUE(expected_left.has_value() && expected_right.has_value());
  EXPECT_EQ(audio->left, *expected_left);
  EXPECT_EQ(audio->right, *expected_right);
  EXPECT_EQ(audio->left.size(), audio->right.size());
  // The length must equal what a 48000-to-44100 Resampler reports from output_frames_after(4).
  EXPECT_EQ(audio->left.size(), common::Resampler::create(48000, 44100)->output_frames_after(4));
}

TEST(StereoLoad, DecodesAnEncodedFileAndFailsWithTheDecodersTexts) {
  TempDir dir;
  const auto mp3 = dir / "mono.mp3";
  // The encoded file is mono; about 44100 frames must come back, within 64 frames of slack, and
  // both channels must be identical copies.
  ASSERT_EQ(testing_support::ffmpeg_encode(mp3, "-c:a libmp3lame -ac 1").exit_code, 0);
  auto audio = separation::load(mp3.string());
  ASSERT_TRUE(audio.has_value()) << audio.error().full();
  EXPECT_NEAR(static_cast<double>(audio->left.size()), 44100.0, 64.0);
  EXPECT_EQ(audio->left, audio->right);

  const std::string missing = (dir / "missing.flac").string();
  auto failed = separation::load(missing);
  ASSERT_FALSE(failed.has_value());
  // A missing file fails with "opening" and the path.
  EXPECT_EQ(failed.error().message(), "opening " + missing);

  const std::string empty = (dir / "empty.wav").string();
  // A valid header with no samples fails with "no audio decoded from" rather than giving empty
  // channels.
  write_file(empty, wav_bytes(1, 16, 2, 44100, ""));
  failed = separation::load(empty);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "no audio decoded from " + empty);

  const std::string noise = (dir / "noise.ogg").string();
  // 3000 repeated bytes with no recognisable header must be rejected as an unknown format.
  write_file(noise, std::string(3000, '\x5a'));
  failed = separation::load(noise);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "unrecognized audio format");
}

// Builds the header write_wav must emit, in the field order of a 44-byte header: format 1, 2
// channels, 44100 Hz, byte rate 44100 * 2 * 2 = 176400, block align 4, 16 bits, RIFF size 36 +
// data_bytes. Each field is split into bytes by shifts, so the result is little-endian on any
// host.
std::string header(std::uint32_t data_bytes) {
  auto u16 = [](unsigned v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  auto u32 = [&](std::uint32_t v) { return u16(v & 0xFFFF) + u16(v >> 16); };
  return "RIFF" + u32(36 + data_bytes) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(2) + u32(44100) +
         u32(176400) + u16(4) + u16(16) + "data" + u32(data_bytes);
}

TEST(WriteWav, WritesTheCanonicalLayoutByteForByte) {
  struct Case {
    const char* name;
    std::vector<float> left, right;
    std::vector<std::int16_t> interleaved;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Samples interleave left then right. 0.5 * 32767 = 16383.5 rounds away from zero to 16384, 0.25
  // gives 8191.75 and so 8192, 0.75 gives 24575.25 and so 24575, and 0.1 gives 3276.7 and so 3277.
  // Values beyond ±1, infinity included, clamp to ±32767 and never reach -32768; -0.0 writes 0.
  const Case cases[] = {
      {"empty", {}, {}, {}},
      {"one frame", {0.0f}, {-0.0f}, {0, 0}},
      {"clamped, rounded half away from zero",
       {1.5f, 0.5f, 1.0f, 0.25f, inf, 0.75f},
       {-1.5f, -0.5f, -1.0f, -0.25f, -inf, -0.75f},
       {32767, -32767, 16384, -16384, 32767, -32767, 8192, -8192, 32767, -32767, 24575, -24575}},
      {"NaN is written as 0", {nan}, {0.1f}, {0, 3277}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = (dir / "out.wav").string();
    ASSERT_TRUE(separation::write_wav(path, StereoAudio{c.left, c.right}).has_value());
    // The data size is the sample count times 2 bytes; the empty case is a bare header with a data
    // size of 0.
    EXPECT_EQ(read_file(path),
              header(static_cast<std::uint32_t>(c.interleaved.size() * 2)) + pcm16(c.interleaved));
  }
}

// Longer than the write buffer, over an existing longer file: FFmpeg reads back exactly what was meant.
TEST(WriteWav, ReplacesTheFileAndReadsBackThroughAnotherDecoder) {
  TempDir dir;
  const auto path = dir / "out.wav";
  // A longer file already in place makes the size check below catch a file that is overwritten but
  // not truncated.
  write_file(path, std::string(100000, 'x'));
  StereoAudio audio;
  std::vector<std::int16_t> interleaved;
  for (int i = 0; i < 5000; ++i) {
    audio.left.push_back(static_cast<float>(i - 2500) / 2500.0f);
    audio.right.push_back(std::sin(static_cast<float>(i) * 0.01f) * 0.9f);
    // The expected samples use lround on the scaled value, the same rounding the byte-for-byte
    // test fixes.
    interleaved.push_back(static_cast<std::int16_t>(std::lround(audio.left.back() * 32767.0f)));
    interleaved.push_back(static_cast<std::int16_t>(std::lround(audio.right.back() * 32767.0f)));
  }
  ASSERT_TRUE(separation::write_wav(path.string(), audio).has_value());
  // 5000 frames * 2 channels * 2 bytes = 20000 data bytes after the 44-byte header.
  EXPECT_EQ(std::filesystem::file_size(path), 44u + 20000u);

  const auto raw = dir / "raw.pcm";
  // FFmpeg converts the written file to raw s16le, so any header field another decoder reads
  // differently would change the samples.
  auto r = testing_support::run_command(
      "ffmpeg -nostdin -loglevel error -y -i " + testing_support::shell_quote(path.string()) +
      " -f s16le -c:a pcm_s16le " + testing_support::shell_quote(raw.string()));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(read_file(raw), pcm16(interleaved));
}

TEST(WriteWav, FailuresCarryTheSystemsText) {
  TempDir dir;
  const StereoAudio one{{0.5f}, {0.5f}};
  // A plain file named file makes file/out.wav impossible to create; the three paths are a missing
  // parent, a file used as a parent, and the directory itself.
  write_file(dir / "file", "");
  for (const auto& path :
       {(dir / "missing" / "out.wav").string(), (dir / "file" / "out.wav").string(), dir.path().string()}) {
    SCOPED_TRACE(path);
    auto written = separation::write_wav(path, one);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), "creating " + path);
    ASSERT_NE(written.error().cause(), nullptr);
    // The cause holds the system's text, which ends in a parenthesised error number like the "(os
    // error 28)" checked below.
    EXPECT_TRUE(written.error().cause()->message().ends_with(")")) << written.error().cause()->message();
  }

  // Creating succeeds, writing does not: the system's text alone, without a context message.
  auto full = separation::write_wav("/dev/full",
                                    StereoAudio{std::vector<float>(5000, 0.1f), std::vector<float>(5000)});
  ASSERT_FALSE(full.has_value());
  // Opening /dev/full succeeds but writing fails with ENOSPC, number 28.
  EXPECT_EQ(full.error().message(), "No space left on device (os error 28)");

  // Unequal channels would read past the shorter one: refused before anything is created.
  const auto uneven = dir / "uneven.wav";
  auto refused = separation::write_wav(uneven.string(), StereoAudio{{0.1f, 0.2f}, {0.1f}});
  ASSERT_FALSE(refused.has_value());
  // Checked after the refusal: no file may exist for the uneven channels.
  EXPECT_FALSE(std::filesystem::exists(uneven));
}

TEST(WriteWav, AFileCutShortIsRemoved) {
  TempDir dir;
  const auto path = dir / "cut.wav";
  const auto written = [&] {
    // The limit lasts only for the lambda's scope, so it is lifted before the assertions and the
    // file checks run.
    testing_support::FileSizeLimit limit(1000);
    return separation::write_wav(path.string(),
                                 StereoAudio{std::vector<float>(5000, 0.1f), std::vector<float>(5000)});
  }();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "File too large (os error 27)");
  // The partial file must be deleted, not left behind at the size limit.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WriteWav, ReadOnlyFolder) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  TempDir dir;
  const auto folder = dir / "locked";
  std::filesystem::create_directory(folder);
  // Mode 0555 removes write permission, so creating a file inside the folder must fail.
  chmod(folder.c_str(), 0555);
  const auto path = (folder / "out.wav").string();
  auto written = separation::write_wav(path, StereoAudio{{0.5f}, {0.5f}});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "creating " + path);
}

}  // namespace
