#include "engines/common/ort.h"

#include <cstdlib>
#include <mutex>

namespace common::ort {
namespace {

// ONNX Runtime's own usage telemetry: on Linux and macOS the library persists a device id and an
// event database under ~/.cache and uploads them, and on the way reads /proc/self/cmdline into a
// buffer on the stack that a long command line overflows. Nothing may leave the user's computer
// but this program's own opt-out telemetry. The runtime's API switch (DisableTelemetryEvents) only
// mutes some events after its uploader is running; this variable, read once when the runtime builds
// its environment, keeps the uploader from ever starting. It is set before main, while the process
// has one thread (setenv races with readers on other threads), and overrides any value inherited.
__attribute__((constructor)) void keep_runtime_telemetry_off() { setenv("ORT_DISABLE_TELEMETRY", "1", 1); }

}  // namespace

const OrtApi& api() {
  static const OrtApi* table = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return *table;
}

base::Status e(OrtStatus* status) {
  if (status == nullptr) return {};
  std::string message = api().GetErrorMessage(status);
  api().ReleaseStatus(status);
  return base::fail("ort: " + message);
}

base::Result<OrtEnv*> env() {
  static std::once_flag once;
  static OrtEnv* the_env = nullptr;
  static base::Status created;
  std::call_once(once, [] {
    created = e(api().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "brellin", &the_env));
    // Belt and braces: the API's own switch, for whatever the variable does not cover.
    if (created) created = e(api().DisableTelemetryEvents(the_env));
  });
  if (!created) return std::unexpected(created.error());
  return the_env;
}

base::Result<SessionOptionsPtr> layout_optimised_options() {
  OrtSessionOptions* raw = nullptr;
  if (auto s = e(api().CreateSessionOptions(&raw)); !s) return std::unexpected(s.error());
  SessionOptionsPtr options(raw);
  if (auto s = e(api().SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_LAYOUT)); !s)
    return std::unexpected(s.error());
  return options;
}

namespace {

using CountFn = OrtStatus* (*)(const OrtSession*, size_t*);
using NameFn = OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**);

base::Result<std::vector<std::string>> names(OrtSession* session, CountFn count_fn, NameFn name_fn) {
  OrtAllocator* allocator = nullptr;
  if (auto s = e(api().GetAllocatorWithDefaultOptions(&allocator)); !s) return std::unexpected(s.error());
  size_t count = 0;
  if (auto s = e(count_fn(session, &count)); !s) return std::unexpected(s.error());
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (auto s = e(name_fn(session, i, allocator, &name)); !s) return std::unexpected(s.error());
    out.emplace_back(name);
    (void)allocator->Free(allocator, name);
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> input_names(OrtSession* session) {
  return names(session, api().SessionGetInputCount, api().SessionGetInputName);
}

base::Result<std::vector<std::string>> output_names(OrtSession* session) {
  return names(session, api().SessionGetOutputCount, api().SessionGetOutputName);
}

base::Result<const OrtMemoryInfo*> cpu_memory() {
  static std::once_flag once;
  static OrtMemoryInfo* info = nullptr;
  static base::Status created;
  std::call_once(once,
                 [] { created = e(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &info)); });
  if (!created) return std::unexpected(created.error());
  return info;
}

base::Result<ValuePtr> float_tensor(float* data, size_t count, const std::vector<int64_t>& shape) {
  auto memory = cpu_memory();
  if (!memory) return std::unexpected(memory.error());
  OrtValue* value = nullptr;
  if (auto s =
          e(api().CreateTensorWithDataAsOrtValue(*memory, data, count * sizeof(float), shape.data(),
                                                 shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &value));
      !s)
    return std::unexpected(s.error());
  return ValuePtr(value);
}

base::Result<FloatView> float_data(OrtValue* value) {
  OrtTensorTypeAndShapeInfo* raw = nullptr;
  if (auto s = e(api().GetTensorTypeAndShape(value, &raw)); !s) return std::unexpected(s.error());
  TensorTypeAndShapeInfoPtr info(raw);
  ONNXTensorElementDataType type{};
  if (auto s = e(api().GetTensorElementType(info.get(), &type)); !s) return std::unexpected(s.error());
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return base::fail("ort: output is not a tensor of 32-bit floats");
  size_t dims = 0;
  if (auto s = e(api().GetDimensionsCount(info.get(), &dims)); !s) return std::unexpected(s.error());
  FloatView view;
  view.shape.resize(dims);
  if (auto s = e(api().GetDimensions(info.get(), view.shape.data(), dims)); !s)
    return std::unexpected(s.error());
  if (auto s = e(api().GetTensorShapeElementCount(info.get(), &view.count)); !s)
    return std::unexpected(s.error());
  void* data = nullptr;
  if (auto s = e(api().GetTensorMutableData(value, &data)); !s) return std::unexpected(s.error());
  view.data = static_cast<const float*>(data);
  return view;
}

}  // namespace common::ort
