#include "engines/transcription/audio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engines/common/resampler.h"
#include "tests/testing.h"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;
using testing_support::wav_bytes;
using testing_support::write_file;

template <class T>
std::string le(std::initializer_list<T> values) {
  std::string out;
  for (T v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);  // x86-64 is little-endian
  return out;
}

std::string le24(std::initializer_list<std::int32_t> values) {
  std::string out;
  for (std::int32_t v : values)
    for (int b = 0; b < 3; ++b) out.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
  return out;
}

// The texts a decode may end in; a bad file must end in one of them.
bool is_decode_message(const std::string& message, const std::string& path) {
  const std::set<std::string> fixed = {"opening " + path,          "unrecognized audio format",
                                       "no decodable audio track", "unknown sample rate",
                                       "unsupported codec",        "reading audio packet",
                                       "decoding audio",           "no audio decoded from " + path};
  return fixed.contains(message) || message.starts_with("unsupported sample format ");
}

TEST(DecodeToMono, ConvertsEachSampleFormatAndAveragesTheChannels) {
  struct Case {
    const char* name;
    int tag, bits, channels;
    std::string data;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"unsigned 8-bit", 1, 8, 1, std::string("\x80\x00\xff\xc0", 4), {0.0f, -1.0f, 0.9921875f, 0.5f}},
      {"16-bit stereo",
       1,
       16,
       2,
       le<std::int16_t>({16384, -16384, 32767, 32767, -32768, -32768, 1, 0}),
       {0.0f, 1.0f, -32768.0f / 32767.0f, (1.0f / 32767.0f) / 2.0f}},
      {"24-bit", 1, 24, 1, le24({8388607, -8388608, 1}), {1.0f, -8388608.0f / 8388607.0f, 1.0f / 8388607.0f}},
      {"32-bit", 1, 32, 1, le<std::int32_t>({1 << 30, INT32_MIN, 1}), {0.5f, -1.0f, 0x1p-31f}},
      {"32-bit float, not clamped", 3, 32, 1, le<float>({0.25f, -1.5f, 3.0f}), {0.25f, -1.5f, 3.0f}},
      {"64-bit float", 3, 64, 1, le<double>({0.1, -2.0}), {static_cast<float>(0.1), -2.0f}},
      {"three channels summed in order, then divided",
       1,
       16,
       3,
       le<std::int16_t>({3, 6, 10}),
       {(((0.0f + 3.0f / 32767.0f) + 6.0f / 32767.0f) + 10.0f / 32767.0f) / 3.0f}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "in.wav";
    // At the network's own rate nothing is resampled: the decoded values come back untouched.
    write_file(path, wav_bytes(c.tag, c.bits, c.channels, 22050, c.data));
    auto samples = transcription::decode_to_mono(path.string());
    ASSERT_TRUE(samples.has_value()) << samples.error().full();
    EXPECT_EQ(*samples, c.expected);
  }
}

TEST(DecodeToMono, TheContentDecidesNotTheExtension) {
  TempDir dir;
  const std::string bytes = wav_bytes(1, 16, 1, 22050, le<std::int16_t>({100, -100}));
  for (const char* name : {"wave.mp3", "wave.ogg", "wave", ".mp3", "wave.\xff"}) {
    SCOPED_TRACE(name);
    write_file(dir / name, bytes);
    auto samples = transcription::decode_to_mono((dir / name).string());
    ASSERT_TRUE(samples.has_value()) << samples.error().full();
    EXPECT_EQ(*samples, (std::vector<float>{100.0f / 32767.0f, -100.0f / 32767.0f}));
  }
}

TEST(DecodeToMono, RefusesSampleFormatsOutsideTheConversionTable) {
  TempDir dir;
  const auto path = dir / "s64.wav";
  write_file(path, wav_bytes(1, 64, 1, 22050, le<std::int64_t>({1, 2, 3})));
  auto samples = transcription::decode_to_mono(path.string());
  ASSERT_FALSE(samples.has_value());
  EXPECT_TRUE(samples.error().message().starts_with("unsupported sample format 22050 Hz, "))
      << samples.error().message();
}

