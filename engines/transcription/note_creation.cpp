#include "engines/transcription/note_creation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>

namespace transcription {
namespace {

constexpr int COLUMNS = static_cast<int>(PITCH_COLS);
constexpr int LOWEST_PITCH = 21;
constexpr int CONTOUR_COLUMNS = static_cast<int>(CONTOUR_COLS);
constexpr int CONTOURS_PER_SEMITONE = 3;
// Quiet frames in a row that end a note, whatever the minimum length.
constexpr std::int64_t QUIET_FRAMES = 11;
constexpr int BEND_RADIUS = 25;
constexpr double BEND_VARIANCE_TWICE = 50.0;  // 2 × 5², the Gaussian's standard deviation is 5 columns
constexpr double SECONDS_PER_FRAME = 256.0 / SAMPLE_RATE;
// A network window of 43844 samples spans 171.265625 hops but yields 172 frames; every 172 frames
// the times are pulled back by that surplus (188 samples) plus 1.8 ms.
constexpr std::int64_t CORRECTION_PERIOD = 172;
constexpr double CORRECTION_SECONDS = 0.010326077097505668;

struct NoteRecord {
  std::int64_t start;
  std::int64_t end;
  int column;
  double amplitude;
};

// A dense R × 88 working copy of an activation matrix, with NaN read as 0 so that every comparison
// below is a total order.
struct Grid {
  std::vector<float> v;
  std::int64_t rows = 0;

