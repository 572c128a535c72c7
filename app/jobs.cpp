/*
 * Runs the worker thread that builds the transcription engine, then answers queued commands until
 * the channel is drained. Each job runs inside a bracket that emits start, status, progress and
 * result events. A transcription job first analyses the audio, either as one mono network run or
 * by separating stems and transcribing each non-drum stem. It then writes tempo, key, MIDI, score
 * and per-track audio into the job folder. A separate-only job writes one WAV per stem plus an
 * instrumental mix. Progress reporters and loop checks share the cancel target, which holds the id
 * of the job to stop.
 */
#include "app/jobs.h"

#include <locale.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <exception>
#include <filesystem>
#include <span>
#include <utility>

#include "app/events.h"
#include "app/json_util.h"
#include "app/models.h"
#include "base/file.h"
#include "base/utf8.h"
#include "engines/separation/audio.h"
#include "engines/transcription/analysis.h"
#include "engines/transcription/audio.h"
#include "engines/transcription/midi.h"
#include "engines/transcription/note_creation.h"
#include "engines/transcription/pipeline.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

// File name, without extension, of the vocals-free mix a separate-only job adds.
constexpr std::string_view INSTRUMENTAL = "instrumental";
// Combined-file stem used when the input path has no usable file name, e.g. "/music/".
constexpr std::string_view NAMELESS_INPUT = "track";
// Extension given to the copied source when the input has none, e.g. "song" becomes "source.wav".
constexpr std::string_view EXTENSIONLESS_INPUT = "wav";

// Texts may carry file names in any byte encoding; the interface only takes UTF-8.
std::string text(const std::string& bytes) {
  // Valid UTF-8 passes through unchanged; other bytes are reinterpreted as a native path and
  // converted by the path-to-text routine.
  return base::is_utf8(bytes) ? bytes : base::path_to_text(fs::path(bytes));
}

// A present value is made UTF-8; an absent one becomes JSON null through or_null.
json optional_text(const std::optional<std::string>& value) { return or_null(value.transform(text)); }

// JSON has no NaN or infinity, so such values are sent as null instead.
json number(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// Converts a failed or cancelled outcome to another value type; callers reach it only after ok()
// returned false, and cancellation stays cancellation rather than becoming an error.
template <class T, class U>
base::Outcome<T> not_ok(const base::Outcome<U>& outcome) {
  if (outcome.cancelled()) return base::Cancelled{};
  return outcome.error();
}

// Comparing against this job's id means a request naming another job does not stop this one.
bool cancel_requested(const CancelTarget& target, std::uint64_t id) {
  return target.load(std::memory_order_relaxed) == id;
}

// Full Unicode lower-casing of a UTF-8 text: the C library's mapping of each character, plus the two
// rules it cannot express (a capital I with dot becomes two characters; a capital sigma that ends a
// word becomes the final form).
std::string lower_case(const std::string& utf8) {
  // Built once per process on first call; if the platform lacks the locale, the text is returned
  // unchanged below.
  static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8_locale == nullptr) return utf8;
  // uselocale switches only the calling thread, so the mbrtowc, towlower and iswalpha calls below
  // use UTF-8 rules; the previous locale is restored before returning.
  const locale_t previous = uselocale(utf8_locale);
  std::wstring wide;
  std::mbstate_t in{};
  for (std::size_t i = 0; i < utf8.size();) {
    wchar_t c = 0;
    // Decodes one character at a time; an invalid or truncated sequence returns a huge size_t,
    // which the next check also treats as the end.
    const std::size_t len = std::mbrtowc(&c, utf8.data() + i, utf8.size() - i, &in);
    if (len == 0 || len > utf8.size() - i) break;  // the text is valid UTF-8: only a NUL ends it early
    wide.push_back(c);
    i += len;
  }
  std::string out;
  std::mbstate_t state{};
  char buf[MB_LEN_MAX];
  // Characters wcrtomb cannot encode are dropped rather than failing the whole text.
  auto put = [&](wchar_t c) {
    if (const std::size_t n = std::wcrtomb(buf, c, &state); n != static_cast<std::size_t>(-1))
      out.append(buf, n);
  };
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const wchar_t c = wide[i];
    // Example: "İstanbul" becomes "i̇stanbul", one code point longer, which towlower alone cannot
    // produce.
    if (c == L'\u0130') {
      put(L'i');
      put(L'\u0307');
    } else if (c == L'\u03A3' && i > 0 && std::iswalpha(wide[i - 1]) &&
               (i + 1 == wide.size() || !std::iswalpha(wide[i + 1]))) {
      // Example: in "ΟΔΟΣ ΣΑΣ" the last Σ of each word follows a letter and ends the word, so it
      // becomes ς. The Σ that starts "ΣΑΣ" follows a space and becomes σ.
      put(L'\u03C2');
    } else {
      put(static_cast<wchar_t>(std::towlower(c)));
    }
  }
  uselocale(previous);
  return out;
}

