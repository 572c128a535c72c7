/*
 * Turns note tracks into a partwise MusicXML 3.1 score in 4/4, quantised to a grid of
 * sixteenth-note steps. `make_parts` groups the notes into parts, splitting a lone track into
 * treble and bass staves. `choose_phase` picks one grid offset shared by all parts, `lay_out`
 * turns each part into a single voice of 16-step measures with ties across bar lines, and
 * `write_element` splits each element into notatable durations and writes its note XML through
 * Document. The text is built wholly in memory and then handed to `sink`; parts without notes are
 * dropped, and if no part remains the call fails.
 */
#include "engines/transcription/musicxml.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"

namespace transcription::musicxml {
namespace {

constexpr const char* NO_NOTES = "no notes to export";
// Sixteen sixteenth steps make one 4/4 measure, which matches the `<divisions>` of 4 per quarter
// written below.
constexpr std::uint64_t STEPS_PER_MEASURE = 16;
// Limits the phase search to at most 64 candidates, each scored against all starts.
constexpr std::size_t MAX_PHASE_CANDIDATES = 64;
// MIDI pitch 60, middle C, is the lowest pitch counted as treble.
constexpr std::uint8_t LOWEST_TREBLE_PITCH = 60;
// Far beyond any recording (about 58 hours even at the fastest layout tempo); a note further out is
// a broken time, and laying out the silence before it would exhaust memory.
constexpr std::uint64_t MAX_STEPS = std::uint64_t{1} << 22;
constexpr std::size_t RESERVED_BYTES = 64 * 1024;

// A part holds pointers into the caller's note spans, so those spans must outlive the write;
// `treble` chooses the G clef over the F clef.
struct Part {
  std::string name;
  std::vector<const NoteEvent*> notes;
  bool treble = false;
};

// The defaulted ordering sorts by start, then end, then pitch, so notes sharing a start become
// adjacent.
struct Quantised {
  std::uint64_t start;
  std::uint64_t end;
  std::uint8_t pitch;
  auto operator<=>(const Quantised&) const = default;
};

// Notes sharing one start step; `end` is the earliest end among them, and each pitch appears only
// once.
struct Group {
  std::uint64_t start;
  std::uint64_t end;
  std::vector<std::uint8_t> pitches;
};

// A rest when `pitches` is empty; otherwise a note or chord.
struct Element {
  std::vector<std::uint8_t> pitches;
  // Length in steps; `place` sets the tie flags only when a note crosses a bar line.
  std::uint64_t duration = 0;
  bool tie_start = false;
  bool tie_stop = false;
};

using Measure = std::vector<Element>;

std::vector<Part> make_parts(std::span<const NamedNotes> tracks) {
  std::vector<Part> parts;
  // A lone track named "piano" becomes "piano (treble)" for pitches 60 and up and "piano (bass)"
  // for the rest; a staff left empty is omitted.
  if (tracks.size() == 1) {
    Part treble{std::string(tracks[0].name) + " (treble)", {}, true};
    Part bass{std::string(tracks[0].name) + " (bass)", {}, false};
    for (const NoteEvent& n : tracks[0].notes)
      (n.pitch >= LOWEST_TREBLE_PITCH ? treble : bass).notes.push_back(&n);
    if (!treble.notes.empty()) parts.push_back(std::move(treble));
    if (!bass.notes.empty()) parts.push_back(std::move(bass));
    return parts;
  }
  for (const NamedNotes& track : tracks) {
    if (track.notes.empty()) continue;
    Part part{std::string(track.name), {}, false};
    std::vector<std::uint8_t> pitches;
    for (const NoteEvent& n : track.notes) {
      part.notes.push_back(&n);
      pitches.push_back(n.pitch);
    }
    std::sort(pitches.begin(), pitches.end());
    // The clef follows the median pitch, taking the upper middle for even counts: pitches {55, 62}
    // give 62, which is treble.
    part.treble = pitches[pitches.size() / 2] >= LOWEST_TREBLE_PITCH;
    parts.push_back(std::move(part));
  }
  return parts;
}

// std::fmod(x, y) to the last bit for y > 0, without the bit-by-bit loop of the C library's fmod,
// which made the phase search the slowest part of the writer. The remainder x - q*y is exactly
// representable, so the fused multiply-add computes it exactly; when the rounded quotient overshoots
// by one, the remainder lies in [y/2, y) and adding y back is exact as well.
double exact_fmod(double x, double y) {
  const double ax = std::fabs(x);
  if (!(ax < y * 0x1p53)) return std::fmod(x, y);  // quotients beyond 2^53, infinities, NaN
  const double q = std::trunc(ax / y);
  double r = std::fma(-q, y, ax);
  if (r < 0)
    r += y;
  else if (r >= y)
    r -= y;
  return std::copysign(r, x);
}

// The result always lies in [0, step): x = -0.05 with step = 0.125 gives -0.05 + 0.125 = 0.075.
double wrap(double x, double step) {
  const double r = exact_fmod(x, step);
  return r < 0 ? r + step : r;
}

// The grid offset that brings the note starts closest to grid lines, tried at the first starts.
double choose_phase(const std::vector<Part>& parts, double step) {
  std::vector<double> starts;
  for (const Part& part : parts)
    for (const NoteEvent* n : part.notes) starts.push_back(n->start);
  double best_cost = std::numeric_limits<double>::max();
  double best_phase = 0;
  // Candidates come from the first 64 starts in part order, but each candidate's cost sums over
  // every start.
  const std::size_t candidates = std::min(starts.size(), MAX_PHASE_CANDIDATES);
  for (std::size_t c = 0; c < candidates; ++c) {
    const double phase = wrap(starts[c], step);
    double cost = 0;
    for (double t : starts) {
      const double d = wrap(t - phase, step);
      // Distance to the nearest grid line, whichever side it lies on.
      cost += std::min(d, step - d);
    }
    // The strict comparison keeps the earliest candidate when costs tie.
    if (cost < best_cost) {
      best_cost = cost;
      best_phase = phase;
    }
  }
  return best_phase;
}

// round((seconds - phase) / step) clamped below at 0; false when it lies beyond MAX_STEPS (or is
// not a number at all).
bool to_step(double seconds, double phase, double step, std::uint64_t& out) {
  // Example: seconds = 1.0, phase = 0.02 and step = 0.125 give round(7.84) = 8. Times before the
  // phase clamp to step 0.
  const double r = std::round((seconds - phase) / step);
  if (std::isnan(r) || r > static_cast<double>(MAX_STEPS)) return false;
  out = r > 0 ? static_cast<std::uint64_t>(r) : 0;
  return true;
}

// The measures of one part, each adding up to 16 steps; false when a note lies out of range.
bool lay_out(const Part& part, double phase, double step, std::vector<Measure>& measures) {
  std::vector<Quantised> quantised;
  quantised.reserve(part.notes.size());
  for (const NoteEvent* n : part.notes) {
    Quantised q{0, 0, n->pitch};
    if (!to_step(n->start, phase, step, q.start) || !to_step(n->end, phase, step, q.end)) return false;
    // A note that rounds to zero length still gets one step, so it is not lost.
    q.end = std::max(q.end, q.start + 1);
    quantised.push_back(q);
  }
  std::sort(quantised.begin(), quantised.end());

  std::vector<Group> groups;
  for (const Quantised& q : quantised) {
    // A new group starts at each distinct start step; later notes with that start join it.
    if (groups.empty() || groups.back().start != q.start) {
      groups.push_back({q.start, q.end, {q.pitch}});
      continue;
    }
    Group& g = groups.back();
    // A chord lasts as long as its shortest note.
    g.end = std::min(g.end, q.end);
    if (std::find(g.pitches.begin(), g.pitches.end(), q.pitch) == g.pitches.end())
      g.pitches.push_back(q.pitch);
  }
  // One voice per part: a note is cut where the next chord begins.
  for (std::size_t i = 0; i + 1 < groups.size(); ++i)
    groups[i].end = std::min(groups[i].end, groups[i + 1].start);

  // There is always one open measure, and `fill` counts the steps already used in it.
  measures.assign(1, {});
  std::uint64_t fill = 0;
  // Splits a duration across bar lines. Example: fill = 12 and d = 8 give 4 steps with tie_start,
  // then a new measure with 4 steps and tie_stop. Rests never get ties.
  const auto place = [&](std::vector<std::uint8_t> pitches, std::uint64_t d) {
    const bool rest = pitches.empty();
    bool started = false;
    while (d > 0) {
      const std::uint64_t room = STEPS_PER_MEASURE - fill;
      const std::uint64_t take = std::min(d, room);
      Element e{pitches, take, false, false};
      if (!rest) {
        e.tie_start = d > room;
        e.tie_stop = started;
        started = started || e.tie_start;
      }
      measures.back().push_back(std::move(e));
      fill += take;
      d -= take;
      // A full measure immediately opens the next one, so the last measure may be empty.
      if (fill == STEPS_PER_MEASURE) {
        measures.emplace_back();
        fill = 0;
      }
    }
  };
  // Where the previous group ended; any gap before the next group becomes a rest.
  std::uint64_t position = 0;
  for (Group& g : groups) {
    if (g.start > position) place({}, g.start - position);
    // Chord pitches are written lowest first, and later pitches get `<chord/>`.
    std::sort(g.pitches.begin(), g.pitches.end());
    place(std::move(g.pitches), g.end - g.start);
    position = g.end;
  }
  // Otherwise, a rest pads the last measure to its full 16 steps.
  if (fill == 0)
    measures.pop_back();  // the empty measure opened by the last full one
  else if (fill > 0)
    measures.back().push_back({{}, STEPS_PER_MEASURE - fill, false, false});
  return true;
}

// The notatable pieces of a duration within one measure (at most 16 steps), longest first.
std::vector<std::uint64_t> split_duration(std::uint64_t d) {
  // Lengths that one note type covers, plain or dotted. Any other length is split greedily by
  // `cuts`: 5 gives {4, 1}, 10 gives {8, 2} and 7 gives {6, 1}. Callers pass lengths of 1 to 16.
  constexpr std::array<std::uint64_t, 8> whole = {1, 2, 3, 4, 6, 8, 12, 16};
  constexpr std::array<std::uint64_t, 5> cuts = {16, 12, 8, 6, 4};
  std::vector<std::uint64_t> pieces;
  while (std::find(whole.begin(), whole.end(), d) == whole.end()) {
    const std::uint64_t cut =
        *std::find_if(cuts.begin(), cuts.end(), [&](std::uint64_t c) { return c <= d; });
    pieces.push_back(cut);
    d -= cut;
  }
  pieces.push_back(d);
  return pieces;
}

struct NoteType {
  std::string_view name;
  bool dotted;
};

// Takes a length from `split_duration`; the default case covers 16, a whole note.
NoteType note_type(std::uint64_t steps) {
  switch (steps) {
    case 1:
      return {"16th", false};
    case 2:
      return {"eighth", false};
    case 3:
      return {"eighth", true};
    case 4:
      return {"quarter", false};
    case 6:
      return {"quarter", true};
    case 8:
      return {"half", false};
    case 12:
      return {"half", true};
    default:
      return {"whole", false};
  }
}

struct Spelling {
  char step;
  int alter;
};

// Negative fifths spell accidentals as flats, otherwise as sharps: pitch 61 is D flat at -2 fifths
// and C sharp at 0.
Spelling spell(std::uint8_t pitch, std::int8_t fifths) {
  static constexpr std::array<Spelling, 12> sharps = {{{'C', 0},
                                                       {'C', 1},
                                                       {'D', 0},
                                                       {'D', 1},
                                                       {'E', 0},
                                                       {'F', 0},
                                                       {'F', 1},
                                                       {'G', 0},
                                                       {'G', 1},
                                                       {'A', 0},
                                                       {'A', 1},
                                                       {'B', 0}}};
  static constexpr std::array<Spelling, 12> flats = {{{'C', 0},
                                                      {'D', -1},
                                                      {'D', 0},
                                                      {'E', -1},
                                                      {'E', 0},
                                                      {'F', 0},
                                                      {'G', -1},
                                                      {'G', 0},
                                                      {'A', -1},
                                                      {'A', 0},
                                                      {'B', -1},
                                                      {'B', 0}}};
  return (fifths < 0 ? flats : sharps)[pitch % 12];
}

// An append-only text buffer: `line` writes the indentation, and the operators chain on the same
// line.
class Document {
 public:
  Document() { out_.reserve(RESERVED_BYTES); }

