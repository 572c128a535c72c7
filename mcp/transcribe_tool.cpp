#include "mcp/transcribe_tool.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "base/file.h"
#include "engines/transcription/pipeline.h"

namespace mcp {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using base::path_to_text;

constexpr std::string_view TEMP_FOLDER_TEMPLATE = "brellin-mcp-XXXXXX";

ToolResult failure(std::string text) { return {std::move(text), std::nullopt, true}; }

// An absolute path, so that the answer points at the files from any working folder.
fs::path absolute(const fs::path& path) {
  std::error_code ec;
  fs::path full = fs::absolute(path, ec);
  return ec ? path : full;
}

std::expected<fs::path, std::string> named_folder(const std::string& dir) {
  const fs::path folder = absolute(dir);
  if (auto made = base::create_dir_all(folder); !made)
    return std::unexpected("cannot create the output folder " + path_to_text(folder) + ": " +
                           made.error().message());
  return folder;
}

std::expected<fs::path, std::string> temporary_folder() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected("cannot find the temporary folder: " + base::os_error(ec.value()).message());
  std::string name = (base / TEMP_FOLDER_TEMPLATE).string();
  if (::mkdtemp(name.data()) == nullptr)
    return std::unexpected("cannot create a temporary folder in " + path_to_text(base) + ": " +
                           base::os_error(errno).message());
  return absolute(name);
}

std::string describe(const std::string& input, const transcription::PlainAnalysis& analysis,
                     const transcription::SongFiles& files) {
  std::string text = "Transcribed " + input + ": " + std::to_string(analysis.notes.size()) + " notes";
  if (analysis.tempo) {
    char bpm[32];
    std::snprintf(bpm, sizeof bpm, "%.1f", *analysis.tempo);
    text += ", tempo " + std::string(bpm) + " bpm";
  } else {
    text += ", no tempo detected (the files use " +
            std::to_string(static_cast<int>(transcription::DEFAULT_BPM)) + " bpm)";
  }
  text += analysis.key ? ", key " + transcription::key_name(*analysis.key) : ", no key detected";
  text += ".\nMIDI file: " + path_to_text(files.midi);
  text += files.score ? "\nMusicXML score: " + path_to_text(*files.score)
                      : "\nMusicXML score: none (the notes could not be written as a score)";
  return text;
}

json record(const transcription::PlainAnalysis& analysis, const transcription::SongFiles& files) {
  const bool tempo_known = analysis.tempo && std::isfinite(*analysis.tempo);
  return {{"midiPath", path_to_text(files.midi)},
          {"musicxmlPath", files.score ? json(path_to_text(*files.score)) : json(nullptr)},
          {"tempo", tempo_known ? json(*analysis.tempo) : json(nullptr)},
          {"key", analysis.key ? json(transcription::key_name(*analysis.key)) : json(nullptr)},
          {"notes", analysis.notes.size()}};
}

}  // namespace

ToolResult TranscribeTool::run(const TranscribeRequest& request, const common::ProgressCallback& progress) {
  if (!engine_) engine_ = transcription::Engine::create();
  if (!*engine_) return failure(engine_->error().message());

  auto analysis = transcription::analyse_plain(**engine_, request.path, progress);
  if (analysis.cancelled()) return failure("cancelled");
  if (analysis.failed()) return failure(analysis.error().message());
  // Checked before any folder is made, so that a recording without notes leaves nothing behind.
  if (analysis.value().notes.empty()) return failure(std::string(transcription::NO_NOTES_DETECTED));

  auto folder = request.output_dir ? named_folder(*request.output_dir) : temporary_folder();
  if (!folder) return failure(folder.error());
  const std::string stem = fs::path(request.path).stem().string();
  auto files = transcription::write_song(*folder, stem, analysis.value());
  if (!files) return failure(files.error().message());
  return {describe(request.path, analysis.value(), *files), record(analysis.value(), *files), false};
}

}  // namespace mcp