TEST(DecodeToMono, ResamplesOtherRatesWithTheChunkedResampler) {
  TempDir dir;
  const auto path = dir / "in.wav";
  std::string data;
  for (int i = 0; i < 10000; ++i)
    data += le<std::int16_t>({static_cast<std::int16_t>((i * 37) % 20000 - 10000)});
  write_file(path, wav_bytes(1, 16, 1, 44100, data));

  auto decoded = transcription::decode_mono(path.string());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->rate, 44100u);
  ASSERT_EQ(decoded->samples.size(), 10000u);
  auto samples = transcription::decode_to_mono(path.string());
  ASSERT_TRUE(samples.has_value());
  auto expected = common::resample(decoded->samples, 44100, 22050);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(*samples, *expected);
  // 10000 = 2 × 4096 + 1808: two full calls, one partial and the flush, at 2048 outputs each; longer than
  // half the input, never cut back.
  EXPECT_EQ(samples->size(), 4u * 2048u);
}

// One second of a 1 kHz sine (amplitude 1/8) in every container and codec the application accepts.
struct Codec {
  const char* file;
  const char* args;
  bool starts_in_time;  // the container declares the encoder's delay, and FFmpeg removes it
  bool ends_in_time;    // the container declares where the audio ends, padding after it removed
};
const Codec CODECS[] = {
    {"a.mp3", "-c:a libmp3lame -b:a 128k", true, true},
    {"u8.wav", "-c:a pcm_u8", true, true},
    {"s16.wav", "-c:a pcm_s16le", true, true},
    {"s24.wav", "-c:a pcm_s24le", true, true},
    {"f32.wav", "-c:a pcm_f32le", true, true},
    {"a.flac", "-c:a flac", true, true},
    {"s24.flac", "-c:a flac -sample_fmt s32", true, true},
    {"aac.m4a", "-c:a aac -b:a 128k", true, true},
    {"alac.m4a", "-c:a alac", true, true},
    {"adts.aac", "-c:a aac -b:a 128k -f adts", false, false},
    {"a.ogg", "-c:a libvorbis", true, false},
};
constexpr const char* SINE = "sine=frequency=1000:sample_rate=44100:duration=1";

class Codecs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    for (const auto& c : CODECS) {
      auto r = testing_support::ffmpeg_encode(*dir_ / c.file, c.args, SINE);
      ASSERT_EQ(r.exit_code, 0) << c.file << ": " << r.output;
    }
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }
  static TempDir* dir_;
};
TempDir* Codecs::dir_ = nullptr;

// Signal-to-noise ratio of `x` against the generated sine, over the frames where any codec is settled.
double sine_snr_db(const std::vector<float>& x) {
  double signal = 0.0, noise = 0.0;
  for (std::size_t i = 2048; i < 40000 && i < x.size(); ++i) {
    const double s = 0.125 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 44100.0);
    signal += s * s;
    noise += (x[i] - s) * (x[i] - s);
  }
  return 10.0 * std::log10(signal / noise);
}

TEST_F(Codecs, DecodeEveryListedFormatInTimeWithTheSource) {
  for (const auto& c : CODECS) {
    SCOPED_TRACE(c.file);
    auto decoded = transcription::decode_mono(path(c.file));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().full();
    EXPECT_EQ(decoded->rate, 44100u);
    if (c.starts_in_time) {
      // Encoder delay removed: the sine starts at frame 0 and in phase. Where the container declares
      // the end, the codec's padding after it is gone (AAC's last frame in MP4 is whole); FFmpeg's Ogg
      // reader loses a block of Vorbis at the end.
      EXPECT_GE(decoded->samples.size(), 44100u - 256u);
      EXPECT_LE(decoded->samples.size(), 44100u + 1024u);
      if (c.ends_in_time) {
        EXPECT_EQ(decoded->samples.size(), 44100u);
      }
      EXPECT_GT(sine_snr_db(decoded->samples), 25.0);
    } else {
      // Raw ADTS declares no delay: the audio starts about a thousand frames late.
      EXPECT_GT(decoded->samples.size(), 44100u);
      EXPECT_LT(sine_snr_db(decoded->samples), 10.0);
    }

    auto samples = transcription::decode_to_mono(path(c.file));
    ASSERT_TRUE(samples.has_value());
    auto expected = transcription::resample(decoded->samples, 44100);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(*samples, *expected);
  }
}