  explicit Grid(const Matrix& m) : v(m.data), rows(static_cast<std::int64_t>(m.rows)) {
    for (float& x : v)
      if (std::isnan(x)) x = 0.0f;
  }
  float* row(std::int64_t r) { return v.data() + r * COLUMNS; }
  const float* row(std::int64_t r) const { return v.data() + r * COLUMNS; }
  float& at(std::int64_t r, int c) { return v[r * COLUMNS + c]; }
  float at(std::int64_t r, int c) const { return v[r * COLUMNS + c]; }
};

// The activation column of a frequency, clamped to 0..88 (88 meaning above every column).
int frequency_column(double hz) {
  const double col = std::round(12.0 * std::log2(hz / 440.0) + 69.0 - LOWEST_PITCH);
  if (!(col > 0.0)) return 0;  // also NaN, from a frequency below zero
  return col >= COLUMNS ? COLUMNS : static_cast<int>(col);
}

void clear_columns(Grid& g, int from, int to) {
  for (std::int64_t r = 0; r < g.rows; ++r) std::fill(g.row(r) + from, g.row(r) + to, 0.0f);
}

void mask_frequencies(Grid& f, Grid& o, const NoteConfig& config) {
  if (config.max_freq_hz) {
    const int b = frequency_column(*config.max_freq_hz);
    if (b < COLUMNS) {
      clear_columns(f, b, COLUMNS);
      clear_columns(o, b, COLUMNS);
    }
  }
  if (config.min_freq_hz) {
    const int b = frequency_column(*config.min_freq_hz);
    clear_columns(f, 0, b);
    clear_columns(o, 0, b);
  }
}

// Rises of the frame activations over one and two frames, scaled so that their peak matches the
// network's strongest onset, merged into the onsets. Kept in 32-bit floats throughout.
void add_derived_onsets(const Grid& f, Grid& o) {
  std::vector<float> d(f.v.size(), 0.0f);
  for (std::int64_t r = 2; r < f.rows; ++r)
    for (int c = 0; c < COLUMNS; ++c) {
      const float x = f.at(r, c);
      d[r * COLUMNS + c] = std::max(0.0f, std::min(x - f.at(r - 1, c), x - f.at(r - 2, c)));
    }
  const float max_o = o.v.empty() ? 0.0f : *std::max_element(o.v.begin(), o.v.end());
  const float max_d = d.empty() ? 0.0f : *std::max_element(d.begin(), d.end());
  const float scale = max_d > 0.0f ? max_o / max_d : 0.0f;
  for (std::size_t i = 0; i < d.size(); ++i) o.v[i] = std::max(o.v[i], scale * d[i]);
}

// Onset peaks, latest frame first and within a frame highest column first.
std::vector<std::pair<std::int64_t, int>> onset_peaks(const Grid& o, float threshold) {
  std::vector<std::pair<std::int64_t, int>> peaks;
  for (std::int64_t r = o.rows - 2; r >= 1; --r)
    for (int c = COLUMNS - 1; c >= 0; --c) {
      const float x = o.at(r, c);
      if (x > o.at(r - 1, c) && x > o.at(r + 1, c) && x >= threshold) peaks.emplace_back(r, c);
    }
  return peaks;
}

double mean_activation(const Grid& f, std::int64_t from, std::int64_t to, int c) {
  double sum = 0.0;
  for (std::int64_t r = from; r < to; ++r) sum += static_cast<double>(f.at(r, c));
  return sum / static_cast<double>(to - from);
}

void clear_neighbourhood(Grid& e, std::int64_t r, int c) {
  e.at(r, c) = 0.0f;
  if (c < COLUMNS - 1) e.at(r, c + 1) = 0.0f;
  if (c > 0) e.at(r, c - 1) = 0.0f;
}

// Onset-led notes: each peak extends forward until 11 quiet frames; long enough stretches become notes
// and are consumed from E together with the neighbouring columns.
void onset_pass(const Grid& f, Grid& e, const std::vector<std::pair<std::int64_t, int>>& peaks,
                float threshold, double min_len, std::vector<NoteRecord>& notes) {
  const std::int64_t last = e.rows - 1;  // the last row is never walked into
  for (const auto& [r, c] : peaks) {
    std::int64_t i = r + 1;
    std::int64_t k = 0;
    while (i < last && k < QUIET_FRAMES) {
      k = e.at(i, c) < threshold ? k + 1 : 0;
      ++i;
    }
    const std::int64_t end = i - k;
    if (static_cast<double>(end - r) <= min_len) continue;
    for (std::int64_t row = r; row < end; ++row) clear_neighbourhood(e, row, c);
    notes.push_back({r, end, c, mean_activation(f, r, end, c)});
  }
}

// Everything a residual round does once its maximum (m, c) is known: the cell itself, the walks
// forward and backward, and the note if the stretch is long enough. Returns the rows it changed.
std::pair<std::int64_t, std::int64_t> residual_round(const Grid& f, Grid& e, std::int64_t m, int c,
                                                     float threshold, double min_len,
                                                     std::vector<NoteRecord>& notes) {
  const std::int64_t last = e.rows - 1;
  e.at(m, c) = 0.0f;
  std::int64_t lo = m;
  std::int64_t hi = m;

  std::int64_t end = m;
  if (m + 1 < last) {
    std::int64_t i = m + 1;
    std::int64_t k = 0;
    for (;; ++i) {
      k = e.at(i, c) < threshold ? k + 1 : 0;
      clear_neighbourhood(e, i, c);
      if (i + 1 >= last || k >= QUIET_FRAMES) break;
    }
    hi = i;
    end = i - k;
  }

  std::int64_t start = m;
  if (m - 1 >= 1) {
    std::int64_t i = m - 1;
    std::int64_t k = 0;
    for (;; --i) {
      k = e.at(i, c) < threshold ? k + 1 : 0;
      clear_neighbourhood(e, i, c);
      if (i < 2 || k >= QUIET_FRAMES) break;
    }
    lo = i;
    start = i + k;
  }

  if (static_cast<double>(end - start) > min_len)
    notes.push_back({start, end, c, mean_activation(f, start, end, c)});
  return {lo, hi};
}

// The stopping level of the residual pass. Cleared cells hold 0, so a level below 0 would never be
// reached and the pass would not end.
float residual_stop(float frame_threshold) { return frame_threshold > 0.0f ? frame_threshold : 0.0f; }

void residual_pass_rescanning(const Grid& f, Grid& e, float threshold, double min_len,
                              std::vector<NoteRecord>& notes) {
  const float stop = residual_stop(threshold);
  while (!e.v.empty()) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < e.v.size(); ++i)
      if (e.v[i] > e.v[best]) best = i;
    if (e.v[best] <= stop) break;
    residual_round(f, e, static_cast<std::int64_t>(best / COLUMNS), static_cast<int>(best % COLUMNS),
                   threshold, min_len, notes);
  }
}