// filename() is empty for a path ending in a separator, and "." or ".." name no file of their own.
bool has_file_name(const fs::path& input) {
  fs::path name = input.filename();
  return !name.empty() && name != "." && name != "..";
}

// The name the job's combined files take: the input's file name without its last extension.
std::string output_stem(const fs::path& input) {
  // Example: "/music/a.b.mp3" gives "a.b"; "/music/" gives "track".
  if (!has_file_name(input)) return std::string(NAMELESS_INPUT);
  return base::path_to_text(input.stem());
}

// The extension of the copied source, lower-cased; an input without one is named as a WAV file.
std::string source_extension(const fs::path& input) {
  if (!has_file_name(input)) return std::string(EXTENSIONLESS_INPUT);
  // filesystem gives "" for ".bashrc" and "." for "song.", so both fall back to WAV through the
  // size check below.
  std::string ext = base::path_to_text(input.extension());
  if (ext.size() <= 1) return std::string(EXTENSIONLESS_INPUT);
  // The leading dot is dropped before lowering, e.g. ".FLAC" becomes "flac".
  return lower_case(ext.substr(1));
}

// The job's working record of one track.
struct AnalyzedTrack {
  // Stem name, or the plain track's name when no separation ran.
  std::string name;
  // Empty for drums, so such a track gets no MIDI file.
  std::vector<transcription::NoteEvent> notes;
  // Zero rows for drums, which excludes the track from tempo detection.
  transcription::Matrix onsets;
  // Separated stereo audio, written as a WAV. When empty, the source file is copied instead.
  std::optional<separation::StereoAudio> audio;
};

// One network run over mono samples at 22050 Hz with the inference reporter.
base::Outcome<transcription::ModelOutput> infer_with_progress(WorkerState& state,
                                                              const std::shared_ptr<CancelTarget>& target,
                                                              std::uint64_t id,
                                                              std::span<const float> samples,
                                                              std::uint64_t offset, std::uint64_t total) {
  // With total 0 the reporter sends the engine's own (step, steps); otherwise the run is placed at
  // offset on the job's shared scale.
  auto reporter = make_reporter(state.app_handle, target, id,
                                {.kind = ProgressPlan::Kind::kInference, .offset = offset, .total = total});
  return transcription::run_network(state.engine, samples, reporter);
}

AnalyzedTrack analyzed(std::string name, transcription::ModelOutput output,
                       std::optional<separation::StereoAudio> audio) {
  // Notes are built before onsets are moved out of the same output, so this order must stay.
  auto notes = transcription::model_output_to_notes(output, transcription::NoteConfig{});
  return {std::move(name), std::move(notes), std::move(output.onsets), std::move(audio)};
}

struct Analysis {
  std::vector<AnalyzedTrack> tracks;
  // Length of the input in seconds.
  double duration = 0;
};

base::Outcome<Analysis> analyse_plain(WorkerState& state, const std::string& path, std::uint64_t id,
                                      const std::shared_ptr<CancelTarget>& target) {
  auto samples = transcription::decode_to_mono(path);
  if (!samples) return samples.error();
  auto output = infer_with_progress(state, target, id, *samples, 0, 0);
  // Cancellation from the reporter is passed on as cancellation, not as an error.
  if (!output.ok()) return not_ok<Analysis>(output);
  Analysis analysis;
  analysis.tracks.push_back(
      analyzed(std::string(transcription::PLAIN_TRACK), std::move(output).value(), std::nullopt));
  // Example: 441000 decoded samples at a 22050 Hz rate give 20 seconds.
  analysis.duration = static_cast<double>(samples->size()) / transcription::SAMPLE_RATE;
  return analysis;
}

