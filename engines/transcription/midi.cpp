#include "engines/transcription/midi.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/file.h"
#include "engines/transcription/note_creation.h"

namespace transcription {

namespace midi {
namespace {

constexpr std::uint16_t TICKS_PER_QUARTER = 220;
constexpr double MICROSECONDS_PER_MINUTE = 60'000'000.0;
constexpr double VELOCITY_SCALE = 127.0;
// 4096 per semitone, so that the 14-bit range spans two semitones either way; the network's bends
// come in thirds of a semitone.
constexpr double BEND_SCALE = 4096.0 / 3.0;
constexpr int BEND_CENTRE = 8192;
constexpr std::size_t LAST_CHANNEL = 15;
constexpr std::uint64_t MAX_DELTA = (1u << 28) - 1;  // what a four-byte variable-length quantity holds
constexpr std::uint32_t MAX_TEMPO = 0xFFFFFF;
constexpr const char* SINGLE_PART_NAME = "track";

constexpr std::uint8_t NOTE_OFF = 0x80;
constexpr std::uint8_t NOTE_ON = 0x90;
constexpr std::uint8_t PROGRAM_CHANGE = 0xC0;
constexpr std::uint8_t PITCH_BEND = 0xE0;

// Channel events at one tick go out bends first, so a note starts already bent, and note-offs last,
// so a repeated pitch is struck again before the previous one is released.
enum Order : std::uint8_t { ORDER_BEND = 0, ORDER_ON = 1, ORDER_OFF = 2 };

struct AbsEvent {
  std::uint64_t tick;
  std::uint8_t kind;  // status byte without the channel
  std::uint8_t data1;
  std::uint8_t data2;
  std::uint8_t order;
};

std::uint8_t program_for(std::string_view name) {
  if (name == "bass") return 32;
  if (name == "vocals") return 52;
  return 0;
}

// round(x) clamped below at 0; saturates instead of overflowing so that absurd times end up as a gap
// the format cannot hold rather than as undefined behaviour.
std::uint64_t to_tick(double seconds, double ticks_per_second) {
  const double r = std::round(seconds * ticks_per_second);
  if (!(r > 0)) return 0;
  if (r >= 18446744073709549568.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(r);
}

std::uint8_t velocity_for(double amplitude) {
  const double v = std::round(amplitude * VELOCITY_SCALE);
  if (v >= 127) return 127;
  if (v >= 1) return static_cast<std::uint8_t>(v);
  return 1;  // also a NaN amplitude: a note-on of velocity 0 would be a note-off
}

std::uint16_t bend_value(std::int32_t thirds) {
  const double v = std::clamp(std::round(thirds * BEND_SCALE), -8192.0, 8191.0);
  return static_cast<std::uint16_t>(static_cast<int>(v) + BEND_CENTRE);
}

std::vector<AbsEvent> events_to_track(std::span<const NoteEvent> notes, double ticks_per_second) {
  std::vector<AbsEvent> events;
  events.reserve(notes.size() * 2);
  for (const NoteEvent& note : notes) {
    const std::uint8_t key = note.pitch & 0x7F;
    const std::uint64_t on = to_tick(note.start, ticks_per_second);
    events.push_back({on, NOTE_ON, key, velocity_for(note.amplitude), ORDER_ON});
    events.push_back({to_tick(note.end, ticks_per_second), NOTE_OFF, key, 0, ORDER_OFF});
    if (!note.pitch_bends || note.pitch_bends->empty()) continue;
    const std::vector<std::int32_t>& bends = *note.pitch_bends;
    const std::size_t n = bends.size();
    for (std::size_t k = 0; k < n; ++k) {
      // Each bend time comes straight from seconds so that rounding errors do not accumulate.
      const std::uint64_t tick =
          n == 1 ? on
                 : to_tick(note.start + ((note.end - note.start) * static_cast<double>(k)) /
                                            static_cast<double>(n - 1),
                           ticks_per_second);
      const std::uint16_t v = bend_value(bends[k]);
      events.push_back({tick, PITCH_BEND, static_cast<std::uint8_t>(v & 0x7F),
                        static_cast<std::uint8_t>(v >> 7), ORDER_BEND});
    }
  }
  std::stable_sort(events.begin(), events.end(), [](const AbsEvent& a, const AbsEvent& b) {
    return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
  });
  return events;
}

class TrackWriter {
 public:
  explicit TrackWriter(std::string& out) : out_(out) {
    out_ += "MTrk";
    length_at_ = out_.size();
    out_.append(4, '\0');
  }

  // Returns false when the delta does not fit the format.
  bool meta(std::uint64_t delta, std::uint8_t type, std::string_view data) {
    if (!vlq(delta)) return false;
    out_ += '\xFF';
    out_ += static_cast<char>(type);
    if (!vlq(data.size())) return false;
    out_ += data;
    running_ = 0;
    return true;
  }

  bool channel(std::uint64_t delta, std::uint8_t status, std::initializer_list<std::uint8_t> data) {
    if (!vlq(delta)) return false;
    if (status != running_) out_ += static_cast<char>(status);
    running_ = status;
    for (std::uint8_t b : data) out_ += static_cast<char>(b);
    return true;
  }

  // Fills in the chunk length; false when the track is too long for it.
  bool finish() {
    const std::uint64_t length = out_.size() - length_at_ - 4;
    if (length > UINT32_MAX) return false;
    for (int i = 0; i < 4; ++i) out_[length_at_ + i] = static_cast<char>(length >> (24 - 8 * i));
    return true;
  }

 private:
  bool vlq(std::uint64_t v) {
    if (v > MAX_DELTA) return false;
    char groups[4];
    int n = 0;
    do {
      groups[n++] = static_cast<char>(v & 0x7F);
      v >>= 7;
    } while (v != 0);
    while (n > 1) out_ += static_cast<char>(groups[--n] | 0x80);
    out_ += groups[0];
    return true;
  }

  std::string& out_;
  std::size_t length_at_;
  std::uint8_t running_ = 0;  // 0: no running status
};

void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
}

// Why a file cannot be encoded; empty when it can.
std::string encode(std::span<const NamedNotes> parts, double bpm, std::string& out) {
  const double tempo = std::round(MICROSECONDS_PER_MINUTE / bpm);
  if (!(bpm > 0) || !(tempo <= MAX_TEMPO)) return "tempo out of range";
  if (parts.size() + 1 > UINT16_MAX) return "too many tracks";
  const double ticks_per_second = (bpm * TICKS_PER_QUARTER) / 60.0;

  out += "MThd";
  put_be(out, 6, 4);
  put_be(out, 1, 2);
  put_be(out, parts.size() + 1, 2);
  put_be(out, TICKS_PER_QUARTER, 2);

  {
    TrackWriter conductor(out);
    std::string t;
    put_be(t, static_cast<std::uint32_t>(tempo), 3);
    conductor.meta(0, 0x51, t);
    conductor.meta(0, 0x2F, {});
    conductor.finish();
  }

  const std::string too_long = "track too long";
  std::vector<NoteEvent> notes;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    notes.assign(parts[i].notes.begin(), parts[i].notes.end());
    drop_overlapping_pitch_bends(notes);
    const std::vector<AbsEvent> events = events_to_track(notes, ticks_per_second);
    const auto channel = static_cast<std::uint8_t>(std::min(i, LAST_CHANNEL));

    TrackWriter track(out);
    if (!track.meta(0, 0x03, parts[i].name)) return too_long;
    track.channel(0, PROGRAM_CHANGE | channel, {program_for(parts[i].name)});
    std::uint64_t previous = 0;
    for (const AbsEvent& e : events) {
      if (!track.channel(e.tick - previous, e.kind | channel, {e.data1, e.data2}))
        return "gap between events too long";
      previous = e.tick;
    }
    track.meta(0, 0x2F, {});
    if (!track.finish()) return too_long;
  }
  return {};
}

}  // namespace

base::Status write_multi(const std::filesystem::path& path, std::span<const NamedNotes> parts, double bpm,
                         const base::FileSink& sink) {
  std::string bytes;
  if (std::string why = encode(parts, bpm, bytes); !why.empty())
    return base::writing_failed(path, base::Error(std::move(why)));
  return sink(path, bytes);
}

base::Status write(const std::filesystem::path& path, std::span<const NoteEvent> notes, double bpm) {
  const NamedNotes part{SINGLE_PART_NAME, notes};
  return write_multi(path, {&part, 1}, bpm);
}

}  // namespace midi
}  // namespace transcription