TEST_F(Codecs, TruncatedFilesDecodeWhatIsThereOrFailWithTheirText) {
  for (const auto& c : CODECS) {
    SCOPED_TRACE(c.file);
    const std::string whole = testing_support::read_file(path(c.file));
    const std::string cut = path(std::string("cut-") + c.file);
    write_file(cut, whole.substr(0, whole.size() / 2));
    auto decoded = transcription::decode_mono(cut);
    if (decoded.has_value()) {
      EXPECT_GT(decoded->samples.size(), 0u);
      EXPECT_LT(decoded->samples.size(), 44100u);
    } else {
      EXPECT_TRUE(is_decode_message(decoded.error().message(), cut)) << decoded.error().full();
    }
  }
}

TEST(DecodeToMono, BadInputEndsInItsTextNeverACrash) {
  TempDir dir;
  const std::string missing = (dir / "missing.mp3").string();
  auto result = transcription::decode_to_mono(missing);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "opening " + missing);
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(), "No such file or directory (os error 2)");

  // A folder, and a named pipe that nobody writes to (reading it would wait forever).
  const std::string fifo = (dir / "pipe.wav").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {dir.path().string(), fifo}) {
    result = transcription::decode_to_mono(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "opening " + path);
  }

  struct Case {
    std::string name;
    std::string bytes;
    std::string message;  // the text, or its beginning when it ends in ": "; empty: any decoder text
  };
  std::mt19937 random(7);
  std::string noise(4000, '\0');
  for (char& b : noise) b = static_cast<char>(random());
  std::vector<Case> cases = {
      {"empty.mp3", "", "unrecognized audio format"},
      // A format tag that FFmpeg does not know: the only track has no codec.
      {"unknown.wav", wav_bytes(0x3039, 16, 1, 44100, std::string(400, '\0')), "no decodable audio track"},
      {"zero-rate.wav", wav_bytes(1, 16, 1, 0, std::string(400, '\1')), ""},
      // A header claiming 1 Hz would ask for 22050 outputs per input frame.
      {"one-hertz.wav", wav_bytes(1, 16, 1, 1, std::string(400, '\1')), "resampler init: "},
  };
  // Whichever reader the extension suggests, the content decides.
  for (const char* ext : {"mp3", "wav", "flac", "m4a", "aac", "ogg", "", "."}) {
    cases.push_back({std::string("noise.") + ext, noise, "unrecognized audio format"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / c.name).string();
    write_file(path, c.bytes);
    auto decoded = transcription::decode_to_mono(path);
    ASSERT_FALSE(decoded.has_value());
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(decoded.error().message().starts_with(c.message)) << decoded.error().message();
    } else if (!c.message.empty()) {
      EXPECT_EQ(decoded.error().message(), c.message);
    } else {
      EXPECT_TRUE(is_decode_message(decoded.error().message(), path)) << decoded.error().full();
    }
  }
}