base::Outcome<Analysis> analyse_stems(WorkerState& state, const std::string& path, std::uint64_t id,
                                      const std::shared_ptr<CancelTarget>& target) {
  // The model is loaded before decoding, so a missing model fails without reading the audio.
  if (auto loaded = load_demucs(state); !loaded) return loaded.error();
  auto audio = separation::load(path);
  if (!audio) return audio.error();
  // Per-channel sample count at the separation rate; both duration and window count derive from
  // it.
  const std::uint64_t n = audio->left.size();

  // One progress scale for the whole job: the separation's chunks, then room for three transcribed
  // stems' network windows (a six-stem model's extra stems run at the top of the scale).
  const std::uint64_t chunks = separation::chunk_count(n);
  // Example: 10 chunks and 20 windows give total 70. The stems then report 10–30, 30–50 and 50–70,
  // and any further stem is clamped at 70.
  const std::uint64_t windows =
      transcription::window_count(n * transcription::SAMPLE_RATE / separation::SAMPLE_RATE);
  const std::uint64_t total = 3 * windows + chunks;

  // Separation progress is capped at chunks, so it never runs into the transcription range.
  auto separated = separation::separate(
      *state.demucs, *audio,
      make_reporter(state.app_handle, target, id,
                    {.kind = ProgressPlan::Kind::kClampedSeparation, .chunks = chunks, .total = total}));
  // After success the input audio is released, since the stems now hold the signal.
  if (!separated.ok()) return not_ok<Analysis>(separated);
  *audio = {};

  Analysis analysis;
  analysis.duration = static_cast<double>(n) / separation::SAMPLE_RATE;
  // Counts only network runs, so drum stems leave no gap in the offsets.
  std::uint64_t transcribed = 0;
  for (separation::Stem& stem : separated.value()) {
    // Checked between stems, because the gap between two network runs has no reporter to notice a
    // cancel.
    if (cancel_requested(*target, id)) return base::Cancelled{};
    // Drums keep their audio but get no notes and an empty onset matrix.
    if (stem.name == separation::STEM_DRUMS) {
      analysis.tracks.push_back(
          {stem.name, {}, transcription::Matrix{{}, 0, transcription::PITCH_COLS}, std::move(stem.audio)});
      continue;
    }
    // Averages the two channels into mono, truncated to the shorter channel.
    const std::size_t len = std::min(stem.audio.left.size(), stem.audio.right.size());
    std::vector<float> mono(len);
    for (std::size_t i = 0; i < len; ++i) mono[i] = (stem.audio.left[i] + stem.audio.right[i]) * 0.5f;
    auto resampled = transcription::resample(mono, separation::SAMPLE_RATE);
    if (!resampled) return resampled.error();
    // Frees the mono copy before the network run; only the resampled signal is needed.
    mono = {};
    // Offset places this stem's windows after the separation chunks and the stems already
    // transcribed.
    auto output = infer_with_progress(state, target, id, *resampled, chunks + transcribed * windows, total);
    if (!output.ok()) return not_ok<Analysis>(output);
    ++transcribed;
    // The stem's audio moves into the track so the job folder can hold it as a WAV.
    analysis.tracks.push_back(analyzed(stem.name, std::move(output).value(), std::move(stem.audio)));
  }
  return analysis;
}

base::Result<fs::path> create_job_dir(const AppHandle& app, std::uint64_t id) {
  // The folder path comes from the app and the job id; create_dir_all makes every missing parent.
  auto dir = output_dir(app, id);
  if (!dir) return std::unexpected(dir.error());
  if (auto made = base::create_dir_all(*dir); !made) return std::unexpected(made.error());
  return *dir;
}

UiTrack ui_track(const AnalyzedTrack& track, const fs::path& audio_file,
                 std::optional<std::string> midi_path) {
  UiTrack ui{track.name, {}, base::path_to_text(audio_file), std::move(midi_path)};
  ui.notes.reserve(track.notes.size());
  // Copies only the four fields the interface draws.
  for (const auto& note : track.notes) ui.notes.push_back({note.start, note.end, note.pitch, note.amplitude});
  return ui;
}

