// Small owners over the ONNX Runtime C API, shared by both engines.
#pragma once

#include <onnxruntime_c_api.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace common::ort {

// The C API table of the loaded runtime.
const OrtApi& api();

// Turns the status of a runtime call into an engine result: a runtime error becomes the new
// engine error "ort: " followed by the runtime's own message. Every runtime call passes through here.
base::Status e(OrtStatus* status);

// The one process-wide runtime environment at default settings, created on first use by whichever
// engine comes first, with the runtime's own telemetry off. Thread-safe.
base::Result<OrtEnv*> env();

template <class T, void (*const OrtApi::*Release)(T*)>
struct Releaser {
  void operator()(T* p) const {
    if (p != nullptr) (api().*Release)(p);
  }
};

using SessionOptionsPtr =
    std::unique_ptr<OrtSessionOptions, Releaser<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>>;
using SessionPtr = std::unique_ptr<OrtSession, Releaser<OrtSession, &OrtApi::ReleaseSession>>;
using ValuePtr = std::unique_ptr<OrtValue, Releaser<OrtValue, &OrtApi::ReleaseValue>>;
using MemoryInfoPtr = std::unique_ptr<OrtMemoryInfo, Releaser<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>>;
using TypeInfoPtr = std::unique_ptr<OrtTypeInfo, Releaser<OrtTypeInfo, &OrtApi::ReleaseTypeInfo>>;
using TensorTypeAndShapeInfoPtr =
    std::unique_ptr<OrtTensorTypeAndShapeInfo,
                    Releaser<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>>;

// Session options with graph optimisation level ORT_ENABLE_LAYOUT, the level both engines use.
base::Result<SessionOptionsPtr> layout_optimised_options();

// The names of a session's inputs or outputs, in the session's order.
base::Result<std::vector<std::string>> input_names(OrtSession* session);
base::Result<std::vector<std::string>> output_names(OrtSession* session);

// The CPU memory description used for tensors that wrap our own buffers.
base::Result<const OrtMemoryInfo*> cpu_memory();

// A float tensor over `data` (not copied: the buffer must outlive the value).
base::Result<ValuePtr> float_tensor(float* data, size_t count, const std::vector<int64_t>& shape);

// The element data of a tensor output after checking that its elements are 32-bit floats,
// with its shape.
struct FloatView {
  const float* data = nullptr;
  std::vector<int64_t> shape;
  size_t count = 0;
};
base::Result<FloatView> float_data(OrtValue* value);

}  // namespace common::ort
