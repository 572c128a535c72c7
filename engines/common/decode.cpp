#include "engines/common/decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "base/file.h"
#include "base/utf8.h"

namespace common {
namespace {

constexpr int IO_BUFFER_BYTES = 64 * 1024;
// A header may announce any duration; the reservation hint is capped by what the file's size can hold
// (generous for low bit rates), so a lying header cannot make us reserve gigabytes.
constexpr std::size_t MAX_FRAMES_PER_BYTE = 16;

base::Error av_error(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return base::Error(text);
}

// ---- small owners of the C objects ----

struct IoContextFree {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);  // FFmpeg may have replaced the buffer we gave it; free whatever it holds now
    avio_context_free(&io);
  }
};
struct FormatClose {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using IoContext = std::unique_ptr<AVIOContext, IoContextFree>;
using FormatContext = std::unique_ptr<AVFormatContext, FormatClose>;
using CodecContext = std::unique_ptr<AVCodecContext, CodecFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;

// ---- the file as FFmpeg's buffered stream ----

int read_file(void* opaque, uint8_t* buf, int size) {
  const int fd = *static_cast<int*>(opaque);
  for (;;) {
    const ssize_t n = ::read(fd, buf, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t seek_file(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
  }
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

// The name FFmpeg's probe sees: only its extension matters there, and it only adds weight to the
// formats that claim that extension; the content still decides.
std::string probe_name(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  const std::string ext = name.substr(dot + 1);
  if (!base::is_utf8(ext)) return {};
  return "audio." + ext;
}

// ---- sample conversion ----

// Converts frames [from, from + frames) of one channel.
template <class T, class Convert>
void convert_channel(const AVFrame& frame, int channel, int from, int frames, bool planar, Convert convert,
                     float* out) {
  if (planar) {
    const T* src = reinterpret_cast<const T*>(frame.extended_data[channel]) + from;
    for (int i = 0; i < frames; ++i) out[i] = convert(src[i]);
  } else {
    const int stride = frame.ch_layout.nb_channels;
    const T* src = reinterpret_cast<const T*>(frame.extended_data[0]) +
                   static_cast<std::size_t>(from) * stride + channel;
    for (int i = 0; i < frames; ++i) out[i] = convert(src[static_cast<std::size_t>(i) * stride]);
  }
}

// Converts frames [from, from + frames) of one channel of a decoded buffer; false for a sample format we
// do not accept. FFmpeg hands 24-bit audio in the top bits of 32-bit words and says so in
// bits_per_raw_sample.
bool convert_samples(const AVFrame& frame, int channel, int from, int frames, int bits_per_raw_sample,
                     float* out) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      convert_channel<uint8_t>(
          frame, channel, from, frames, planar,
          [](uint8_t x) { return (static_cast<float>(x) - 128.0f) * 0.0078125f; }, out);
      return true;
    case AV_SAMPLE_FMT_S16:
      convert_channel<int16_t>(
          frame, channel, from, frames, planar, [](int16_t x) { return static_cast<float>(x) / 32767.0f; },
          out);
      return true;
    case AV_SAMPLE_FMT_S32:
      if (bits_per_raw_sample > 16 && bits_per_raw_sample <= 24) {
        convert_channel<int32_t>(
            frame, channel, from, frames, planar,
            [](int32_t x) { return static_cast<float>(x >> 8) / 8388607.0f; }, out);
      } else {
        convert_channel<int32_t>(
            frame, channel, from, frames, planar, [](int32_t x) { return static_cast<float>(x) * 0x1p-31f; },
            out);
      }
      return true;
    case AV_SAMPLE_FMT_FLT:
      convert_channel<float>(
          frame, channel, from, frames, planar, [](float x) { return x; }, out);
      return true;
    case AV_SAMPLE_FMT_DBL:
      convert_channel<double>(
          frame, channel, from, frames, planar, [](double x) { return static_cast<float>(x); }, out);
      return true;
    default:
      return false;
  }
}

std::string describe_signal(const AVFrame& frame) {
  char layout[128] = {};
  if (av_channel_layout_describe(&frame.ch_layout, layout, sizeof layout) < 0) {
    std::snprintf(layout, sizeof layout, "%d channels", frame.ch_layout.nb_channels);
  }
  const char* format = av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame.format));
  return std::to_string(frame.sample_rate) + " Hz, " + layout + ", " +
         (format != nullptr ? format : "unknown");
}

// ---- the decode loop ----