// Tempo, key and every file of the job folder, after the last cancel point.
base::Result<JobResult> write_job(const AppHandle& app, const std::string& path, std::uint64_t id, bool stems,
                                  const Analysis& analysis) {
  std::vector<transcription::Matrix> onsets;
  for (const auto& track : analysis.tracks)
    if (track.onsets.rows > 0) onsets.push_back(track.onsets);
  std::optional<double> tempo;
  if (!onsets.empty()) tempo = transcription::detect_tempo(onsets);

  std::vector<transcription::NoteEvent> all_notes;
  for (const auto& track : analysis.tracks)
    all_notes.insert(all_notes.end(), track.notes.begin(), track.notes.end());
  std::optional<transcription::Key> key;
  // Key detection runs over the notes of every track pooled together, and only when at least one
  // note exists.
  if (!all_notes.empty()) key = transcription::detect_key(all_notes);
  // The pooled notes are freed before the files are written.
  all_notes = {};

  // The folder is created only once analysis has succeeded.
  auto dir = create_job_dir(app, id);
  if (!dir) return std::unexpected(dir.error());

  const fs::path input(path);
  std::vector<transcription::NamedNotes> parts;
  // Noteless tracks are left out of the combined song.
  for (const auto& track : analysis.tracks)
    if (!track.notes.empty()) parts.push_back({track.name, track.notes});
  auto song = transcription::write_song(*dir, output_stem(input), parts, tempo, key);
  if (!song) return std::unexpected(song.error());

  JobResult result;
  result.midi_path = base::path_to_text(song->midi);
  // The score path is set only when write_song produced one.
  if (song->score) result.xml_path = base::path_to_text(*song->score);
  // Per-track MIDI files fall back to DEFAULT_BPM when no tempo was detected.
  const double bpm = tempo.value_or(transcription::DEFAULT_BPM);

  for (const auto& track : analysis.tracks) {
    fs::path audio_file;
    // Separated tracks are written as "<stem>.wav"; the plain track instead copies the input as
    // "source.<ext>", e.g. "Song.FLAC" gives "source.flac".
    if (track.audio) {
      audio_file = *dir / (track.name + ".wav");
      if (auto written = separation::write_wav(audio_file.string(), *track.audio); !written)
        return std::unexpected(written.error());
    } else {
      audio_file = *dir / ("source." + source_extension(input));
      if (auto copied = base::copy_file(input, audio_file); !copied) return std::unexpected(copied.error());
    }
    std::optional<std::string> track_midi;
    // A track gets a MIDI path only when it has notes, matching the header's rule for UiTrack.
    if (!track.notes.empty()) {
      const fs::path file = *dir / (track.name + ".mid");
      if (auto written = transcription::midi::write(file, track.notes, bpm); !written)
        return std::unexpected(written.error());
      track_midi = base::path_to_text(file);
    }
    result.tracks.push_back(ui_track(track, audio_file, std::move(track_midi)));
  }
  result.tempo = tempo;
  if (key) result.key = transcription::key_name(*key);
  result.duration = analysis.duration;
  result.stems = stems;
  return result;
}

// Every stem but the vocals, summed sample by sample, as long as the vocals' left channel.
separation::StereoAudio instrumental_mix(const std::vector<separation::Stem>& stems, std::size_t vocals) {
  // The mix takes the vocals' left length. Longer stems are cut to it, and shorter ones leave
  // their tail unchanged by that stem.
  const std::size_t len = stems[vocals].audio.left.size();
  separation::StereoAudio mix{std::vector<float>(len), std::vector<float>(len)};
  for (std::size_t s = 0; s < stems.size(); ++s) {
    if (s == vocals) continue;
    const auto& audio = stems[s].audio;
    for (std::size_t i = 0, n = std::min(len, audio.left.size()); i < n; ++i) mix.left[i] += audio.left[i];
    for (std::size_t i = 0, n = std::min(len, audio.right.size()); i < n; ++i) mix.right[i] += audio.right[i];
  }
  return mix;
}

// Usage events of successful jobs.
constexpr std::string_view USAGE_TRANSCRIBE = "transcribe_run";
// Stems-mode transcription, told apart from a plain one by the job's stems flag.
constexpr std::string_view USAGE_STEMS_MODE = "stems_mode_run";
// Separate-only jobs.
constexpr std::string_view USAGE_SEPARATE = "separate_run";