  Document& line(int indent) {
    out_.append(static_cast<std::size_t>(indent), ' ');
    return *this;
  }
  Document& operator<<(std::string_view s) {
    out_ += s;
    return *this;
  }
  Document& operator<<(char c) {
    out_ += c;
    return *this;
  }
  Document& operator<<(long long v) {
    // Twenty-four characters hold any long long, whose longest form is 20 characters with the
    // sign.
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    return *this;
  }
  // Only &, < and > need escaping in element content.
  Document& escaped(std::string_view s) {
    for (char c : s) {
      if (c == '&')
        out_ += "&amp;";
      else if (c == '<')
        out_ += "&lt;";
      else if (c == '>')
        out_ += "&gt;";
      else
        out_ += c;
    }
    return *this;
  }
  const std::string& text() const { return out_; }

 private:
  std::string out_;
};

// Always with a decimal point, whatever locale the window toolkit has set for the process; an exact
// half goes to the even neighbour, which is what the direction wants. The buffer holds any double.
std::string format_decimals(double v, int decimals) {
  char buf[512];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

// Each piece becomes one `<note>` per pitch, or a single rest. Within one element every piece but
// the last starts a tie and every piece but the first stops one, while the element's own flags
// apply at its outer edges.
void write_element(Document& doc, const Element& e, std::int8_t fifths) {
  const std::vector<std::uint64_t> pieces = split_duration(e.duration);
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const NoteType type = note_type(pieces[k]);
    const bool last = k + 1 == pieces.size();
    const bool tie_start = !e.pitches.empty() && (!last || e.tie_start);
    const bool tie_stop = !e.pitches.empty() && (k > 0 || e.tie_stop);
    const std::size_t count = std::max<std::size_t>(e.pitches.size(), 1);
    for (std::size_t p = 0; p < count; ++p) {
      doc.line(3) << "<note>\n";
      if (e.pitches.empty()) {
        doc.line(4) << "<rest/>\n";
      } else {
        if (p > 0) doc.line(4) << "<chord/>\n";
        const std::uint8_t pitch = e.pitches[p];
        const Spelling s = spell(pitch, fifths);
        doc.line(4) << "<pitch><step>" << s.step << "</step>";
        if (s.alter != 0) doc << "<alter>" << static_cast<long long>(s.alter) << "</alter>";
        // Octave is pitch / 12 - 1, so pitch 60 is in octave 4.
        doc << "<octave>" << (static_cast<long long>(pitch / 12) - 1) << "</octave></pitch>\n";
      }
      doc.line(4) << "<duration>" << static_cast<long long>(pieces[k]) << "</duration>\n";
      if (tie_stop) doc.line(4) << "<tie type=\"stop\"/>\n";
      if (tie_start) doc.line(4) << "<tie type=\"start\"/>\n";
      doc.line(4) << "<type>" << type.name << "</type>\n";
      if (type.dotted) doc.line(4) << "<dot/>\n";
      if (tie_start || tie_stop) {
        doc.line(4) << "<notations>";
        if (tie_stop) doc << "<tied type=\"stop\"/>";
        if (tie_start) doc << "<tied type=\"start\"/>";
        doc << "</notations>\n";
      }
      doc.line(3) << "</note>\n";
    }
  }
}

}  // namespace

// Indexed by tonic modulo 12, counted from C: a G major tonic (7) gives 1, an A minor tonic (9)
// gives 0, and no key gives 0.
std::int8_t key_fifths(const std::optional<Key>& key) {
  static constexpr std::array<std::int8_t, 12> major = {0, -5, 2, -3, 4, -1, 6, 1, -4, 3, -2, 5};
  static constexpr std::array<std::int8_t, 12> minor = {-3, 4, -1, -6, 1, -4, 3, -2, 5, 0, -5, 2};
  if (!key) return 0;
  return (key->mode == Mode::Minor ? minor : major)[key->tonic % 12];
}

base::Status write(const std::filesystem::path& path, std::span<const NamedNotes> tracks,
                   const ScoreMeta& meta, const base::FileSink& sink) {
  const std::vector<Part> parts = make_parts(tracks);
  if (parts.empty()) return base::fail(NO_NOTES);

  // A tempo that is not a number cannot be laid out; the detector never gives one.
  const double bpm = std::isnan(meta.tempo) ? 120.0 : std::clamp(meta.tempo, 20.0, 300.0);
  // One step is a sixteenth note: at 120 bpm, 0.5 s / 4 = 0.125 s.
  const double step = (60.0 / bpm) * 0.25;
  const double phase = choose_phase(parts, step);

  Document doc;
  doc << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<!DOCTYPE score-partwise PUBLIC \"-//Recordare//DTD MusicXML 3.1 Partwise//EN\" "
         "\"http://www.musicxml.org/dtds/partwise.dtd\">\n"
      << "<score-partwise version=\"3.1\">\n";
  doc.line(1) << "<part-list>\n";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    doc.line(2) << "<score-part id=\"P" << static_cast<long long>(i + 1) << "\"><part-name>";
    doc.escaped(parts[i].name) << "</part-name></score-part>\n";
  }
  doc.line(1) << "</part-list>\n";