// Whether a decode error means this packet's data was bad. FFmpeg's decoders say so with
// AVERROR_INVALIDDATA, but some (AAC among them) return the bare -1 of older code or an arbitrary negative
// number from deep in their bitstream parsing; none of those can stem from anything but the data.
// Everything FFmpeg names (out of memory, a feature not implemented, I/O) stays a failure.
bool malformed(int code) {
  if (code == AVERROR_INVALIDDATA || code == AVERROR(EPERM)) return true;
  char text[AV_ERROR_MAX_STRING_SIZE];
  return av_strerror(code, text, sizeof text) < 0;
}

// How many codec frames of padding may follow the declared end of an MP4 track: the encoder pads
// only its last frame, and a decoder may hand out one more when drained.
constexpr int PADDING_CODEC_FRAMES = 2;

class Decoder {
 public:
  // `end_pts`, in the codec's packet time base, is where the container says the audio ends
  // (AV_NOPTS_VALUE when it says nothing we can rely on).
  Decoder(AVCodecContext* codec, const DecodeSink& sink, int64_t end_pts)
      : codec_(codec), sink_(sink), end_pts_(end_pts), frame_(av_frame_alloc()) {}

  // Decodes one packet of the chosen track, or drains the decoder when `packet` is null.
  base::Status feed(const AVPacket* packet) {
    const int sent = avcodec_send_packet(codec_, packet);
    // Malformed data: FFmpeg has dropped the packet; whatever it decoded before still comes out below.
    if (sent < 0 && !malformed(sent) && sent != AVERROR_EOF)
      return base::fail("decoding audio", av_error(sent));
    for (;;) {
      const int got = avcodec_receive_frame(codec_, frame_.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
      // Each such error consumes the bad packet. While draining there is no packet to consume, and a
      // decoder might repeat itself: the drain ends there.
      if (malformed(got)) {
        if (packet == nullptr) return {};
        continue;
      }
      if (got < 0) return base::fail("decoding audio", av_error(got));
      base::Status taken = take(*frame_);
      av_frame_unref(frame_.get());
      if (!taken) return taken;
    }
  }

  std::size_t frames() const { return frames_; }

 private:
  // Passes a decoded buffer on, up to the container's declared end. What lies past that end is held
  // back, not dropped: it is the codec's padding only while it stays within a couple of codec frames.
  // Beyond that the declared end is not the audio's (a forged or broken header), and everything held,
  // and all that follows, is passed on. Whatever is still held when decoding ends was padding.
  base::Status take(const AVFrame& frame) {
    if (!trust_end_) return append(frame, 0, frame.nb_samples);
    const int audible = held_.empty() ? audible_frames(frame) : 0;
    if (audible > 0) {
      if (base::Status appended = append(frame, 0, audible); !appended) return appended;
    }
    if (audible >= frame.nb_samples) return {};
    Frame copy(av_frame_clone(&frame));
    if (!copy) return base::fail("decoding audio", av_error(AVERROR(ENOMEM)));
    held_samples_ += frame.nb_samples - audible;
    held_.push_back({std::move(copy), audible});
    const int codec_frame = codec_->frame_size > 0 ? codec_->frame_size : frame.nb_samples;
    if (held_samples_ <= static_cast<int64_t>(PADDING_CODEC_FRAMES) * codec_frame) return {};
    trust_end_ = false;
    for (const Held& h : held_) {
      if (base::Status appended = append(*h.frame, h.from, h.frame->nb_samples); !appended) return appended;
    }
    held_.clear();
    return {};
  }

  // Converts frames [from, to) of a buffer and hands them to the sink.
  base::Status append(const AVFrame& frame, int from, int to) {
    const int channels = frame.ch_layout.nb_channels;
    const int frames = to - from;
    if (frames <= 0) return {};
    const std::size_t n = static_cast<std::size_t>(frames);
    if (channels <= 0) return base::fail("unsupported sample format " + describe_signal(frame));
    scratch_.resize(n * static_cast<std::size_t>(channels));
    PlanarBuffer buffer{n, {}};
    for (int c = 0; c < channels; ++c) {
      float* out = scratch_.data() + static_cast<std::size_t>(c) * n;
      if (!convert_samples(frame, c, from, frames, codec_->bits_per_raw_sample, out)) {
        return base::fail("unsupported sample format " + describe_signal(frame));
      }
      buffer.channels.emplace_back(out, n);
    }
    sink_.append(buffer);
    frames_ += n;
    return {};
  }

  // The buffer's frames up to the container's declared end: the encoder's padding after it is dropped.
  int audible_frames(const AVFrame& frame) const {
    if (end_pts_ == AV_NOPTS_VALUE || frame.pts == AV_NOPTS_VALUE || frame.sample_rate <= 0)
      return frame.nb_samples;
    const int64_t left =
        av_rescale_q(end_pts_ - frame.pts, codec_->pkt_timebase, AVRational{1, frame.sample_rate});
    return static_cast<int>(std::clamp<int64_t>(left, 0, frame.nb_samples));
  }

  // A buffer past the declared end, from its first frame beyond it.
  struct Held {
    Frame frame;
    int from;
  };

  AVCodecContext* codec_;
  const DecodeSink& sink_;
  int64_t end_pts_;
  Frame frame_;
  std::vector<float> scratch_;
  std::size_t frames_ = 0;
  bool trust_end_ = true;
  std::vector<Held> held_;
  int64_t held_samples_ = 0;
};

// FFmpeg removes the encoder delay that an MP4 edit list declares but keeps the codec's padding after the
// declared duration (AAC's last frame is whole). Other containers are trimmed by FFmpeg itself or declare
// no end exact to the sample (Matroska's duration is in milliseconds).
int64_t declared_end(const AVFormatContext& format, const AVStream& stream) {
  if (std::strcmp(format.iformat->name, "mov,mp4,m4a,3gp,3g2,mj2") != 0) return AV_NOPTS_VALUE;
  if (stream.duration == AV_NOPTS_VALUE || stream.duration <= 0) return AV_NOPTS_VALUE;
  return (stream.start_time == AV_NOPTS_VALUE ? 0 : stream.start_time) + stream.duration;
}

// The container opened for reading, with what it reads through.
struct Opened {
  IoContext io;
  FormatContext format;  // declared last: closed before the I/O context it reads through is freed
};

base::Result<Opened> open_container(int* fd, const std::string& hint, const std::string& path,
                                    bool ignore_edit_list) {
  auto* io_buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER_BYTES));
  if (io_buffer == nullptr) return base::fail("opening " + path, base::os_error(ENOMEM));
  Opened opened;
  opened.io.reset(avio_alloc_context(io_buffer, IO_BUFFER_BYTES, 0, fd, read_file, nullptr, seek_file));
  if (!opened.io) {
    av_free(io_buffer);
    return base::fail("opening " + path, base::os_error(ENOMEM));
  }
  AVFormatContext* raw_format = avformat_alloc_context();
  if (raw_format == nullptr) return base::fail("unrecognized audio format", av_error(AVERROR(ENOMEM)));
  raw_format->pb = opened.io.get();
  raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVDictionary* options = nullptr;
  if (ignore_edit_list) av_dict_set(&options, "ignore_editlist", "1", 0);
  // On failure avformat_open_input frees the context itself.
  const int r = avformat_open_input(&raw_format, hint.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (r < 0) return base::fail("unrecognized audio format", av_error(r));
  opened.format.reset(raw_format);
  if (int found = avformat_find_stream_info(raw_format, nullptr); found < 0) {
    return base::fail("unrecognized audio format", av_error(found));
  }
  return opened;
}