// Runs a job body; an exception escaping an engine (out of memory on a huge file, say) fails the
// job instead of ending the worker.
template <class T, class Body>
base::Outcome<T> guarded(Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    // The exception's own message becomes the job's error text.
    return base::Error(e.what());
  } catch (...) {
    // Non-standard exceptions carry no message, so a fixed text stands in.
    return base::Error("unexpected failure");
  }
}

// The user reads the outermost message of a failure in the interface; the console keeps all of it.
void log_failure(std::string_view what, const base::Error& error) {
  // %.*s prints the string_view by length, since it need not end in a NUL.
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), error.full().c_str());
}

// The bracket around every job: start, "working", the body, the usage event on success, the result
// event, "ready". A cancelled job clears the cancel target before it reports; a failed one writes its
// whole chain of causes to standard error.
template <class T, class Body, class Payload>
void job_bracket(const WorkerHandles& handles, std::uint64_t id, std::string_view usage_event,
                 std::string_view result_event_name, Body&& body, Payload&& payload) {
  AppHandle& app = *handles.app;
  emit(app, EVENT_START, {{"id", id}});
  set_status(app, *handles.status, STATE_WORKING);
  // Timing starts before the body, so the usage duration covers the whole job.
  const auto started = std::chrono::steady_clock::now();
  base::Outcome<T> outcome = guarded<T>(body);
  if (outcome.cancelled()) acknowledge_cancel(*handles.cancel_target, id);
  if (outcome.failed()) log_failure("job " + std::to_string(id) + " failed", outcome.error());
  // Telemetry is optional; without a handle no usage event is recorded.
  if (outcome.ok() && handles.telemetry) {
    handles.telemetry->track_dur(std::string(usage_event),
                                 telemetry::elapsed_ms(std::chrono::steady_clock::now() - started));
  }
  // The payload function sees every outcome: success, failure or cancellation.
  emit(app, result_event_name, payload(id, outcome));
  set_status(app, *handles.status, STATE_READY);
}

void main_loop(const WorkerHandles& handles, WorkerState& state) {
  // receive() yields nothing once the channel is closed and drained, which ends the loop.
  while (auto message = handles.receiver->receive()) {
    if (auto* gpu = std::get_if<cmd::SetGpu>(&*message)) {
      // The cached separation engine is dropped so the next separation builds one with the new
      // setting; the transcription engine stays.
      state.use_gpu = gpu->use_gpu;
      state.demucs.reset();
    } else if (auto* job = std::get_if<cmd::Transcribe>(&*message)) {
      // job points into message, which outlives the bracket call, so the by-reference lambda stays
      // valid.
      job_bracket<JobResult>(
          handles, job->id, job->stems ? USAGE_STEMS_MODE : USAGE_TRANSCRIBE, EVENT_RESULT,
          [&] { return transcribe(state, job->path, job->id, job->stems, handles.cancel_target); },
          result_event);
    } else if (auto* job = std::get_if<cmd::Separate>(&*message)) {
      job_bracket<std::vector<StemFile>>(
          handles, job->id, USAGE_SEPARATE, EVENT_STEMS_RESULT,
          [&] { return separate_only(state, job->path, job->id, handles.cancel_target); },
          stems_result_event);
    }
  }
}

// Without a transcription engine every job is answered at once, with no start event and no status
// change: the status keeps saying why.
void refusal_loop(const WorkerHandles& handles) {
  // One error value serves every refusal.
  const base::Error refused{std::string(ENGINE_NOT_LOADED)};
  // SetGpu commands are read and dropped here: there is no engine to reconfigure.
  while (auto message = handles.receiver->receive()) {
    if (auto* job = std::get_if<cmd::Transcribe>(&*message)) {
      emit(*handles.app, EVENT_RESULT, result_event(job->id, refused));
    } else if (auto* job = std::get_if<cmd::Separate>(&*message)) {
      emit(*handles.app, EVENT_STEMS_RESULT, stems_result_event(job->id, refused));
    }
  }
}

}  // namespace

