#include "mcp/transcribe_tool.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "engines/transcription/pipeline.h"

namespace mcp {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using base::path_to_text;

constexpr std::string_view TEMP_FOLDER_TEMPLATE = "brellin-mcp-XXXXXX";

ToolResult failure(std::string text) { return {std::move(text), std::nullopt, true, {}, {}}; }
// The whole chain, outermost first: an agent reading it learns why ("No such file or directory"), not
// only what failed.
ToolResult failure(const base::Error& error) { return failure(error.full()); }

// An absolute path without "." and "..", so that the answer points at the files from any working
// folder. Symbolic links are resolved only where a ".." follows one: there only the file system knows
// where the path leads.
fs::path full_path(const fs::path& given) {
  std::error_code ec;
  fs::path full = fs::absolute(given, ec);
  if (ec) full = given;
  if (std::ranges::any_of(full, [](const fs::path& part) { return part == ".."; })) {
    if (fs::path resolved = fs::weakly_canonical(full, ec); !ec) full = std::move(resolved);
  }
  full = full.lexically_normal();
  // "out/" names the folder "out".
  if (!full.has_filename() && full.has_relative_path()) full = full.parent_path();
  return full;
}

// Creates `folder` with its missing parents and adds each folder it creates to `created`, outermost
// first. A failure part-way leaves in `created` what may have been made.
base::Result<fs::path> named_folder(const fs::path& folder, std::vector<fs::path>& created) {
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty() && !base::exists(at) && !fs::is_symlink(at); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  created.insert(created.end(), missing.rbegin(), missing.rend());
  if (auto made = base::create_dir_all(folder); !made)
    return base::fail("cannot create the output folder " + path_to_text(folder), std::move(made).error());
  return folder;
}

base::Result<fs::path> temporary_folder(std::vector<fs::path>& created) {
  std::error_code ec;
  const fs::path system_folder = fs::temp_directory_path(ec);
  if (ec) return base::fail("cannot find the temporary folder", base::os_error(ec.value()));
  const fs::path base = full_path(system_folder);
  std::string name = (base / TEMP_FOLDER_TEMPLATE).string();
  if (::mkdtemp(name.data()) == nullptr)
    return base::fail("cannot create a temporary folder in " + path_to_text(base), base::os_error(errno));
  created.emplace_back(name);
  return fs::path(name);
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
  if (!*engine_) return failure(engine_->error());

  const fs::path input = full_path(request.path);
  auto analysis = transcription::analyse_plain(**engine_, input.string(), progress);
  if (analysis.cancelled()) return failure("cancelled");
  if (analysis.failed()) return failure(analysis.error());
  // Checked before any folder is made, so that a recording without notes leaves nothing behind.
  if (analysis.value().notes.empty()) return failure(std::string(transcription::NO_NOTES_DETECTED));

  ToolResult result;
  auto folder = request.output_dir ? named_folder(full_path(*request.output_dir), result.created)
                                   : temporary_folder(result.created);
  // The files are written beside their names and take them only when the server commits the call: a
  // cancel, a stop or a failure before then leaves whatever the user had there as it was.
  auto pending = std::make_shared<std::vector<base::PendingFile>>();
  const auto hold_back = [&](const fs::path& path, std::string_view bytes) -> base::Status {
    auto file = base::PendingFile::write(path, bytes);
    if (!file) return base::writing_failed(path, std::move(file).error());
    pending->push_back(std::move(*file));
    return {};
  };
  auto files =
      folder ? transcription::write_song(*folder, input.stem().string(), analysis.value(), {}, hold_back)
             : base::Result<transcription::SongFiles>(std::unexpected(folder.error()));
  if (!files) {
    result.discard();
    return failure(files.error());
  }
  result.text = describe(path_to_text(input), analysis.value(), *files);
  result.structured = record(analysis.value(), *files);
  result.commit = [pending, input, analysis = std::move(analysis.value()),
                   files = *files](ToolResult& out) mutable {
    // The MIDI file first: it is the result. A score that cannot take its name leaves the old one and
    // is answered as none, as one that could not be written is.
    for (base::PendingFile& file : *pending) {
      auto placed = file.put_in_place();
      if (placed) continue;
      if (file.target() == files.midi) {
        out.discard();
        out = failure(base::writing_failed(file.target(), std::move(placed).error()).error());
        return;
      }
      files.score.reset();
      out.text = describe(path_to_text(input), analysis, files);
      out.structured = record(analysis, files);
    }
  };
  return result;
}

}  // namespace mcp
