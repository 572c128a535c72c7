// Copying a job's results out of its folder to places the user picked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "telemetry/telemetry.h"

namespace app::exports {

// Copies the file's bytes and permissions to `dest`, replacing a file there only once the copy is
// complete (base::copy_file): a failed export leaves the user's file as it was and no partial one.
// Fails with "could not write {dest}: {error}", also when `src` cannot be read.
base::Status copy_out(const std::string& src, const std::string& dest);

// One MIDI file or stem: records "export_midi" for a source ending in ".mid" (any letter case),
// "export_stems" for ".wav", before the copy.
base::Status export_file(const telemetry::Telemetry& telemetry, const std::string& src,
                         const std::string& dest);

// One MusicXML file; records "export_sheet" before the copy.
base::Status export_sheet(const telemetry::Telemetry& telemetry, const std::string& src,
                          const std::string& dest);

// Every stem of a job into `dir` as "{track} - {name}.wav", in order, stopping at the first failure
// (the files copied before it stay). Records "export_stems" once before copying. Fails, recording and
// writing nothing, with "srcs/names mismatch" when the lists differ in length, and with "could not
// write {path}: not a plain file name" when `track` or a name is empty, "." or "..", or holds a "/" or
// a NUL, so that no file can land outside `dir`. Returns the count copied.
base::Result<std::uint32_t> export_all(const telemetry::Telemetry& telemetry,
                                       const std::vector<std::string>& srcs,
                                       const std::vector<std::string>& names, const std::string& dir,
                                       const std::string& track);

}  // namespace app::exports