// The maximum of E in scan order without rescanning it: every row keeps its own maximum (first
// column of equal values), and a tournament tree over the rows keeps the best row, the lower row
// winning ties. A round changes only the rows its walks visited, so only those are refreshed.
class MaxTracker {
 public:
  explicit MaxTracker(const Grid& e) : e_(e), rows_(e.rows) {
    size_ = 1;
    while (size_ < rows_) size_ *= 2;
    row_col_.assign(static_cast<std::size_t>(rows_), 0);
    row_max_.assign(static_cast<std::size_t>(rows_), 0.0f);
    tree_.assign(static_cast<std::size_t>(2 * size_), -1);
    for (std::int64_t r = 0; r < rows_; ++r) {
      scan_row(r);
      tree_[size_ + r] = r;
    }
    for (std::int64_t n = size_ - 1; n >= 1; --n) tree_[n] = pick(tree_[2 * n], tree_[2 * n + 1]);
  }

  // The row and column of the first of the largest values.
  std::int64_t best_row() const { return tree_[1]; }
  int best_column() const { return row_col_[tree_[1]]; }
  float best_value() const { return row_max_[tree_[1]]; }

  // Rows lo..hi changed.
  void refresh(std::int64_t lo, std::int64_t hi) {
    for (std::int64_t r = lo; r <= hi; ++r) scan_row(r);
    std::int64_t a = (size_ + lo) / 2;
    std::int64_t b = (size_ + hi) / 2;
    while (a >= 1) {
      for (std::int64_t n = a; n <= b; ++n) tree_[n] = pick(tree_[2 * n], tree_[2 * n + 1]);
      a /= 2;
      b /= 2;
    }
  }

 private:
  void scan_row(std::int64_t r) {
    const float* row = e_.row(r);
    int best = 0;
    for (int c = 1; c < COLUMNS; ++c)
      if (row[c] > row[best]) best = c;
    row_col_[r] = best;
    row_max_[r] = row[best];
  }

  // Of two rows (−1 for none), the one whose maximum comes first in scan order; a < b always.
  std::int64_t pick(std::int64_t a, std::int64_t b) const {
    if (b < 0) return a;
    if (a < 0) return b;
    return row_max_[b] > row_max_[a] ? b : a;
  }

  const Grid& e_;
  std::int64_t rows_;
  std::int64_t size_;
  std::vector<int> row_col_;
  std::vector<float> row_max_;
  std::vector<std::int64_t> tree_;
};

void residual_pass_tracked(const Grid& f, Grid& e, float threshold, double min_len,
                           std::vector<NoteRecord>& notes) {
  if (e.rows == 0) return;
  const float stop = residual_stop(threshold);
  MaxTracker tracker(e);
  while (tracker.best_value() > stop) {
    const auto [lo, hi] =
        residual_round(f, e, tracker.best_row(), tracker.best_column(), threshold, min_len, notes);
    tracker.refresh(lo, hi);
  }
}

// Per frame, the offset of the contour column with the largest Gaussian-weighted activation from the
// note's own column, in thirds of a semitone.
std::vector<std::int32_t> pitch_bends(const Matrix& contours,
                                      const std::array<double, 2 * BEND_RADIUS + 1>& w,
                                      const NoteRecord& note) {
  const int q = CONTOURS_PER_SEMITONE * note.column;
  const int lo = std::max(q - BEND_RADIUS, 0);
  const int hi = std::min(q + BEND_RADIUS, CONTOUR_COLUMNS - 1);
  std::vector<std::int32_t> bends;
  bends.reserve(static_cast<std::size_t>(note.end - note.start));
  for (std::int64_t fr = note.start; fr < note.end; ++fr) {
    const float* row = contours.row(static_cast<std::uint64_t>(fr));
    int best = lo;
    double best_value = -std::numeric_limits<double>::infinity();
    for (int b = lo; b <= hi; ++b) {
      const double v = w[b - q + BEND_RADIUS] * static_cast<double>(row[b]);
      if (v > best_value) {
        best_value = v;
        best = b;
      }
    }
    bends.push_back(best - q);
  }
  return bends;
}

