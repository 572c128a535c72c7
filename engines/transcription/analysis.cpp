/*
 * Estimates tempo and key from transcription output. detect_tempo sums the onset matrices of all
 * tracks, collapses each frame to one mean-centred envelope value, and picks the autocorrelation
 * lag with the highest normalised score, refined by a parabola and turned into beats per minute.
 * detect_key builds a duration × amplitude pitch-class histogram and scores all 24 tonic and mode
 * pairs against the two profiles by correlation.
 */
#include "engines/transcription/analysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace transcription {
namespace {

// Lags are counted in frames: at 86 frames a second, lag 25 is 206.4 BPM and lag 86 is 60 BPM.
constexpr std::uint64_t MIN_TEMPO_FRAMES = FRAMES_PER_SECOND;  // one second of frames
constexpr std::uint64_t MIN_LAG = 25;
constexpr std::uint64_t MAX_LAG = FRAMES_PER_SECOND;  // one beat a second
constexpr double MIN_CURVATURE = 1e-12;
// Beats per minute are LAG_TO_BPM / lag, so a lag of 43 frames gives 120.
constexpr double LAG_TO_BPM = 60.0 * static_cast<double>(FRAMES_PER_SECOND);

// Krumhansl-Kessler probe-tone profiles, tonic first.
constexpr std::array<double, 12> MAJOR_PROFILE = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                                  2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
constexpr std::array<double, 12> MINOR_PROFILE = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                                  2.54, 4.75, 3.98, 2.69, 3.34, 3.17};
// Precomputed sums of the two profiles, passed to correlation as y_sum.
constexpr double MAJOR_PROFILE_SUM = 41.79;
constexpr double MINOR_PROFILE_SUM = 44.51;

constexpr std::array<const char*, 12> TONIC_NAMES = {"C",  "C#", "D",  "D#", "E",  "F",
                                                     "F#", "G",  "G#", "A",  "A#", "B"};

// Pearson correlation of a histogram with a profile; it returns 0 when either has no variance, for
// example an all-zero or perfectly flat histogram.
double correlation(const std::array<double, 12>& x, const std::array<double, 12>& y, double y_sum) {
  double x_sum = 0.0;
  for (double v : x) x_sum += v;
  const double mx = x_sum / 12.0;
  const double my = y_sum / 12.0;
  double num = 0.0, dx = 0.0, dy = 0.0;
  for (int i = 0; i < 12; ++i) {
    const double a = x[i] - mx;
    const double b = y[i] - my;
    num += a * b;
    dx += a * a;
    dy += b * b;
  }
  return dx > 0.0 && dy > 0.0 ? num / std::sqrt(dx * dy) : 0.0;
}

}  // namespace

std::optional<double> detect_tempo(std::span<const Matrix> onsets) {
  if (onsets.empty()) return std::nullopt;
  std::uint64_t rows = onsets.front().rows;
  for (const Matrix& m : onsets) rows = std::min(rows, m.rows);
  const std::uint64_t cols = onsets.front().cols;
  if (rows < MIN_TEMPO_FRAMES) return std::nullopt;

  // Summed in 32-bit floats, track by track, as the activations come.
  std::vector<float> sum(rows * cols, 0.0f);
  for (const Matrix& m : onsets) {
    const std::uint64_t shared = std::min(cols, m.cols);  // a narrower matrix adds only what it has
    for (std::uint64_t r = 0; r < rows; ++r)
      for (std::uint64_t c = 0; c < shared; ++c) sum[r * cols + c] += m.at(r, c);
  }

  // Each frame's onset values are summed across columns into a one-dimensional envelope, which is
  // then centred on its mean.
  std::vector<double> env(rows, 0.0);
  double total = 0.0;
  for (std::uint64_t r = 0; r < rows; ++r) {
    double v = 0.0;
    for (std::uint64_t c = 0; c < cols; ++c) v += static_cast<double>(sum[r * cols + c]);
    env[r] = v;
    total += v;
  }
  const double mean = total / static_cast<double>(rows);
  double energy = 0.0;
  for (double& v : env) {
    v -= mean;
    energy += v * v;
  }
  if (!(energy > 0.0)) return std::nullopt;

  const std::uint64_t max_lag = std::min(MAX_LAG, rows - 1);
  std::vector<double> rho(max_lag + 1, 0.0);
  std::uint64_t best = MIN_LAG;
  double best_rho = std::numeric_limits<double>::lowest();
  for (std::uint64_t lag = MIN_LAG; lag <= max_lag; ++lag) {
    double acc = 0.0;
    for (std::uint64_t i = lag; i < rows; ++i) acc += env[i] * env[i - lag];
    // Dividing by the lag-zero sum keeps |rho| ≤ 1, and the strict > keeps the shortest lag on
    // ties.
    rho[lag] = acc / energy;
    if (rho[lag] > best_rho) {
      best_rho = rho[lag];
      best = lag;
    }
  }

  double lag = static_cast<double>(best);
  // Only an interior peak has both neighbours in rho. For example, neighbours 0.4 and 0.2 around a
  // peak of 0.5 give d = -0.4 and lag = best - 0.25, which moves toward the stronger neighbour.
  if (best > MIN_LAG && best < max_lag) {
    const double a = rho[best - 1];
    const double b = rho[best + 1];
    const double d = a - 2.0 * rho[best] + b;
    if (std::fabs(d) > MIN_CURVATURE) lag = static_cast<double>(best) + 0.5 * (a - b) / d;
  }
  return LAG_TO_BPM / lag;
}

std::optional<Key> detect_key(std::span<const NoteEvent> notes) {
  if (notes.empty()) return std::nullopt;
  std::array<double, 12> histogram{};
  for (const NoteEvent& n : notes) histogram[n.pitch % 12] += (n.end - n.start) * n.amplitude;

  std::optional<Key> best;
  double best_r = 0.0;
  for (int t = 0; t < 12; ++t) {
    std::array<double, 12> x{};
    // The rotation puts tonic t at index 0, aligned with the profiles' first entry; for t = 7,
    // x[0] is histogram[7].
    for (int i = 0; i < 12; ++i) x[i] = histogram[(i + t) % 12];
    const double major = correlation(x, MAJOR_PROFILE, MAJOR_PROFILE_SUM);
    // The first candidate is always taken, so all-zero correlations still yield C major. Later
    // keys need a strictly higher score, and minor must beat the major of the same tonic.
    if (!best || major > best_r) {
      best_r = major;
      best = Key{static_cast<std::uint8_t>(t), Mode::Major};
    }
    const double minor = correlation(x, MINOR_PROFILE, MINOR_PROFILE_SUM);
    if (minor > best_r) {
      best_r = minor;
      best = Key{static_cast<std::uint8_t>(t), Mode::Minor};
    }
  }
  return best;
}

std::string key_name(const Key& key) {
  // The modulo keeps an out-of-range tonic inside the name table.
  return std::string(TONIC_NAMES[key.tonic % 12]) + (key.mode == Mode::Major ? " major" : " minor");
}

}  // namespace transcription