// The first audio track: a cover picture or a video track may come first. Every other track is
// discarded by the reader.
AVStream* first_audio_stream(AVFormatContext& format) {
  AVStream* stream = nullptr;
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    AVStream* s = format.streams[i];
    if (stream == nullptr && s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
        s->codecpar->codec_id != AV_CODEC_ID_NONE) {
      stream = s;
    } else {
      s->discard = AVDISCARD_ALL;
    }
  }
  return stream;
}

// Whether FFmpeg's handling of an MP4 edit list left out more than a couple of the packets that the
// track's sample table holds: a real edit list only trims the encoder's delay and padding.
bool edit_list_hides_audio(const AVFormatContext& format, const AVStream& stream) {
  if (std::strcmp(format.iformat->name, "mov,mp4,m4a,3gp,3g2,mj2") != 0 || stream.nb_frames <= 0)
    return false;
  const int64_t kept = avformat_index_get_entries_count(&stream);
  return kept + 2 * PADDING_CODEC_FRAMES < stream.nb_frames;
}

std::size_t expected_frames(const AVFormatContext& format, const AVStream& stream, int rate,
                            off_t file_bytes) {
  double seconds = 0.0;
  if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
    seconds = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
  } else if (format.duration != AV_NOPTS_VALUE && format.duration > 0) {
    seconds = static_cast<double>(format.duration) / AV_TIME_BASE;
  }
  // Codecs may hand out a little more than the container's duration (AAC in MP4 keeps its final padding);
  // a small margin spares the list a doubling at its very end.
  const double frames = seconds * rate * 1.01 + 8192.0;
  const double cap = static_cast<double>(file_bytes) * MAX_FRAMES_PER_BYTE;
  if (!(seconds > 0.0)) return 0;
  return static_cast<std::size_t>(std::min(frames, cap));
}

}  // namespace

