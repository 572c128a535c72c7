// The embedded transcription network against the graph model it was converted from, run by
// TensorFlow.js on its pure-JavaScript CPU backend (models/reference.js), on a handful of windows.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engines/common/ort.h"
#include "models/embedded_model.h"
#include "tests/testing.h"

namespace {

namespace ts = testing_support;
using common::ort::api;

// Samples in one window: the input tensor is batch × WINDOW × 1, and the windows file handed to
// the reference script holds the windows back to back at this size.
constexpr size_t WINDOW = 43844;
// Time steps in every output, whose shape is batch × FRAMES × cols.
constexpr size_t FRAMES = 172;
// Sample rate used only by tones() to turn a sample index into seconds.
constexpr double RATE = 22050.0;
constexpr const char* INPUT = "serving_default_input_2:0";

// The three outputs in the order the reference script writes them.
struct OutputSpec {
  const char* onnx_name;
  const char* reference_file;
  size_t cols;
};
// The order must match the session's own output order, which HasTheExpectedInterface checks, and
// the indices FRAMES_OUT and ONSETS. cols is the last dimension, so one window of contours is 172
// × 264 floats.
constexpr std::array<OutputSpec, 3> OUTPUTS = {{
    {"StatefulPartitionedCall:0", "contours.f32", 264},
    {"StatefulPartitionedCall:1", "frames.f32", 88},
    {"StatefulPartitionedCall:2", "onsets.f32", 88},
}};
// Indices into OUTPUTS and into an Outputs array, used by the silence test to pick the frame and
// onset activations.
constexpr size_t FRAMES_OUT = 1, ONSETS = 2;

using Outputs = std::array<std::vector<float>, 3>;

struct Window {
  const char* name;
  std::vector<float> samples;
};

// Sums one sine per frequency, all at the same amplitude. Samples before `from` stay zero, and the
// phase starts at zero at `from`. Because the loop starts at `from`, i - from never wraps. The
// peak can reach count × amplitude; for the chord that is 3 × 0.2 = 0.6.
std::vector<float> tones(std::initializer_list<double> hz, double amplitude, size_t from = 0) {
  std::vector<float> out(WINDOW, 0.0f);
  for (size_t i = from; i < WINDOW; ++i) {
    double t = static_cast<double>(i - from) / RATE;
    double v = 0.0;
    for (double f : hz) v += amplitude * std::sin(2.0 * std::numbers::pi * f * t);
    out[i] = static_cast<float>(v);
  }
  return out;
}

std::vector<Window> windows() {
  // The fixed seed makes the noise window the same on every run, so a failure can be reproduced.
  std::mt19937 rng(20260101);
  std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
  std::vector<float> noise(WINDOW);
  for (float& s : noise) s = uniform(rng);
  // The batched check in MatchesTheGraphModelOnTensorFlowJs uses index 0 (tone) and index 3
  // (noise), so this order must be kept.
  return {
      {"tone", tones({440.0}, 0.5)},
      {"chord", tones({261.63, 329.63, 392.0}, 0.2)},
      // Quiet but not silent: must not be mistaken for silence.
      {"quiet tone", tones({220.0}, 1e-4)},
      {"noise", std::move(noise)},
      // Like the first window of a recording, which starts with 3840 zeros.
      {"leading zeros", tones({659.26}, 0.4, 3840)},
      {"silence", std::vector<float>(WINDOW, 0.0f)},
  };
}

// A thread count of 0 or below leaves the intra-op thread count as the options set it. Each
// failing step returns its error, and no session is created.
base::Result<common::ort::SessionPtr> make_session(int threads = 0) {
  auto env = common::ort::env();
  if (!env) return std::unexpected(env.error());
  auto options = common::ort::layout_optimised_options();
  if (!options) return std::unexpected(options.error());
  if (threads > 0) {
    if (auto s = common::ort::e(api().SetIntraOpNumThreads(options->get(), threads)); !s)
      return std::unexpected(s.error());
  }
  auto model = transcription::embedded_model();
  // The session is handed to SessionPtr only once creation has succeeded.
  OrtSession* raw = nullptr;
  if (auto s = common::ort::e(
          api().CreateSessionFromArray(*env, model.data(), model.size(), options->get(), &raw));
      !s)
    return std::unexpected(s.error());
  return common::ort::SessionPtr(raw);
}

// Runs `batch` consecutive windows as one batch.
base::Result<Outputs> run(OrtSession* session, std::span<const float> samples, size_t batch) {
  // samples.size() must equal batch × WINDOW for the data to fill the tensor shape built on the
  // next line.
  std::vector<float> input(samples.begin(), samples.end());
  auto tensor = common::ort::float_tensor(input.data(), input.size(),
                                          {static_cast<int64_t>(batch), static_cast<int64_t>(WINDOW), 1});
  if (!tensor) return std::unexpected(tensor.error());
  const char* input_names[] = {INPUT};
  const OrtValue* inputs[] = {tensor->get()};
  const char* output_names[OUTPUTS.size()];
  for (size_t k = 0; k < OUTPUTS.size(); ++k) output_names[k] = OUTPUTS[k].onnx_name;
  // Zero-initialised so that any output Run did not fill is null when it is wrapped below.
  std::array<OrtValue*, 3> raw{};
  auto status = common::ort::e(
      api().Run(session, nullptr, input_names, inputs, 1, output_names, OUTPUTS.size(), raw.data()));
  // The values are wrapped before the status check, so anything Run produced is released on the
  // failure path too.
  std::array<common::ort::ValuePtr, 3> values;
  for (size_t k = 0; k < raw.size(); ++k) values[k].reset(raw[k]);
  if (!status) return std::unexpected(status.error());
  Outputs out;
  for (size_t k = 0; k < OUTPUTS.size(); ++k) {
    auto view = common::ort::float_data(values[k].get());
    if (!view) return std::unexpected(view.error());
    // Every output must come back as batch × FRAMES × cols; for example, batch 2 gives {2, 172,
    // 264} for contours.
    std::vector<int64_t> expected = {static_cast<int64_t>(batch), FRAMES,
                                     static_cast<int64_t>(OUTPUTS[k].cols)};
    if (view->shape != expected) return base::fail(std::string(OUTPUTS[k].onnx_name) + ": unexpected shape");
    // Each out[k] holds the windows of the batch one after another, first window first.
    out[k].assign(view->data, view->data + view->count);
  }
  return out;
}

// Reads the file as floats in native byte order. Trailing bytes that do not fill a whole float are
// dropped.
std::vector<float> read_floats(const ts::fs::path& path) {
  std::string bytes = ts::read_file(path);
  std::vector<float> out(bytes.size() / sizeof(float));
  std::copy_n(bytes.data(), out.size() * sizeof(float), reinterpret_cast<char*>(out.data()));
  return out;
}

// Walks the length of a, so b must be at least as long. Returns 0 when a is empty.
float max_abs_diff(std::span<const float> a, std::span<const float> b) {
  float worst = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// The span must not be empty, since the result of max_element is dereferenced.
float max_of(std::span<const float> a) { return *std::max_element(a.begin(), a.end()); }

// A minimal reader of the ONNX ModelProto header: the IR version (field 1) and the operator set
// imports (field 8: domain = 1, version = 2). Everything else is skipped by its wire type.
struct ModelHeader {
  // Stays -1 if field 1 never appears.
  int64_t ir_version = -1;
  std::vector<std::pair<std::string, int64_t>> opsets;
};

// Decodes a base-128 varint with the low groups first and advances `in` past the bytes it used.
// For example, bytes 0x96 0x01 give 0x16 | (1 << 7) = 150. Returns false if the input ends first,
// or if no terminating byte comes within ten bytes.
bool read_varint(std::span<const std::byte>& in, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    auto byte = std::to_integer<uint8_t>(in.front());
    in = in.subspan(1);
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Calls field(number, wire type, payload-or-varint) for each field of one message.
template <class F>
bool for_each_field(std::span<const std::byte> in, F field) {
  // The low three bits of each key give the wire type, and the remaining bits give the field
  // number. Wire types 1 and 5 are skipped as 8- and 4-byte fixed values. Wire type 2 is
  // length-delimited, and any other type fails the whole parse.
  while (!in.empty()) {
    uint64_t key = 0, value = 0;
    if (!read_varint(in, key)) return false;
    std::span<const std::byte> payload;
    switch (key & 7) {
      case 0:
        if (!read_varint(in, value)) return false;
        break;
      case 1:
      case 5: {
        size_t size = (key & 7) == 1 ? 8 : 4;
        if (in.size() < size) return false;
        in = in.subspan(size);
        break;
      }
      case 2:
        if (!read_varint(in, value) || in.size() < value) return false;
        payload = in.first(value);
        in = in.subspan(value);
        break;
      default:
        return false;
    }
    // For fixed-size fields, value is 0 and payload is empty. For example, key 0x42 is field 8
    // with wire type 2.
    field(key >> 3, value, payload);
  }
  return true;
}

std::optional<ModelHeader> read_header(std::span<const std::byte> model) {
  ModelHeader header;
  bool ok = for_each_field(model, [&](uint64_t number, uint64_t value, std::span<const std::byte> payload) {
    if (number == 1) header.ir_version = static_cast<int64_t>(value);
    // Only operator set imports are parsed further, and every other field number is ignored here.
    if (number != 8) return;
    std::pair<std::string, int64_t> opset;
    // The nested parse result is not checked, so an entry is pushed with whatever fields were
    // read.
    for_each_field(payload, [&](uint64_t n, uint64_t v, std::span<const std::byte> p) {
      // A missing domain field leaves the string empty, which is how the default domain appears in
      // expected_opsets.
      if (n == 1) opset.first.assign(reinterpret_cast<const char*>(p.data()), p.size());
      if (n == 2) opset.second = static_cast<int64_t>(v);
    });
    header.opsets.push_back(opset);
  });
  if (!ok) return std::nullopt;
  return header;
}

// Uses EXPECT rather than ASSERT, so a failed call is recorded and the function still returns a
// vector of the reported count.
std::vector<int64_t> dims(OrtTypeInfo* info) {
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  EXPECT_TRUE(common::ort::e(api().CastTypeInfoToTensorInfo(info, &tensor)));
  ONNXTensorElementDataType type{};
  EXPECT_TRUE(common::ort::e(api().GetTensorElementType(tensor, &type)));
  EXPECT_EQ(type, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  size_t count = 0;
  EXPECT_TRUE(common::ort::e(api().GetDimensionsCount(tensor, &count)));
  std::vector<int64_t> out(count);
  EXPECT_TRUE(common::ort::e(api().GetDimensions(tensor, out.data(), count)));
  return out;
}

TEST(EmbeddedNetwork, HasTheExpectedInterface) {
  auto header = read_header(transcription::embedded_model());
  ASSERT_TRUE(header) << "the embedded model is not a readable protobuf";
  EXPECT_EQ(header->ir_version, 8);
  // The default operator domain is represented by the empty string.
  std::vector<std::pair<std::string, int64_t>> expected_opsets = {{"", 15}, {"ai.onnx.ml", 2}};
  EXPECT_EQ(header->opsets, expected_opsets);

  auto session = make_session();
  ASSERT_TRUE(session) << session.error().full();
  auto inputs = common::ort::input_names(session->get());
  ASSERT_TRUE(inputs);
  EXPECT_EQ(*inputs, std::vector<std::string>{INPUT});
  auto outputs = common::ort::output_names(session->get());
  ASSERT_TRUE(outputs);
  std::vector<std::string> expected_outputs;
  for (const auto& o : OUTPUTS) expected_outputs.emplace_back(o.onnx_name);
  EXPECT_EQ(*outputs, expected_outputs);

  OrtTypeInfo* raw = nullptr;
  // raw is reused for each query and handed to a TypeInfoPtr straight after, so every type info is
  // released.
  ASSERT_TRUE(common::ort::e(api().SessionGetInputTypeInfo(session->get(), 0, &raw)));
  common::ort::TypeInfoPtr input_info(raw);
  // -1: the batch dimension is left open.
  EXPECT_EQ(dims(input_info.get()), (std::vector<int64_t>{-1, static_cast<int64_t>(WINDOW), 1}));
  for (size_t k = 0; k < OUTPUTS.size(); ++k) {
    ASSERT_TRUE(common::ort::e(api().SessionGetOutputTypeInfo(session->get(), k, &raw)));
    common::ort::TypeInfoPtr info(raw);
    EXPECT_EQ(dims(info.get()), (std::vector<int64_t>{-1, FRAMES, static_cast<int64_t>(OUTPUTS[k].cols)}))
        << OUTPUTS[k].onnx_name;
  }
}

// One node process for all windows: loading TensorFlow.js and the model dominates its run time.
TEST(EmbeddedNetwork, MatchesTheGraphModelOnTensorFlowJs) {
  auto cases = windows();
  std::vector<float> all;
  // All windows are concatenated in case order, giving cases.size() × WINDOW floats.
  for (const auto& w : cases) all.insert(all.end(), w.samples.begin(), w.samples.end());

  ts::TempDir dir;
  // Written as raw native-order floats, 4 bytes each, matching what read_floats reads back.
  ts::write_file(dir / "windows.f32", std::string(reinterpret_cast<const char*>(all.data()), all.size() * 4));
  // Arguments are the script, the model directory, the windows file, and the output directory
  // where the reference files named in OUTPUTS appear.
  auto node = ts::run_command(
      "node " + ts::shell_quote((ts::source_dir() / "models" / "reference.js").string()) + " " +
      ts::shell_quote((ts::source_dir() / ".deps" / "basic-pitch").string()) + " " +
      ts::shell_quote((dir / "windows.f32").string()) + " " + ts::shell_quote(dir.path().string()));
  ASSERT_EQ(node.exit_code, 0) << node.output;
  Outputs reference;
  for (size_t k = 0; k < OUTPUTS.size(); ++k) {
    reference[k] = read_floats(dir / OUTPUTS[k].reference_file);
    // Each reference file holds one output for all windows, in case order.
    ASSERT_EQ(reference[k].size(), cases.size() * FRAMES * OUTPUTS[k].cols) << OUTPUTS[k].reference_file;
  }

  auto session = make_session();
  ASSERT_TRUE(session) << session.error().full();
  std::array<float, 3> worst{};
  for (size_t w = 0; w < cases.size(); ++w) {
    SCOPED_TRACE(cases[w].name);
    // Each window is run alone with batch 1.
    auto got = run(session->get(), cases[w].samples, 1);
    ASSERT_TRUE(got) << got.error().full();
    for (size_t k = 0; k < OUTPUTS.size(); ++k) {
      size_t size = FRAMES * OUTPUTS[k].cols;
      // Window w starts at w × size; for frames in the "quiet tone" case, w = 2 gives 2 × 172 × 88
      // = 30272.
      float diff = max_abs_diff((*got)[k], std::span(reference[k]).subspan(w * size, size));
      // An absolute tolerance per element.
      EXPECT_LE(diff, 1e-4f) << OUTPUTS[k].onnx_name;
      worst[k] = std::max(worst[k], diff);
    }
  }
  for (size_t k = 0; k < OUTPUTS.size(); ++k) {
    std::cout << "largest difference, " << OUTPUTS[k].reference_file << ": " << worst[k] << "\n";
    // Stores the worst difference as a property in the test report.
    RecordProperty(std::string("max_diff_") + OUTPUTS[k].reference_file, std::to_string(worst[k]));
  }

  // The batch dimension is open: two windows in one run give what they give alone.
  size_t tone = 0, noise = 3;
  // Tone first, then noise, as one batch of 2; the indices refer to the order in windows().
  std::vector<float> pair(cases[tone].samples);
  pair.insert(pair.end(), cases[noise].samples.begin(), cases[noise].samples.end());
  auto batched = run(session->get(), pair, 2);
  ASSERT_TRUE(batched) << batched.error().full();
  for (size_t k = 0; k < OUTPUTS.size(); ++k) {
    size_t size = FRAMES * OUTPUTS[k].cols;
    std::span<const float> out((*batched)[k]);
    // The first half of the batched output must match tone's reference slice, and the last half
    // must match noise's slice.
    EXPECT_LE(max_abs_diff(out.first(size), std::span(reference[k]).subspan(tone * size, size)), 1e-4f);
    EXPECT_LE(max_abs_diff(out.last(size), std::span(reference[k]).subspan(noise * size, size)), 1e-4f);
  }
}

// Digital silence must not produce activations, whatever thread count ONNX Runtime splits the work in.
TEST(EmbeddedNetwork, SilenceGivesNoActivationOnAnyThreadCount) {
  std::vector<float> silence(WINDOW, 0.0f);
  std::optional<Outputs> first;
  // A value of 0 keeps the default thread count. The 1-thread result becomes the baseline that
  // every later count is compared with.
  for (int threads : {1, 2, 3, 4, 0}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    auto session = make_session(threads);
    ASSERT_TRUE(session) << session.error().full();
    auto got = run(session->get(), silence, 1);
    ASSERT_TRUE(got) << got.error().full();
    // Silence must keep every onset and frame activation at or below 0.5.
    EXPECT_LE(max_of((*got)[ONSETS]), 0.5f);
    EXPECT_LE(max_of((*got)[FRAMES_OUT]), 0.5f);
    if (!first) {
      first = std::move(*got);
      continue;
    }
    // Exact equality: the outputs must be bit-identical whatever the thread count.
    for (size_t k = 0; k < OUTPUTS.size(); ++k)
      EXPECT_EQ(max_abs_diff((*got)[k], (*first)[k]), 0.0f) << OUTPUTS[k].onnx_name;
  }
}

// The converter's output depends on its input files only: the same bytes as the embedded network,
// also under another hash seed.
TEST(EmbeddedNetwork, ConversionIsReproducible) {
  auto model = transcription::embedded_model();
  std::string embedded(reinterpret_cast<const char*>(model.data()), model.size());
  ts::TempDir dir;
  // Each run sets a different PYTHONHASHSEED, and both must reproduce the embedded network byte
  // for byte.
  for (const char* seed : {"1", "2"}) {
    auto out = dir / (std::string("seed") + seed + ".onnx");
    auto result = ts::run_command(
        "PYTHONHASHSEED=" + std::string(seed) + " " + ts::python3() + " " +
        ts::shell_quote((ts::source_dir() / "models" / "convert.py").string()) + " " +
        ts::shell_quote((ts::source_dir() / ".deps" / "basic-pitch" / "model.json").string()) + " " +
        ts::shell_quote(out.string()));
    ASSERT_EQ(result.exit_code, 0) << result.output;
    // The whole file is compared as a string, so a single differing byte fails the check.
    EXPECT_TRUE(ts::read_file(out) == embedded) << "seed " << seed;
  }
}

}  // namespace