json to_json(const UiNote& note) {
  // Pitch is an integer and needs no finiteness check.
  return {{"start", number(note.start)},
          {"end", number(note.end)},
          {"pitch", note.pitch},
          {"amplitude", number(note.amplitude)}};
}

json to_json(const UiTrack& track) {
  json notes = json::array();
  for (const auto& note : track.notes) notes.push_back(to_json(note));
  // Names and paths may come from file names, so each passes through text().
  return {{"name", text(track.name)},
          {"notes", std::move(notes)},
          {"audioPath", text(track.audio_path)},
          {"midiPath", optional_text(track.midi_path)}};
}

json to_json(const JobResult& result) {
  json tracks = json::array();
  for (const auto& track : result.tracks) tracks.push_back(to_json(track));
  return {{"midiPath", text(result.midi_path)},
          {"xmlPath", optional_text(result.xml_path)},
          {"tracks", std::move(tracks)},
          {"tempo", or_null(result.tempo.transform(number))},
          {"key", optional_text(result.key)},
          {"duration", number(result.duration)},
          {"stems", result.stems}};
}

json to_json(const StemFile& stem) { return {{"name", text(stem.name)}, {"path", text(stem.path)}}; }

json result_event(std::uint64_t id, const base::Outcome<JobResult>& outcome) {
  // ok and cancelled are both false on failure. A cancelled job has null result and null error.
  return {{"id", id},
          {"ok", outcome.ok()},
          {"cancelled", outcome.cancelled()},
          {"result", outcome.ok() ? to_json(outcome.value()) : json(nullptr)},
          {"error", outcome.failed() ? json(text(outcome.error().message())) : json(nullptr)}};
}

json stems_result_event(std::uint64_t id, const base::Outcome<std::vector<StemFile>>& outcome) {
  // stems stays an empty array unless the job succeeded.
  json stems = json::array();
  if (outcome.ok())
    for (const auto& stem : outcome.value()) stems.push_back(to_json(stem));
  return {{"id", id},
          {"ok", outcome.ok()},
          {"cancelled", outcome.cancelled()},
          {"stems", std::move(stems)},
          {"error", outcome.failed() ? json(text(outcome.error().message())) : json(nullptr)}};
}

common::ProgressCallback make_reporter(std::shared_ptr<AppHandle> app,
                                       std::shared_ptr<const CancelTarget> target, std::uint64_t id,
                                       ProgressPlan plan, ReporterClock now) {
  // The creation time seeds last, so the first emit waits 100 ms after the reporter is made.
  const auto made = now();
  return [app = std::move(app), target = std::move(target), id, plan, now = std::move(now), last = made](
             std::uint64_t step, std::uint64_t steps) mutable {
    // Cancellation is checked on every call, before throttling, so a request stops the engine at
    // its next step.
    if (cancel_requested(*target, id)) return false;
    const auto at = now();
    // Example: made at 0 ms, calls at 50 and 180 ms are skipped, the call at 120 emits, and the
    // final call emits regardless. A clock that moves backwards also skips.
    if (step != steps && (at < last || at - last < std::chrono::milliseconds(100))) return true;
    std::uint64_t done = step;
    std::uint64_t total = steps;
    switch (plan.kind) {
      case ProgressPlan::Kind::kSeparation:
        break;
      case ProgressPlan::Kind::kClampedSeparation:
        // Example: with chunks 10 and total 70, step 4 of 10 is sent as 4 of 70.
        done = std::min(step, plan.chunks);
        total = plan.total;
        break;
      case ProgressPlan::Kind::kInference:
        if (plan.total != 0) {
          // Clamped so stems beyond the planned three never report past total.
          done = std::min(plan.total, plan.offset + step);
          total = plan.total;
        }
        break;
    }
    emit(*app, EVENT_JOB_PROGRESS, {{"id", id}, {"done", done}, {"total", total}});
    last = at;
    return true;
  };
}

void acknowledge_cancel(CancelTarget& target, std::uint64_t id) {
  std::uint64_t expected = id;
  // The target is zeroed only if it still holds id. A later request naming job 7 survives
  // acknowledging job 5.
  target.compare_exchange_strong(expected, 0, std::memory_order_relaxed);
}

