#include "engines/separation/engine.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "engines/common/memory.h"

namespace separation {
namespace {

namespace ort = common::ort;

constexpr const char* GPU_PROVIDER = "WebGPU";
constexpr std::size_t BAG_SIZE = 4;
// Values of one stem in a network output: left, then right.
constexpr std::size_t STEM_VALUES = 2 * SEGMENT_LEN;

// Adds the WebGPU provider to a session's options, and says whether the runtime took it. The
// provider is best effort: on a machine without a usable adapter the runtime refuses it, the options
// stay as they were, and the session simply runs on the CPU.
bool add_gpu_provider(OrtSessionOptions* options) {
  return ort::e(ort::api().SessionOptionsAppendExecutionProvider(options, GPU_PROVIDER, nullptr, nullptr, 0))
      .has_value();
}

base::Result<Engine::Session> open_session(OrtEnv* env, const std::filesystem::path& path, bool gpu) {
  auto options = ort::layout_optimised_options();
  if (!options) return std::unexpected(options.error());
  const bool on_gpu = gpu && add_gpu_provider(options->get());
  OrtSession* raw = nullptr;
  if (auto s = ort::e(ort::api().CreateSession(env, path.c_str(), options->get(), &raw)); !s)
    return std::unexpected(s.error());
  Engine::Session session{ort::SessionPtr(raw), {}, on_gpu};
  auto names = ort::output_names(session.session.get());
  if (!names) return std::unexpected(names.error());
  session.output_names = std::move(*names);
  return session;
}

// The second dimension of the "stems" output as declared by the model, or nothing when there is no
// such tensor output of rank two or more.
base::Result<std::optional<int64_t>> declared_stem_count(const Engine::Session& session) {
  const auto& names = session.output_names;
  const auto found = std::find(names.begin(), names.end(), OUTPUT_NAME);
  if (found == names.end()) return std::nullopt;
  OrtTypeInfo* raw = nullptr;
  if (auto s =
          ort::e(ort::api().SessionGetOutputTypeInfo(session.session.get(), found - names.begin(), &raw));
      !s)
    return std::unexpected(s.error());
  ort::TypeInfoPtr info(raw);
  ONNXType type{};
  if (auto s = ort::e(ort::api().GetOnnxTypeFromTypeInfo(info.get(), &type)); !s)
    return std::unexpected(s.error());
  if (type != ONNX_TYPE_TENSOR) return std::nullopt;
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;  // borrowed from info
  if (auto s = ort::e(ort::api().CastTypeInfoToTensorInfo(info.get(), &tensor)); !s)
    return std::unexpected(s.error());
  if (tensor == nullptr) return std::nullopt;
  size_t rank = 0;
  if (auto s = ort::e(ort::api().GetDimensionsCount(tensor, &rank)); !s) return std::unexpected(s.error());
  if (rank < 2) return std::nullopt;
  std::vector<int64_t> dims(rank);
  if (auto s = ort::e(ort::api().GetDimensions(tensor, dims.data(), rank)); !s)
    return std::unexpected(s.error());
  return dims[1];
}

// Adds a windowed segment into an accumulator. Plain element-wise loops: the compiler vectorises
// them without reordering or fusing, so the sums stay bit-exact.
void add_windowed(float* __restrict acc, const float* __restrict out, const float* __restrict w,
                  std::size_t len) {
  for (std::size_t t = 0; t < len; ++t) acc[t] += out[t] * w[t];
}

void add(float* __restrict acc, const float* __restrict w, std::size_t len) {
  for (std::size_t t = 0; t < len; ++t) acc[t] += w[t];
}

void floor_weights(std::vector<float>& weight) {
  // Written so that a NaN weight also becomes the floor.
  for (float& x : weight) x = x >= WEIGHT_FLOOR ? x : WEIGHT_FLOOR;
}

void divide(std::vector<float>& samples, const std::vector<float>& weight) {
  float* __restrict s = samples.data();
  const float* __restrict w = weight.data();
  for (std::size_t i = 0, n = samples.size(); i < n; ++i) s[i] /= w[i];
}

// Where in a run's output the values of `stem` start. A lone network fills every stem from its own
// output; bag network b fills stem b, from position b of a multi-stem output or from the only stem
// of a single-stem one.
base::Result<const float*> stem_values(const ort::FloatView& out, std::size_t stem, bool bag) {
  const std::size_t held = out.count / STEM_VALUES;
  std::size_t position = stem;
  if (bag && held == 1) position = 0;
  if (position >= held)
    return base::fail("ort: output \"stems\" holds " + std::to_string(out.count) +
                      " values, too few for stem " + std::to_string(stem + 1) + " of " +
                      std::to_string(SEGMENT_LEN) + " stereo samples");
  return out.data + position * STEM_VALUES;
}

}  // namespace

base::Result<Engine> load(const std::vector<std::filesystem::path>& paths, bool gpu) {
  auto env = ort::env();
  if (!env) return std::unexpected(env.error());
  std::vector<Engine::Session> sessions;
  for (const auto& path : paths) {
    auto session = open_session(*env, path, gpu);
    if (!session) return std::unexpected(session.error());
    sessions.push_back(std::move(*session));
  }

  std::span<const std::string_view> names = STEMS_4;
  if (sessions.size() == 1) {
    auto count = declared_stem_count(sessions[0]);
    if (!count) return std::unexpected(count.error());
    if (count->has_value()) {
      if (**count == 6)
        names = STEMS_6;
      else if (**count != 4)
        return base::fail("unsupported model: " + std::to_string(**count) + " stems");
    }
  } else if (sessions.size() != BAG_SIZE) {
    return base::fail("expected 1 model file or a bag of 4, got " + std::to_string(paths.size()));
  }
  return Engine(std::move(sessions), names, gpu);
}

std::vector<float> segment_window() {
  std::vector<float> w(SEGMENT_LEN, 1.0f);
  const float span = static_cast<float>(FADE_LEN - 1);
  for (std::size_t i = 0; i < FADE_LEN; ++i) w[i] = static_cast<float>(i) / span;
  for (std::size_t i = SEGMENT_HOP; i < SEGMENT_LEN; ++i)
    w[i] = static_cast<float>(SEGMENT_LEN - 1 - i) / span;
  return w;
}

base::Outcome<std::vector<Stem>> separate(Engine& engine, const StereoAudio& audio,
                                          const common::ProgressCallback& progress) {
  const std::size_t n = audio.left.size();
  if (n == 0) return base::Error(std::string(common::EMPTY_INPUT));
  if (audio.right.size() != n) return base::Error("left and right channels differ in length");

  const std::vector<float> w = segment_window();
  const auto& sessions = engine.sessions();
  const std::size_t stem_count = engine.stem_names().size();
  const bool bag = sessions.size() > 1;
  const std::uint64_t chunks = chunk_count(n);
  const std::uint64_t total = chunks * sessions.size();

  // The accumulators become the stems' audio, so the whole recording is allocated once per stem.
  std::vector<Stem> stems(stem_count);
  for (std::size_t s = 0; s < stem_count; ++s) {
    stems[s].name = std::string(engine.stem_names()[s]);
    stems[s].audio.left = common::zeros_huge<float>(n);
    stems[s].audio.right = common::zeros_huge<float>(n);
  }
  std::vector<float> weight = common::zeros_huge<float>(n);

  // The input tensor wraps this buffer (the runtime only reads it); it is refilled for every chunk.
  std::vector<float> input(2 * SEGMENT_LEN);
  auto tensor = ort::float_tensor(input.data(), input.size(), {1, 2, static_cast<int64_t>(SEGMENT_LEN)});
  if (!tensor) return tensor.error();
  const OrtValue* inputs[] = {tensor->get()};
  const char* input_names[] = {INPUT_NAME};

  for (std::uint64_t j = 0; j < chunks; ++j) {
    const std::size_t start = j * SEGMENT_HOP;
    const std::size_t len = std::min(start + SEGMENT_LEN, n) - start;
    std::fill(input.begin(), input.end(), 0.0f);
    std::memcpy(input.data(), audio.left.data() + start, len * sizeof(float));
    std::memcpy(input.data() + SEGMENT_LEN, audio.right.data() + start, len * sizeof(float));

    for (std::size_t b = 0; b < sessions.size(); ++b) {
      if (!progress(j * sessions.size() + b, total)) return base::Cancelled{};

      const auto& session = sessions[b];
      std::vector<const char*> output_names;
      for (const auto& name : session.output_names) output_names.push_back(name.c_str());
      std::vector<OrtValue*> raw_outputs(output_names.size(), nullptr);
      auto ran = ort::e(ort::api().Run(session.session.get(), nullptr, input_names, inputs, 1,
                                       output_names.data(), output_names.size(), raw_outputs.data()));
      std::vector<ort::ValuePtr> outputs;
      for (OrtValue* v : raw_outputs) outputs.emplace_back(v);
      if (!ran) return ran.error();

      const auto found = std::find(session.output_names.begin(), session.output_names.end(), OUTPUT_NAME);
      if (found == session.output_names.end()) return base::Error("ort: the network has no output \"stems\"");
      auto out = ort::float_data(outputs[found - session.output_names.begin()].get());
      if (!out) return out.error();

      const std::size_t first = bag ? b : 0;
      const std::size_t last = bag ? b + 1 : stem_count;
      for (std::size_t s = first; s < last; ++s) {
        auto values = stem_values(*out, s, bag);
        if (!values) return values.error();
        add_windowed(stems[s].audio.left.data() + start, *values, w.data(), len);
        add_windowed(stems[s].audio.right.data() + start, *values + SEGMENT_LEN, w.data(), len);
      }
    }
    add(weight.data() + start, w.data(), len);
  }
  (void)progress(total, total);

  floor_weights(weight);
  for (Stem& stem : stems) {
    divide(stem.audio.left, weight);
    divide(stem.audio.right, weight);
  }
  return stems;
}

}  // namespace separation