base::Result<std::uint32_t> decode_audio(const std::string& path, const DecodeSink& sink) {
  // FFmpeg reports damaged data on the console by default; its failures reach the caller as errors instead.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  // Non-blocking, so that a named pipe cannot hold the open up; it has no effect on regular files.
  int fd_value = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_value < 0) return base::fail("opening " + path, base::os_error(errno));
  const base::Fd fd(fd_value);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return base::fail("opening " + path, base::os_error(errno));
  // A folder opens on Linux and would fail later with a less helpful message; pipes and devices could
  // block a read forever or never end.
  if (S_ISDIR(st.st_mode)) return base::fail("opening " + path, base::os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return base::fail("opening " + path, base::os_error(EINVAL));

  int fd_for_io = fd.get();
  const std::string hint = probe_name(path);
  auto opened = open_container(&fd_for_io, hint, path, false);
  if (!opened) return std::unexpected(std::move(opened).error());
  AVStream* stream = first_audio_stream(*opened->format);
  // An MP4 edit list whose window hides most of the track's packets (a forged media time scale puts
  // all but one or two outside it) would make a long recording decode to a few milliseconds. Read
  // again without the edit list, and then keep every decoded sample.
  const bool ignore_edits = stream != nullptr && edit_list_hides_audio(*opened->format, *stream);
  if (ignore_edits) {
    // The old reader is closed before its I/O context, and both before the descriptor is rewound.
    opened->format.reset();
    opened->io.reset();
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return base::fail("opening " + path, base::os_error(errno));
    opened = open_container(&fd_for_io, hint, path, true);
    if (!opened) return std::unexpected(std::move(opened).error());
    stream = first_audio_stream(*opened->format);
  }
  AVFormatContext* format = opened->format.get();
  // A reader that the extension alone chose (FFmpeg calls so low a score a possible misdetection)
  // and that then finds nothing usable was reading something else: the content is not audio it knows.
  const bool doubtful = format->probe_score <= AVPROBE_SCORE_RETRY;
  if (stream == nullptr) {
    if (doubtful) return base::fail("unrecognized audio format", av_error(AVERROR_INVALIDDATA));
    return base::fail("no decodable audio track");
  }

  const int rate = stream->codecpar->sample_rate;
  if (rate <= 0) {
    if (doubtful) return base::fail("unrecognized audio format", av_error(AVERROR_INVALIDDATA));
    return base::fail("unknown sample rate");
  }

  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) {
    return base::fail("unsupported codec", base::Error(std::string("no decoder for ") +
                                                       avcodec_get_name(stream->codecpar->codec_id)));
  }
  CodecContext context(avcodec_alloc_context3(codec));
  if (!context) return base::fail("unsupported codec", av_error(AVERROR(ENOMEM)));
  if (int r = avcodec_parameters_to_context(context.get(), stream->codecpar); r < 0) {
    return base::fail("unsupported codec", av_error(r));
  }
  context->pkt_timebase = stream->time_base;
  if (int r = avcodec_open2(context.get(), codec, nullptr); r < 0)
    return base::fail("unsupported codec", av_error(r));

  sink.reserve(expected_frames(*format, *stream, rate, st.st_size));

  Packet packet(av_packet_alloc());
  if (!packet) return base::fail("reading audio packet", av_error(AVERROR(ENOMEM)));
  Decoder decoder(context.get(), sink, ignore_edits ? AV_NOPTS_VALUE : declared_end(*format, *stream));
  for (;;) {
    const int r = av_read_frame(format, packet.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) return base::fail("reading audio packet", av_error(r));
    if (packet->stream_index == stream->index) {
      base::Status done = decoder.feed(packet.get());
      if (!done) return std::unexpected(std::move(done).error());
    }
    av_packet_unref(packet.get());
  }
  // Codecs that hold frames back release them only when drained.
  if (base::Status done = decoder.feed(nullptr); !done) return std::unexpected(std::move(done).error());

  if (decoder.frames() == 0) return base::fail("no audio decoded from " + path);
  return static_cast<std::uint32_t>(rate);
}

}  // namespace common
