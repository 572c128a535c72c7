// The work behind the server's tool: the plain-mode transcription of one recording with the embedded
// network, its song files written into the caller's folder or a fresh temporary one.
#pragma once

#include <optional>

#include "base/error.h"
#include "engines/transcription/engine.h"
#include "mcp/server.h"

namespace mcp {

class TranscribeTool {
 public:
  // Decodes and transcribes `request.path`, writes "{stem}.mid" and "{stem}.musicxml" into
  // `request.output_dir` (created with its parents when missing) or into a new folder
  // "brellin-mcp-XXXXXX" under the system's temporary folder, and answers their paths (absolute,
  // without "." or ".."), the tempo, the key and the number of notes. The files are written beside
  // their names and take them only in the result's `commit`; `created` lists the folders the call made.
  // Every failure is a tool error whose text is the engine's whole
  // error chain, outermost first ("opening /x.mp3: No such file or directory (os error 2)"), and
  // leaves nothing behind. `progress` answering false stops the transcription: a tool error
  // "cancelled". The network's session is built on the first call and kept; a failure to build it
  // answers every call.
  ToolResult run(const TranscribeRequest& request, const common::ProgressCallback& progress);

 private:
  std::optional<base::Result<transcription::Engine>> engine_;
};

}  // namespace mcp