  // This vector is reused by every part; `lay_out` replaces its contents each time.
  std::vector<Measure> measures;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!lay_out(parts[i], phase, step, measures))
      return base::writing_failed(path, base::Error("a note lies too far from the start"));
    doc.line(1) << "<part id=\"P" << static_cast<long long>(i + 1) << "\">\n";
    for (std::size_t m = 0; m < measures.size(); ++m) {
      doc.line(2) << "<measure number=\"" << static_cast<long long>(m + 1) << "\">\n";
      // Divisions, key, time and clef are written only in each part's first measure; with 4
      // divisions, every duration counts sixteenths.
      if (m == 0) {
        doc.line(3) << "<attributes>\n";
        doc.line(4) << "<divisions>4</divisions>\n";
        doc.line(4) << "<key><fifths>" << static_cast<long long>(meta.fifths) << "</fifths></key>\n";
        doc.line(4) << "<time><beats>4</beats><beat-type>4</beat-type></time>\n";
        doc.line(4) << (parts[i].treble ? "<clef><sign>G</sign><line>2</line></clef>\n"
                                        : "<clef><sign>F</sign><line>4</line></clef>\n");
        doc.line(3) << "</attributes>\n";
        // The tempo direction is written only once, in the first part.
        if (i == 0) {
          doc.line(3)
              << "<direction placement=\"above\"><direction-type><metronome><beat-unit>quarter</beat-unit>"
              << "<per-minute>" << format_decimals(meta.tempo, 0)
              << "</per-minute></metronome></direction-type><sound tempo=\"" << format_decimals(meta.tempo, 2)
              << "\"/></direction>\n";
        }
      }
      for (const Element& e : measures[m]) write_element(doc, e, meta.fifths);
      doc.line(2) << "</measure>\n";
    }
    doc.line(1) << "</part>\n";
  }
  doc << "</score-partwise>\n";
  return sink(path, doc.text());
}

}  // namespace transcription::musicxml