double frame_time(std::int64_t i) {
  return static_cast<double>(i) * SECONDS_PER_FRAME -
         static_cast<double>(i / CORRECTION_PERIOD) * CORRECTION_SECONDS;
}

bool well_formed(const Matrix& m, std::uint64_t cols) {
  return m.cols == cols && m.data.size() == m.rows * cols;
}

enum class ResidualSearch { Tracked, Rescanning };

std::vector<NoteEvent> to_notes(const ModelOutput& output, const NoteConfig& config, ResidualSearch search) {
  // Other shapes would be read out of bounds; the network never produces them.
  if (!well_formed(output.frames, COLUMNS) || !well_formed(output.onsets, COLUMNS) ||
      output.onsets.rows != output.frames.rows)
    return {};
  const bool bends = config.compute_pitch_bends && well_formed(output.contours, CONTOUR_COLUMNS) &&
                     output.contours.rows == output.frames.rows;
  Grid f(output.frames);
  Grid o(output.onsets);
  mask_frequencies(f, o, config);
  if (config.onsets_from_frames) add_derived_onsets(f, o);
  const auto peaks =
      o.rows < 3 ? std::vector<std::pair<std::int64_t, int>>{} : onset_peaks(o, config.onset_threshold);

  double min_len = std::round(config.min_note_len_ms / 1000.0 * static_cast<double>(FRAMES_PER_SECOND));
  if (std::isnan(min_len)) min_len = 0.0;

  Grid e = f;
  std::vector<NoteRecord> records;
  onset_pass(f, e, peaks, config.frame_threshold, min_len, records);
  if (config.residual_pass) {
    if (search == ResidualSearch::Tracked)
      residual_pass_tracked(f, e, config.frame_threshold, min_len, records);
    else
      residual_pass_rescanning(f, e, config.frame_threshold, min_len, records);
  }

  std::array<double, 2 * BEND_RADIUS + 1> weights{};
  for (int j = 0; j <= 2 * BEND_RADIUS; ++j) {
    const double x = j - BEND_RADIUS;
    weights[j] = std::exp(-(x * x) / BEND_VARIANCE_TWICE);
  }

  std::vector<NoteEvent> notes;
  notes.reserve(records.size());
  for (const NoteRecord& r : records) {
    NoteEvent n;
    n.start = frame_time(r.start);
    n.end = frame_time(r.end);
    n.pitch = static_cast<std::uint8_t>(r.column + LOWEST_PITCH);
    n.amplitude = r.amplitude;
    if (bends) n.pitch_bends = pitch_bends(output.contours, weights, r);
    notes.push_back(std::move(n));
  }
  return notes;
}

}  // namespace

std::vector<NoteEvent> model_output_to_notes(const ModelOutput& output, const NoteConfig& config) {
  return to_notes(output, config, ResidualSearch::Tracked);
}

std::vector<NoteEvent> model_output_to_notes_rescanning(const ModelOutput& output, const NoteConfig& config) {
  return to_notes(output, config, ResidualSearch::Rescanning);
}

void drop_overlapping_pitch_bends(std::vector<NoteEvent>& notes) {
  if (notes.size() < 2) return;
  std::stable_sort(notes.begin(), notes.end(), [](const NoteEvent& a, const NoteEvent& b) {
    return std::tie(a.start, a.end, a.pitch, a.amplitude) < std::tie(b.start, b.end, b.pitch, b.amplitude);
  });
  for (std::size_t i = 0; i < notes.size(); ++i)
    for (std::size_t j = i + 1; j < notes.size() && notes[j].start < notes[i].end; ++j) {
      notes[i].pitch_bends.reset();
      notes[j].pitch_bends.reset();
    }
}

}  // namespace transcription