TEST(DecodeToMono, TakesTheFirstAudioTrackPastPicturesVideoAndUnknownCodecs) {
  TempDir dir;
  ASSERT_EQ(testing_support::ffmpeg_encode(dir / "tone.wav", "-c:a pcm_u8", SINE).exit_code, 0);
  ASSERT_EQ(testing_support::ffmpeg_encode(dir / "cover.png", "-frames:v 1", "color=c=red:s=16x16").exit_code,
            0);
  auto tone = transcription::decode_mono((dir / "tone.wav").string());
  ASSERT_TRUE(tone.has_value());

  auto mux = [&](const std::string& out, const std::string& inputs_and_maps) {
    auto r =
        testing_support::run_command("cd " + testing_support::shell_quote(dir.path().string()) +
                                     " && ffmpeg -nostdin -loglevel error -y " + inputs_and_maps + " " + out);
    ASSERT_EQ(r.exit_code, 0) << r.output;
  };
  // A still picture as the first stream, as in a song with its cover art.
  mux("cover.mka", "-i cover.png -i tone.wav -map 0 -map 1 -c:v png -c:a copy -disposition:v attached_pic");
  auto decoded = transcription::decode_mono((dir / "cover.mka").string());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().full();
  EXPECT_EQ(decoded->samples, tone->samples);

  // A first track whose codec FFmpeg does not know, then the tone.
  mux("two.mka", "-i tone.wav -i tone.wav -map 0 -map 1 -c:a:0 pcm_s16le -c:a:1 copy");
  std::string bytes = testing_support::read_file(dir / "two.mka");
  const std::size_t id = bytes.find("A_PCM/INT/LIT");
  ASSERT_NE(id, std::string::npos);
  bytes.replace(id, 13, "A_XYZ/INT/LIT");
  write_file(dir / "unknown-first.mka", bytes);
  decoded = transcription::decode_mono((dir / "unknown-first.mka").string());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().full();
  EXPECT_EQ(decoded->samples, tone->samples);

  ASSERT_EQ(
      testing_support::ffmpeg_encode(dir / "video.mkv", "-c:v mjpeg", "testsrc=d=1:s=32x32:r=5").exit_code,
      0);
  decoded = transcription::decode_mono((dir / "video.mkv").string());
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message(), "no decodable audio track");
}

// The MPEG audio frames of a constant-bit-rate 44100 Hz layer III file: offset and length of each.
std::vector<std::pair<std::size_t, std::size_t>> mp3_frames(const std::string& d) {
  static const int KBPS[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  std::vector<std::pair<std::size_t, std::size_t>> frames;
  std::size_t i = 0;
  if (d.starts_with("ID3")) {
    auto b = [&](std::size_t k) { return static_cast<std::size_t>(static_cast<unsigned char>(d[k])); };
    i = 10 + ((b(6) << 21) | (b(7) << 14) | (b(8) << 7) | b(9));
  }
  while (i + 4 <= d.size()) {
    const auto b1 = static_cast<unsigned char>(d[i + 1]), b2 = static_cast<unsigned char>(d[i + 2]);
    if (static_cast<unsigned char>(d[i]) != 0xFF || (b1 & 0xE0) != 0xE0 || KBPS[b2 >> 4] == 0) {
      ++i;
      continue;
    }
    const std::size_t length = 144000 * KBPS[b2 >> 4] / 44100 + ((b2 >> 1) & 1);
    frames.emplace_back(i, length);
    i += length;
  }
  return frames;
}

// The frames of a raw ADTS AAC stream: offset and length of each (the length sits in the 7-byte header).
std::vector<std::pair<std::size_t, std::size_t>> adts_frames(const std::string& d) {
  std::vector<std::pair<std::size_t, std::size_t>> frames;
  auto b = [&](std::size_t k) { return static_cast<std::size_t>(static_cast<unsigned char>(d[k])); };
  for (std::size_t i = 0; i + 7 <= d.size();) {
    const std::size_t length = ((b(i + 3) & 3) << 11) | (b(i + 4) << 3) | (b(i + 5) >> 5);
    if (b(i) != 0xFF || (b(i + 1) & 0xF0) != 0xF0 || length < 7) break;
    frames.emplace_back(i, length);
    i += length;
  }
  return frames;
}

TEST(DecodeToMono, SkipsMalformedPacketsAndFailsWhenNothingDecodes) {
  TempDir dir;
  // Frame payloads filled with ones make the decoders reject them: FFmpeg's MP3 decoder as invalid data,
  // its AAC decoder with codes of its own that name no error.
  struct Case {
    const char* file;
    const char* args;
    std::vector<std::pair<std::size_t, std::size_t>> (*frames)(const std::string&);
    std::size_t header_bytes;
    std::size_t first_audio;  // frame 0 of the MP3 carries the encoder's gapless information
    bool rate_from_decoding;  // raw ADTS: FFmpeg learns the rate only by decoding a frame
  };
  const Case cases[] = {{"a.mp3", "-c:a libmp3lame -b:a 128k", mp3_frames, 4, 1, false},
                        {"a.aac", "-c:a aac -b:a 128k -f adts", adts_frames, 7, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(testing_support::ffmpeg_encode(dir / c.file, c.args, SINE).exit_code, 0);
    const std::string whole = testing_support::read_file(dir / c.file);
    const auto frames = c.frames(whole);
    ASSERT_GT(frames.size(), 30u);
    auto undamaged = transcription::decode_mono((dir / c.file).string());
    ASSERT_TRUE(undamaged.has_value());

    auto damage = [&](std::size_t count) {
      std::string bytes = whole;
      for (std::size_t k = c.first_audio; k < c.first_audio + count && k < frames.size(); ++k)
        std::memset(bytes.data() + frames[k].first + c.header_bytes, 0xFF, frames[k].second - c.header_bytes);
      return bytes;
    };
    const std::string first = (dir / (std::string("first-damaged-") + c.file)).string();
    write_file(first, damage(15));
    auto decoded = transcription::decode_mono(first);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().full();
    // About fifteen frames (1152 samples for MP3, 1024 for AAC) fewer, the rest decoded.
    EXPECT_LT(decoded->samples.size(), undamaged->samples.size() - 12 * 1024);
    EXPECT_GT(decoded->samples.size(), undamaged->samples.size() - 18 * 1152);

    const std::string all = (dir / (std::string("all-damaged-") + c.file)).string();
    write_file(all, damage(frames.size()));
    auto none = transcription::decode_to_mono(all);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(),
              c.rate_from_decoding ? "unknown sample rate" : "no audio decoded from " + all);
  }
}

// An MP4's media header ("mdhd") with its time scale, or its duration, replaced.
std::string forge_media_header(std::string bytes, std::optional<std::uint32_t> time_scale,
                               std::optional<std::uint32_t> duration) {
  const std::size_t box = bytes.find("mdhd");
  EXPECT_NE(box, std::string::npos);
  const bool version1 = bytes[box + 4] == 1;
  const std::size_t scale_at = box + 8 + (version1 ? 16 : 8);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<char>(v >> (24 - 8 * b));
  };
  if (time_scale) put(scale_at, *time_scale);
  if (duration && !version1) put(scale_at + 4, *duration);
  return bytes;
}

