// The whole transcription engine on rendered recordings of known notes, with independent peers
// checking what it writes: mir_eval scores the notes, mido reads the MIDI file back, MuseScore
// imports the score.
#include "engines/transcription/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <tuple>

#include "tests/testing.h"

namespace {

using namespace transcription;
using testing_support::python3;
using testing_support::run_command;
using testing_support::shell_quote;
using testing_support::TempDir;

std::string fixture(const std::string& name) {
  return shell_quote((testing_support::source_dir() / "tests/fixtures" / name).string());
}

PlainAnalysis transcribe(const std::string& path) {
  auto engine = Engine::create();
  EXPECT_TRUE(engine.has_value()) << engine.error().full();
  auto analysis = analyse_plain(*engine, path, [](std::uint64_t, std::uint64_t) { return true; });
  EXPECT_TRUE(analysis.ok()) << (analysis.failed() ? analysis.error().full() : "cancelled");
  return analysis.ok() ? analysis.value() : PlainAnalysis{};
}

// (start tick, pitch) of every note, sorted, as the MIDI file should hold them at 220 ticks per beat.
std::vector<std::pair<long, int>> expected_ticks(const std::vector<NoteEvent>& notes, double bpm) {
  std::vector<std::pair<long, int>> out;
  for (const NoteEvent& n : notes) out.emplace_back(std::lround(n.start * bpm / 60.0 * 220.0), n.pitch);
  std::sort(out.begin(), out.end());
  return out;
}

struct Piece {
  const char* name;
  double min_f1;  // what the network reaches on the piece, with a margin; a broken pipeline scores near 0
};

class RenderedPiece : public ::testing::TestWithParam<Piece> {};

TEST_P(RenderedPiece, NotesMatchAndPeersReadTheFiles) {
  TempDir dir;
  const std::string name = GetParam().name;
  const std::string wav = (dir / (name + ".wav")).string(), ref = (dir / "ref.txt").string();
  auto rendered = run_command(python3() + " " + fixture("render_notes.py") + " " + name + " " +
                              shell_quote(wav) + " " + shell_quote(ref));
  ASSERT_EQ(rendered.exit_code, 0) << rendered.output;

  const PlainAnalysis analysis = transcribe(wav);
  const std::vector<NoteEvent>& notes = analysis.notes;
  ASSERT_FALSE(notes.empty());
  {
    FILE* est = std::fopen((dir / "est.txt").c_str(), "w");
    for (const NoteEvent& n : notes) std::fprintf(est, "%.6f %.6f %d\n", n.start, n.end, n.pitch);
    std::fclose(est);
  }
  auto score = run_command(python3() + " " + fixture("score_transcription.py") + " " + shell_quote(ref) +
                           " " + shell_quote((dir / "est.txt").string()));
  ASSERT_EQ(score.exit_code, 0) << score.output;
  double precision = 0, recall = 0, f1 = 0;
  ASSERT_EQ(std::sscanf(score.output.c_str(), "%lf %lf %lf", &precision, &recall, &f1), 3) << score.output;
  std::printf("%s: precision %.3f recall %.3f f1 %.3f\n", name.c_str(), precision, recall, f1);
  EXPECT_GE(f1, GetParam().min_f1) << "precision " << precision << " recall " << recall;

  // The song files of a plain-mode job, read back by the peers.
  auto files = write_song(dir.path(), "song", analysis);
  ASSERT_TRUE(files.has_value()) << files.error().full();
  ASSERT_TRUE(files->score.has_value());
  const auto mid = files->midi, xml = *files->score;
  EXPECT_EQ(mid, dir / "song.mid");
  EXPECT_EQ(xml, dir / "song.musicxml");
  const double bpm = analysis.tempo.value_or(DEFAULT_BPM);

  auto read_back = run_command(python3() + " -c " + shell_quote(R"(
import sys, mido
f = mido.MidiFile(sys.argv[1])
tick = 0
for m in f.tracks[1]:
    tick += m.time
    if m.type == 'note_on' and m.velocity > 0: print(tick, m.note)
)") + " " + shell_quote(mid.string()));
  ASSERT_EQ(read_back.exit_code, 0) << read_back.output;
  std::vector<std::pair<long, int>> seen;
  std::istringstream lines(read_back.output);
  for (long tick; lines >> tick;) {
    int pitch;
    lines >> pitch;
    seen.emplace_back(tick, pitch);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, expected_ticks(notes, bpm));

  auto imported = run_command("QT_QPA_PLATFORM=offscreen mscore3 -o " +
                              shell_quote((dir / "score.pdf").string()) + " " + shell_quote(xml.string()));
  ASSERT_EQ(imported.exit_code, 0) << imported.output;
  // MuseScore notes each part without the optional <score-instrument> element; anything else is a fault.
  std::istringstream out(imported.output);
  for (std::string line; std::getline(out, line);)
    if (line.find("Error") != std::string::npos &&
        line.find("no instrument found for part") == std::string::npos)
      ADD_FAILURE() << line;
  EXPECT_TRUE(std::filesystem::exists(dir / "score.pdf"));
}

INSTANTIATE_TEST_SUITE_P(Pieces, RenderedPiece, ::testing::Values(Piece{"melody", 0.8}, Piece{"duet", 0.7}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