base::Status load_demucs(WorkerState& state) {
  // A cached engine is reused until SetGpu drops it.
  if (state.demucs) return {};
  auto model = models::stems_model_path(*state.app_handle);
  if (!model) return std::unexpected(model.error());
  // A missing model file is reported with NO_STEMS_MODEL's text rather than the engine's load
  // error.
  if (!base::exists(*model)) return base::fail(std::string(models::NO_STEMS_MODEL));
  const std::vector<fs::path> paths{*model};
  auto engine = separation::load(paths, state.use_gpu);
  if (!engine && state.use_gpu) {
    std::fprintf(stderr, "WebGPU engine failed (%s); falling back to CPU\n",
                 engine.error().message().c_str());
    // The CPU retry uses the same model paths.
    engine = separation::load(paths, false);
  }
  if (!engine) return std::unexpected(engine.error());
  // Where the network really runs: a GPU request the runtime refused leaves it on the CPU.
  emit(*state.app_handle, EVENT_GPU, {{"active", engine->gpu_active()}});
  // The engine is cached only after a successful build, so a failed build is retried by the next
  // job.
  state.demucs = std::move(*engine);
  return {};
}

base::Outcome<JobResult> transcribe(WorkerState& state, const std::string& path, std::uint64_t id, bool stems,
                                    const std::shared_ptr<CancelTarget>& target) {
  // The stems flag picks separation plus per-stem transcription, or one plain run.
  auto analysis = stems ? analyse_stems(state, path, id, target) : analyse_plain(state, path, id, target);
  if (!analysis.ok()) return not_ok<JobResult>(analysis);
  // File writing has no cancel check, so a job past analysis finishes.
  auto result = write_job(*state.app_handle, path, id, stems, analysis.value());
  if (!result) return result.error();
  return std::move(*result);
}

base::Outcome<std::vector<StemFile>> separate_only(WorkerState& state, const std::string& path,
                                                   std::uint64_t id,
                                                   const std::shared_ptr<CancelTarget>& target) {
  if (auto loaded = load_demucs(state); !loaded) return loaded.error();
  auto audio = separation::load(path);
  if (!audio) return audio.error();
  auto separated = separation::separate(
      *state.demucs, *audio,
      make_reporter(state.app_handle, target, id, {.kind = ProgressPlan::Kind::kSeparation}));
  if (!separated.ok()) return not_ok<std::vector<StemFile>>(separated);
  *audio = {};

  // The folder is made only after separation succeeded.
  auto dir = create_job_dir(*state.app_handle, id);
  if (!dir) return dir.error();
  const auto& stems = separated.value();
  std::vector<StemFile> files;
  for (const auto& stem : stems) {
    const fs::path file = *dir / (stem.name + ".wav");
    if (auto written = separation::write_wav(file.string(), stem.audio); !written) return written.error();
    files.push_back({stem.name, base::path_to_text(file)});
  }
  // The instrumental mix is added only when a stem is named vocals, and it goes after every stem
  // file.
  auto vocals = std::ranges::find(stems, separation::STEM_VOCALS, &separation::Stem::name);
  if (vocals != stems.end()) {
    const fs::path file = *dir / (std::string(INSTRUMENTAL) + ".wav");
    auto mix = instrumental_mix(stems, static_cast<std::size_t>(vocals - stems.begin()));
    if (auto written = separation::write_wav(file.string(), mix); !written) return written.error();
    files.push_back({std::string(INSTRUMENTAL), base::path_to_text(file)});
  }
  return files;
}

void run(WorkerHandles handles, const EngineFactory& make_engine) {
  // Status reads loading while the engine is built on this thread.
  set_status(*handles.app, *handles.status, STATE_LOADING);
  auto engine = make_engine();
  if (!engine) {
    log_failure("transcription engine not loaded", engine.error());
    set_status(*handles.app, *handles.status, STATE_ERROR, engine.error().message());
    // Jobs are refused while the error status stays visible.
    refusal_loop(handles);
  } else {
    // The separation cache starts empty and is filled by the first job that needs it.
    WorkerState state{handles.app, std::move(*engine), std::nullopt, handles.use_gpu};
    set_status(*handles.app, *handles.status, STATE_READY);
    main_loop(handles, state);
  }
  // Closing after either loop returns makes later sends fail.
  handles.receiver->close();
}

}  // namespace app