TEST(DecodeToMono, AForgedMp4LengthNeverCutsAwayAudio) {
  TempDir dir;
  ASSERT_EQ(testing_support::ffmpeg_encode(dir / "tone.m4a", "-c:a aac -b:a 64k",
                                           "sine=frequency=440:sample_rate=44100:duration=3")
                .exit_code,
            0);
  const std::string whole = testing_support::read_file(dir / "tone.m4a");
  auto original = transcription::decode_mono((dir / "tone.m4a").string());
  ASSERT_TRUE(original.has_value());
  ASSERT_EQ(original->samples.size(), 3u * 44100u);

  // The edit list says which span to play; an encoder that writes none leaves the end to the duration.
  std::string without_edit_list = whole;
  without_edit_list.replace(without_edit_list.find("edts"), 4, "free");
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"time_scale_0", forge_media_header(whole, 0, std::nullopt)},
      {"time_scale_1", forge_media_header(whole, 1, std::nullopt)},
      {"duration_of_20_ms_without_edit_list", forge_media_header(without_edit_list, std::nullopt, 882)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (std::string(c.name) + ".m4a");
    write_file(file, c.bytes);
    const std::string before = testing_support::fingerprint(file);
    auto decoded = transcription::decode_mono(file.string());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().full();
    // Every decoded sample is kept: the three seconds, the encoder's delay and padding at most.
    EXPECT_GE(decoded->samples.size(), 3u * 44100u);
    EXPECT_LE(decoded->samples.size(), 3u * 44100u + 4u * 1024u);
    EXPECT_EQ(testing_support::fingerprint(file), before);
  }
}

}  // namespace
