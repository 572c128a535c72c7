// The transcription network's ONNX bytes, compiled into the program.
#pragma once

#include <cstddef>
#include <span>

namespace transcription {

std::span<const std::byte> embedded_model();

}  // namespace transcription
