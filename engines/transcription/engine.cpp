/*
 * Loads the transcription network into an ONNX Runtime session and runs it over a whole recording.
 * Session creation rejects a model that lacks the expected input or any of the three outputs, so a
 * bad model fails at load time rather than at the first run. `run_network` reuses one input
 * buffer: for each window it refills the buffer, runs the session, checks the shape of each output
 * and copies that output's kept rows into the matching block of three preallocated matrices. At
 * the end, the matrices are trimmed or extended to the row count derived from the sample count.
 */
#include "engines/transcription/engine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "engines/common/memory.h"
#include "models/embedded_model.h"

namespace transcription {
namespace {

namespace ort = common::ort;

// Column count each output must have, indexed in step with OUTPUT_NAMES, so entry o checks output
// o.
constexpr std::array<std::size_t, 3> OUTPUT_COLS = {PITCH_COLS, PITCH_COLS, CONTOUR_COLS};

// Checks the names once, when the session is created, so that `run_network` can pass them to Run
// without further checks.
base::Status require_names(OrtSession* session) {
  auto inputs = ort::input_names(session);
  if (!inputs) return std::unexpected(inputs.error());
  auto outputs = ort::output_names(session);
  if (!outputs) return std::unexpected(outputs.error());
  if (std::find(inputs->begin(), inputs->end(), INPUT_NAME) == inputs->end())
    return base::fail(std::string("ort: the network has no input ") + INPUT_NAME);
  for (const char* name : OUTPUT_NAMES) {
    if (std::find(outputs->begin(), outputs->end(), name) == outputs->end())
      return base::fail(std::string("ort: the network has no output ") + name);
  }
  return {};
}

Matrix zeros(std::uint64_t rows, std::uint64_t cols) {
  return Matrix{common::zeros_huge<float>(rows * cols), rows, cols};
}

}  // namespace

base::Result<Engine> Engine::create() { return from_model(embedded_model()); }

base::Result<Engine> Engine::from_model(std::span<const std::byte> model) {
  auto env = ort::env();
  if (!env) return std::unexpected(env.error());
  auto options = ort::layout_optimised_options();
  if (!options) return std::unexpected(options.error());
  OrtSession* raw = nullptr;
  if (auto s =
          ort::e(ort::api().CreateSessionFromArray(*env, model.data(), model.size(), options->get(), &raw));
      !s)
    return std::unexpected(s.error());
  // The session is owned by the smart pointer only after creation succeeded; every later failure
  // releases it on return.
  ort::SessionPtr session(raw);
  if (auto s = require_names(session.get()); !s) return std::unexpected(s.error());
  return Engine(std::move(session));
}

void fill_window(std::span<const float> samples, std::uint64_t k, std::span<float> window) {
  // Sample i = k * HOP - LEAD_ZEROS + j lands at position j; positions outside the recording stay zero.
  const std::int64_t n = static_cast<std::int64_t>(samples.size());
  // This can be negative: for k = 0, first = -3840, so positions 0..3839 stay zero. For k = 1,
  // first = 32324 and to = min(76168, n); with n = 50000, samples 32324..49999 land at positions
  // 0..17675.
  const std::int64_t first = static_cast<std::int64_t>(k * HOP) - static_cast<std::int64_t>(LEAD_ZEROS);
  const std::int64_t from = std::max<std::int64_t>(first, 0);
  const std::int64_t to = std::min<std::int64_t>(first + static_cast<std::int64_t>(WINDOW_LEN), n);
  std::fill(window.begin(), window.end(), 0.0f);
  if (to > from)
    std::memcpy(window.data() + (from - first), samples.data() + from, (to - from) * sizeof(float));
}

base::Outcome<ModelOutput> run_network(Engine& engine, std::span<const float> samples,
                                       const common::ProgressCallback& progress) {
  const std::uint64_t n = samples.size();
  if (n == 0) return base::Error(std::string(common::EMPTY_INPUT));
  // Example: n = 22050 gives rows = 86 and windows = (22050 + 3840 + 36163) / 36164 = 1, so 142
  // rows are stitched and then cut to 86.
  const std::uint64_t rows = n * FRAMES_PER_SECOND / SAMPLE_RATE;
  const std::uint64_t windows = window_count(n);

  std::array<Matrix, 3> out = {zeros(KEPT_ROWS * windows, PITCH_COLS), zeros(KEPT_ROWS * windows, PITCH_COLS),
                               zeros(KEPT_ROWS * windows, CONTOUR_COLS)};

  // The input tensor wraps this buffer, refilled for every window.
  std::vector<float> window(WINDOW_LEN);
  // Shape {1, WINDOW_LEN, 1}: a batch of one window of mono samples.
  auto input = ort::float_tensor(window.data(), window.size(), {1, static_cast<int64_t>(WINDOW_LEN), 1});
  if (!input) return input.error();
  const OrtValue* inputs[] = {input->get()};
  const char* input_names[] = {INPUT_NAME};

  for (std::uint64_t k = 0; k < windows; ++k) {
    // A false answer stops the run before window k, and the partly filled matrices are discarded.
    if (!progress(k, windows)) return base::Cancelled{};

    fill_window(samples, k, window);

    std::array<OrtValue*, 3> raw_outputs{};
    if (auto s = ort::e(ort::api().Run(engine.session(), nullptr, input_names, inputs, 1, OUTPUT_NAMES.data(),
                                       OUTPUT_NAMES.size(), raw_outputs.data()));
        !s)
      return s.error();
    std::array<ort::ValuePtr, 3> outputs;
    // The raw outputs are wrapped at once so that each early return below releases all three.
    for (std::size_t o = 0; o < 3; ++o) outputs[o].reset(raw_outputs[o]);

    for (std::size_t o = 0; o < 3; ++o) {
      auto view = ort::float_data(outputs[o].get());
      if (!view) return view.error();
      const std::size_t cols = OUTPUT_COLS[o];
      const auto& shape = view->shape;
      // The copy below reads rows FIRST_KEPT_ROW through FIRST_KEPT_ROW + KEPT_ROWS - 1, so at
      // least 157 rows with exactly `cols` columns are required.
      if (shape.size() != 3 || shape[0] != 1 || shape[1] < static_cast<int64_t>(FIRST_KEPT_ROW + KEPT_ROWS) ||
          shape[2] != static_cast<int64_t>(cols))
        return base::Error(std::string("ort: output ") + OUTPUT_NAMES[o] + " has an unexpected shape");
      // Window k fills stitched rows k * 142 onward; for example, k = 2 fills rows 284..425.
      std::memcpy(out[o].row(k * KEPT_ROWS), view->data + FIRST_KEPT_ROW * cols,
                  KEPT_ROWS * cols * sizeof(float));
    }
  }
  (void)progress(windows, windows);

  // Trims or extends each matrix to R rows. Resizing keeps the stitched values in order, so row r
  // still holds output frame r.
  for (Matrix& m : out) {
    m.rows = rows;
    m.data.resize(rows * m.cols);
  }
  return ModelOutput{std::move(out[0]), std::move(out[1]), std::move(out[2])};
}

}  // namespace transcription
