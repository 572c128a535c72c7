/*
 * Tests the transcription worker end to end: status JSON, output folders, progress reporters,
 * cancellation, stem separation with its engine cache, and the behaviour when no engine can be
 * built. Most tests start the worker on its own thread through the Worker fixture and feed it
 * commands over a channel. A RecordingHandle collects every event the worker emits, and the tests
 * wait on those events before they check files and payloads. Audio and networks are generated once
 * per program run by Fixtures and shared by all tests. Dropping the fixture's sender ends the
 * worker's loop, and TearDown then joins the thread.
 */
#include "app/amt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/jobs.h"
#include "tests/app/recording_handle.h"
#include "tests/testing.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::RecordedEvent;
using testing_support::RecordingHandle;
using testing_support::TempDir;

// The runtime refuses the WebGPU provider in this program whatever the machine has: a worker that
// asks for the GPU gets the quiet fall-back to the CPU.
[[maybe_unused]] const bool gpu_drivers_hidden = (testing_support::hide_gpu_drivers(), true);

// ---------------------------------------------------------------------------------------------
// Fixtures shared by the tests of one program run, each made on first use: short generated
// recordings and the small separation networks.

void ffmpeg(const std::string& source, const fs::path& out, const std::string& options) {
  // Builds one ffmpeg call from a lavfi source; both the source expression and the output path are
  // shell-quoted.
  auto r =
      testing_support::run_command("ffmpeg -v error -y -f lavfi -i " + testing_support::shell_quote(source) +
                                   " " + options + " " + testing_support::shell_quote(out.string()));
  // ASSERT_EQ in a void helper only returns from the helper, and the failing test then reports
  // ffmpeg's own output.
  ASSERT_EQ(r.exit_code, 0) << r.output;
}

// Holds lazily made files inside one TempDir that lives for the whole program run; an empty path
// in a slot means the file has not been made yet.
class Fixtures {
 public:
  // Two seconds of A4 as "song.MP3".
  const fs::path& tone_mp3() {
    return tone(tone_mp3_, "song.MP3", 2, "-ac 2 -ar 44100 -c:a libmp3lame -f mp3");
  }
  // The same as WAV under a name without extension.
  const fs::path& tone_bare() { return tone(tone_bare_, "take1", 2, "-ac 1 -ar 22050 -f wav"); }
  // Twelve seconds: enough network windows to cancel in between.
  const fs::path& long_tone() { return tone(long_tone_, "long.wav", 12, "-ac 1 -ar 22050"); }
  // A tenth of a second: too short for any note.
  const fs::path& blip() { return tone(blip_, "blip.wav", 0.1, "-ac 1 -ar 22050"); }

  // A network of tests/fixtures/make_separation_nets.py: "gain4.onnx", "gain6.onnx", ...
  fs::path net(const std::string& name) {
    // The script runs only once, on the first request, and writes every network into the nets
    // folder; later calls only join the name onto that folder.
    if (nets_.empty()) {
      nets_ = dir_ / "nets";
      fs::create_directories(nets_);
      auto r = testing_support::run_command(
          testing_support::shell_quote(testing_support::python3()) + " " +
          testing_support::shell_quote(
              (testing_support::source_dir() / "tests/fixtures/make_separation_nets.py").string()) +
          " " + testing_support::shell_quote(nets_.string()));
      // EXPECT rather than ASSERT, so the path is still returned and the test that needs it fails
      // on its own when the file is absent.
      EXPECT_EQ(r.exit_code, 0) << r.output;
    }
    return nets_ / name;
  }

 private:
  // Generates a sine of the given length into the slot's file on first use. A later call with the
  // same slot returns the cached path and ignores its arguments.
  const fs::path& tone(fs::path& slot, const char* name, double seconds, const std::string& options) {
    if (slot.empty()) {
      slot = dir_ / name;
      ffmpeg("sine=frequency=440:duration=" + std::to_string(seconds), slot, options);
    }
    return slot;
  }

  TempDir dir_;
  fs::path tone_mp3_, tone_bare_, long_tone_, blip_, nets_;
};

// A function-local static, so the fixtures are built on first use and shared by every test in the
// run.
Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

// ---------------------------------------------------------------------------------------------
// Status and its JSON.

TEST(Status, StartsLoadingAndSerialisesWithNullMessage) {
  // A fresh SharedStatus is in the "loading" state with no message, which serialises the message
  // as JSON null.
  app::SharedStatus status;
  EXPECT_EQ(app::to_json(status.get()).dump(), R"({"state":"loading","message":null})");
  status.set({"error", "ort: broken"});
  EXPECT_EQ(app::to_json(status.get()).dump(), R"({"state":"error","message":"ort: broken"})");
}

TEST(OutputDir, IsJobFolderUnderOutputOrTheShellsText) {
  RecordingHandle handle("/data");
  // The job folder is the handle's data folder joined with "output" and "job-<id>": data folder
  // "/data" and job 42 give "/data/output/job-42".
  EXPECT_EQ(app::output_dir(handle, 42).value(), fs::path("/data/output/job-42"));
  auto broken = RecordingHandle::unresolvable("no home folder");
  // When the handle cannot resolve its folder, the error carries the handle's own text unchanged.
  EXPECT_EQ(app::output_dir(*broken, 1).error().message(), "no home folder");
}

// ---------------------------------------------------------------------------------------------
// Reporters: what they send, when they send it, and cancellation.

struct ReporterCase {
  // Names the case in gtest output through PrintTo below.
  const char* what;
  app::ProgressPlan plan;
  // step and steps are the arguments of the final call; done and total are what the event must
  // carry.
  std::uint64_t step, steps;
  std::uint64_t done, total;
};
void PrintTo(const ReporterCase& c, std::ostream* os) { *os << c.what; }

class ReporterFinalCall : public ::testing::TestWithParam<ReporterCase> {};

TEST_P(ReporterFinalCall, SendsDoneAndTotalOfItsVariant) {
  const auto& c = GetParam();
  auto handle = std::make_shared<RecordingHandle>("/data");
  auto target = std::make_shared<app::CancelTarget>(0);
  // The reporter belongs to job 3, so every event it sends carries id 3.
  auto report = app::make_reporter(handle, target, 3, c.plan);
  // A call with step == steps is the final one and is sent without throttling; true means the job
  // may carry on.
  EXPECT_TRUE(report(c.step, c.steps));
  auto events = handle->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "amt:progress");
  EXPECT_EQ(events[0].payload.dump(), json({{"id", 3}, {"done", c.done}, {"total", c.total}}).dump());
}

using Kind = app::ProgressPlan::Kind;
// The final call reports the plan's numbers in place of step/steps. Stem inference with offset 5
// gives 5 + 3 = 8 of 11. With offset 11, 11 + 3 would be 14, but done is held at the total of 11.
// Clamped separation turns 8 of 8 into 2 of 11.
INSTANTIATE_TEST_SUITE_P(
    Variants, ReporterFinalCall,
    ::testing::Values(ReporterCase{"separation", {Kind::kSeparation}, 4, 4, 4, 4},
                      ReporterCase{"clamped separation", {Kind::kClampedSeparation, 2, 0, 11}, 8, 8, 2, 11},
                      ReporterCase{"plain inference", {Kind::kInference}, 7, 7, 7, 7},
                      ReporterCase{"stem inference", {Kind::kInference, 2, 5, 11}, 3, 3, 8, 11},
                      ReporterCase{"stem beyond the plan", {Kind::kInference, 2, 11, 11}, 3, 3, 11, 11}));

TEST(Reporter, ThrottlesIntermediateCallsToOneEvery100ms) {
  auto handle = std::make_shared<RecordingHandle>("/data");
  auto target = std::make_shared<app::CancelTarget>(0);
  std::chrono::steady_clock::time_point now{};
  // The injected clock replaces steady_clock, so the test moves time by hand starting from the
  // zero time point.
  auto report = app::make_reporter(handle, target, 1, {Kind::kSeparation}, [&] { return now; });
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(report(i, 10));
  now += std::chrono::milliseconds(99);
  // At 99 ms the 100 ms interval has not yet passed since the start, so the earlier calls and this
  // one all stay silent.
  EXPECT_TRUE(report(4, 10));
  EXPECT_TRUE(handle->events().empty()) << "nothing sooner than 100 ms after the start";
  now += std::chrono::milliseconds(11);
  // At 110 ms this call is sent with done = 5. The call for 6 at the same instant falls inside the
  // next 100 ms and is dropped. The final 10 of 10 is sent regardless.
  EXPECT_TRUE(report(5, 10));
  EXPECT_TRUE(report(6, 10));
  EXPECT_TRUE(report(10, 10));
  auto events = handle->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["done"], 5);
  EXPECT_EQ(events[1].payload["done"], 10);
}

TEST(Reporter, AnswersFalseWithoutEventWhenItsJobIsTheCancelTarget) {
  auto handle = std::make_shared<RecordingHandle>("/data");
  auto target = std::make_shared<app::CancelTarget>(9);
  // Job 8 is not the target, so its reporter sends its event and returns true.
  EXPECT_TRUE(app::make_reporter(handle, target, 8, {Kind::kSeparation})(1, 1));
  // Job 9 is the target, so its reporter answers false and sends nothing; the count of 1 below is
  // job 8's event alone.
  EXPECT_FALSE(app::make_reporter(handle, target, 9, {Kind::kSeparation})(1, 1));
  EXPECT_EQ(handle->events().size(), 1u);
  EXPECT_EQ(target->load(), 9u) << "a reporter only reads the target";
}

TEST(CancelTarget, AcknowledgingClearsOnlyTheJobsOwnRequest) {
  app::CancelTarget target(5);
  // acknowledge_cancel clears the target only when it still names the acknowledging job.
  app::acknowledge_cancel(target, 5);
  EXPECT_EQ(target.load(), 0u);
  target = 7;  // a newer request for another job arrived meanwhile
  // The target now names job 7, so job 5's acknowledgement leaves it alone.
  app::acknowledge_cancel(target, 5);
  EXPECT_EQ(target.load(), 7u);
}

// ---------------------------------------------------------------------------------------------
// The worker running real jobs.

class Worker : public ::testing::Test {
 protected:
  // Every start builds a fresh channel, sender, status and cancel target, so each test's worker
  // shares only these objects with the test.
  void start(bool use_gpu = true, app::EngineFactory factory = transcription::Engine::create) {
    channel = std::make_shared<base::Channel<app::Cmd>>();
    sender.emplace(channel);
    status = std::make_shared<app::SharedStatus>();
    target = std::make_shared<app::CancelTarget>(0);
    app::WorkerHandles handles{handle, channel, status, target, usage, use_gpu};
    // The handles are copied into the lambda, and the lambda is mutable so run can take them by
    // move.
    thread = std::thread([handles, factory]() mutable { app::run(std::move(handles), factory); });
  }

  void TearDown() override {
    // Dropping the fixture's only sender lets the worker's loop end, so join returns instead of
    // blocking.
    sender.reset();
    if (thread.joinable()) thread.join();
  }

  void send(app::Cmd message) { ASSERT_TRUE(sender->send(std::move(message))); }

  // The usage events recorded so far, as "name" (each must carry a duration).
  std::vector<std::string> usage_events() {
    // Drains the telemetry channel into recorded_usage, so repeated calls return every event seen
    // so far, not only the new ones.
    while (auto msg = usage_channel->try_receive()) {
      const auto& event = std::get<telemetry::Event>(*msg);
      // A usage event without a duration, or with a negative one, fails the test and is named by
      // its e field.
      EXPECT_TRUE(event.d && *event.d >= 0) << event.e;
      recorded_usage.push_back(event.e);
    }
    return recorded_usage;
  }

  void install_model(const fs::path& net) {
    fs::create_directories(dir / "data/models");
    // The worker looks for the separation model under this fixed file name in data/models.
    fs::copy_file(net, dir / "data/models/htdemucs_fp16weights.onnx");
  }

  // Waits for the result event of the n-th job and the "ready" status after it.
  json result(const std::string& event = "amt:result", std::size_t n = 1) {
    // Waiting for the n-th event alone is not enough: the status that follows it may not have been
    // recorded yet.
    EXPECT_TRUE(handle->wait_for(event, n));
    std::size_t seen = 0;
    std::optional<json> payload;
    EXPECT_TRUE(handle->wait_until([&](const std::vector<RecordedEvent>& events) {
      // The predicate may be called many times as events arrive, so the count restarts on every
      // call.
      seen = 0;
      for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].name != event || ++seen != n) continue;
        payload = events[i].payload;
        // Only the n-th match is looked at. The test passes once the event right after it is the
        // ready status with a null message, and fails to match while that event is still absent.
        return i + 1 < events.size() &&
               events[i + 1].payload == json({{"state", "ready"}, {"message", nullptr}});
      }
      return false;
    }));
    return payload.value_or(json());
  }

  // Event names in order, progress collapsed, statuses shown as "status:<state>".
  std::vector<std::string> story() const {
    std::vector<std::string> out;
    for (const auto& e : handle->events()) {
      std::string name = e.name == "amt:status" ? "status:" + e.payload["state"].get<std::string>() : e.name;
      // Runs of consecutive progress events collapse into one entry, so the story does not depend
      // on how many windows a job has.
      if (name == "amt:progress" && !out.empty() && out.back() == name) continue;
      out.push_back(name);
    }
    return out;
  }

  std::vector<json> payloads(const std::string& name) const {
    std::vector<json> out;
    for (const auto& e : handle->events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }

  // Job 1: the two-second tone in stems mode with the given stand-in separation network.
  json stems_job(const std::string& net) {
    install_model(fixtures().net(net));
    start();
    // The third field asks for stems mode, here on the two-second MP3 tone as job 1.
    send(app::cmd::Transcribe{fixtures().tone_mp3().string(), 1, true});
    return result();
  }

  // A cancelled job acknowledged its request and created nothing.
  void expect_cancelled_without_files(const json& r) {
    EXPECT_EQ(r.dump(),
              json({{"id", 1}, {"ok", false}, {"cancelled", true}, {"result", nullptr}, {"error", nullptr}})
                  .dump());
    // The worker cleared its own cancel request when it ended the job.
    EXPECT_EQ(target->load(), 0u);
    // Not even the output folder may exist, so cancellation has to happen before any folder is
    // created.
    EXPECT_FALSE(fs::exists(dir / "data/output"));
    EXPECT_TRUE(usage_events().empty());
  }

  static std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    // directory_iterator gives no order, so the names are sorted bytewise before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
  // The handle's data folder sits inside the test's own temporary folder, so the output of each
  // test is kept apart.
  std::shared_ptr<RecordingHandle> handle = std::make_shared<RecordingHandle>(dir / "data");
  std::shared_ptr<base::Channel<app::Cmd>> channel;
  std::optional<app::CmdSender> sender;
  std::shared_ptr<app::SharedStatus> status;
  std::shared_ptr<app::CancelTarget> target;
  std::shared_ptr<telemetry::Channel> usage_channel = std::make_shared<telemetry::Channel>();
  // The worker gets the usage sink; the test reads the events back from usage_channel.
  std::shared_ptr<const telemetry::Telemetry> usage = std::make_shared<const telemetry::Telemetry>(
      usage_channel, telemetry::Clock::now(), "0123456789abcdef");
  // Everything already drained by usage_events, kept so that each later call returns the whole
  // history.
  std::vector<std::string> recorded_usage;
  std::thread thread;
};

TEST_F(Worker, PlainJobsBackToBackWriteTheirFoldersAndReportInOrder) {
  auto& f = fixtures();
  start();
  // Both jobs are queued before either result is awaited; the worker runs them one after the other
  // in the order sent.
  send(app::cmd::Transcribe{f.tone_mp3().string(), 1, false});
  send(app::cmd::Transcribe{f.tone_bare().string(), 2, false});
  json first = result("amt:result", 1);
  json second = result("amt:result", 2);

  // The worker emits loading, then ready, once at start-up. Each job then goes start, working,
  // progress, result, and back to ready.
  std::vector<std::string> expected = {"status:loading", "status:ready", "amt:start",    "status:working",
                                       "amt:progress",   "amt:result",   "status:ready", "amt:start",
                                       "status:working", "amt:progress", "amt:result",   "status:ready"};
  EXPECT_EQ(story(), expected);

  const fs::path job1 = dir / "data/output/job-1";
  // Output files are named after the input's stem ("song"), and the copied source keeps the
  // input's extension in lower case.
  EXPECT_EQ(files_in(job1),
            (std::vector<std::string>{"notes.mid", "song.mid", "song.musicxml", "source.mp3"}));
  // source.mp3 is a byte-for-byte copy of the input file.
  EXPECT_EQ(testing_support::read_file(job1 / "source.mp3"), testing_support::read_file(f.tone_mp3()));
  // An input without an extension still gets its source copy saved as source.wav.
  EXPECT_EQ(files_in(dir / "data/output/job-2"),
            (std::vector<std::string>{"notes.mid", "source.wav", "take1.mid", "take1.musicxml"}));

  ASSERT_TRUE(first["ok"].get<bool>()) << first.dump();
  std::vector<std::string> keys;
  for (const auto& [k, _] : first.items()) keys.push_back(k);
  // The result JSON keeps its keys in a fixed order, which ordered_json lets this test check.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "ok", "cancelled", "result", "error"}));
  const json& r = first["result"];
  keys.clear();
  for (const auto& [k, _] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"midiPath", "xmlPath", "tracks", "tempo", "key", "duration", "stems"}));
  EXPECT_EQ(r["midiPath"], (job1 / "song.mid").string());
  EXPECT_EQ(r["xmlPath"], (job1 / "song.musicxml").string());
  // The decoder's and the resampler's padding lengthen the two seconds a little.
  EXPECT_NEAR(r["duration"].get<double>(), 2.0, 0.2);
  EXPECT_EQ(r["stems"], false);
  ASSERT_EQ(r["tracks"].size(), 1u);
  const json& track = r["tracks"][0];
  EXPECT_EQ(track["name"], "notes");
  EXPECT_EQ(track["audioPath"], (job1 / "source.mp3").string());
  EXPECT_EQ(track["midiPath"], (job1 / "notes.mid").string());
  ASSERT_FALSE(track["notes"].empty());
  bool heard_a4 = false;
  // Pitch 69 is the MIDI number of A4, the 440 Hz tone the fixture generates.
  for (const auto& note : track["notes"]) heard_a4 |= note["pitch"] == 69;
  EXPECT_TRUE(heard_a4) << track["notes"].dump();
  // Position 1, just after the opening brace, means "start" is each note's first key.
  EXPECT_EQ(track["notes"][0].dump().find("\"start\""), 1u);

  EXPECT_TRUE(second["ok"].get<bool>()) << second.dump();
  // Each network run ends with a report of every window done.
  std::optional<json> last_progress;
  // Remembers the last progress event before each result, so every job can be checked to end with
  // done == total under its own id.
  for (const auto& e : handle->events()) {
    if (e.name == "amt:progress") last_progress = e.payload;
    if (e.name != "amt:result") continue;
    ASSERT_TRUE(last_progress);
    EXPECT_EQ((*last_progress)["done"], (*last_progress)["total"]);
    EXPECT_EQ((*last_progress)["id"], e.payload["id"]);
  }
  EXPECT_EQ(app::to_json(status->get()).dump(), R"({"state":"ready","message":null})");
  // Each successful plain job records one transcribe_run usage event.
  EXPECT_EQ(usage_events(), (std::vector<std::string>{"transcribe_run", "transcribe_run"}));
}

TEST_F(Worker, FilesAreNamedAfterTheInputsStemAndLowerCasedExtension) {
  struct Case {
    std::string input;
    std::vector<std::string> files;
  };
  // The worker lower-cases extensions beyond ASCII ("WÄV", "ΑΣ") and uses only the last extension
  // ("tar.GZ" gives ".gz"). A leading dot counts as part of the stem, and the file then gets
  // source.wav as it has no extension.
  const std::vector<Case> cases = {
      {"Straße.WÄV", {"Straße.mid", "Straße.musicxml", "notes.mid", "source.wäv"}},
      {"ΟΔΟΣ.ΑΣ", {"notes.mid", "source.ας", "ΟΔΟΣ.mid", "ΟΔΟΣ.musicxml"}},
      {".hidden", {".hidden.mid", ".hidden.musicxml", "notes.mid", "source.wav"}},
      {"take.tar.GZ", {"notes.mid", "source.gz", "take.tar.mid", "take.tar.musicxml"}},
      // A name that is no UTF-8: replacement characters in the files' names and the result's texts.
      {"bad\xff.wav", {"bad\uFFFD.mid", "bad\uFFFD.musicxml", "notes.mid", "source.wav"}},
  };
  start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path input = dir / cases[i].input;
    // Each case copies the same WAV under the case's name, so only the name differs between jobs.
    fs::copy_file(fixtures().tone_bare(), input);
    send(app::cmd::Transcribe{input.string(), i + 1, false});
    const json r = result("amt:result", i + 1);
    ASSERT_EQ(r["ok"], true) << cases[i].input;
    // dump throws on invalid UTF-8, so it not throwing shows the bad byte was replaced in every
    // text.
    EXPECT_NO_THROW(r.dump()) << "texts must be valid UTF-8";
    EXPECT_EQ(files_in(dir / "data/output" / ("job-" + std::to_string(i + 1))), cases[i].files)
        << cases[i].input;
  }
}

struct FailureCase {
  const char* what;
  // Prepares the data folder and gives the path to transcribe.
  std::function<std::string(const fs::path& data)> prepare;
  // A prefix of the error text: rfind(x, 0) == 0 holds only when the error starts with x.
  std::string error_starts;
  // Makes the test swap in a handle that cannot resolve its data folder.
  bool data_unresolvable = false;
  // What must be left in the job folder, when it matters.
  std::optional<std::vector<std::string>> leaves{};
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

class WorkerFailure : public Worker, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WorkerFailure, EndsInItsResultEventAndTheNextJobRunsNormally) {
  const auto& c = GetParam();
  // The handle is replaced before start, so the worker copies this unresolvable one into its
  // handles.
  if (c.data_unresolvable) handle = RecordingHandle::unresolvable("no application data folder");
  const std::string input = c.prepare(dir / "data");
  start();
  send(app::cmd::Transcribe{input, 1, false});
  json failed = result("amt:result", 1);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["cancelled"], false);
  EXPECT_EQ(failed["result"], nullptr);
  ASSERT_TRUE(failed["error"].is_string()) << failed.dump();
  EXPECT_EQ(failed["error"].get<std::string>().rfind(c.error_starts, 0), 0u) << failed["error"];
  // A failed job still goes through start, working and at least one progress event, then ends in
  // its result and the ready status.
  EXPECT_EQ(story(),
            (std::vector<std::string>{"status:loading", "status:ready", "amt:start", "status:working",
                                      "amt:progress", "amt:result", "status:ready"}));
  EXPECT_TRUE(usage_events().empty()) << "a failed job records no usage";
  // The "no notes" case expects the job folder to exist and be empty, so the worker created the
  // folder but wrote nothing into it.
  if (c.leaves) {
    EXPECT_EQ(files_in(dir / "data/output/job-1"), *c.leaves);
  }
  // The handle stays unresolvable for the rest of the test, so a second job could not succeed
  // either.
  if (c.data_unresolvable) return;

  // The worker carries on: once the obstacle is gone, the next job succeeds.
  fs::remove_all(dir / "data/output");
  send(app::cmd::Transcribe{fixtures().tone_bare().string(), 2, false});
  EXPECT_EQ(result("amt:result", 2)["ok"], true);
}

const fs::path& missing_input() {
  static const fs::path p = "/nonexistent/brellin/song.mp3";
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, WorkerFailure,
    ::testing::Values(FailureCase{"no notes", [](const fs::path&) { return fixtures().blip().string(); },
                                  "no notes detected in this track", false, std::vector<std::string>{}},
                      FailureCase{"job folder blocked by a file",
                                  [](const fs::path& data) {
                                    // data/output becomes a plain file, so creating the job folder
                                    // under it fails with ENOTDIR.
                                    fs::create_directories(data);
                                    testing_support::write_file(data / "output", "not a folder");
                                    return fixtures().tone_bare().string();
                                  },
                                  "Not a directory (os error 20)"},
                      FailureCase{"full disk",
                                  [](const fs::path& data) {
                                    fs::create_directories(data / "output/job-1");
                                    // Linking the MIDI file's path to /dev/full makes its write
                                    // fail with ENOSPC.
                                    fs::create_symlink("/dev/full", data / "output/job-1/take1.mid");
                                    return fixtures().tone_bare().string();
                                  },
                                  "writing "},
                      FailureCase{"no application data folder",
                                  [](const fs::path&) { return fixtures().tone_bare().string(); },
                                  "no application data folder", true}),
    [](const auto& info) {
      // Turns the case text into a test name: every character that is not alphanumeric becomes
      // '_', so "no notes" gives "no_notes".
      std::string name = info.param.what;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST_F(Worker, UnreadableFileFailsWithoutStartingTheNetwork) {
  start();
  send(app::cmd::Transcribe{missing_input().string(), 1, false});
  json failed = result();
  EXPECT_EQ(failed["ok"], false);
  EXPECT_NE(failed["error"].get<std::string>().find(missing_input().string()), std::string::npos) << failed;
  // No progress event: the input fails to open before the network runs, and no job folder is
  // created.
  EXPECT_EQ(story(), (std::vector<std::string>{"status:loading", "status:ready", "amt:start",
                                               "status:working", "amt:result", "status:ready"}));
  EXPECT_FALSE(fs::exists(dir / "data/output/job-1"));
}

TEST_F(Worker, AFailureShowsItsOutermostMessageAndLogsItsWholeChain) {
  start();
  // Waiting for the second status, ready, keeps the engine's start-up messages out of the captured
  // stderr.
  ASSERT_TRUE(handle->wait_for("amt:status", 2));  // ready: the engine's own messages are behind us
  ::testing::internal::CaptureStderr();
  send(app::cmd::Transcribe{missing_input().string(), 1, false});
  json failed = result();
  const std::string console = ::testing::internal::GetCapturedStderr();
  const std::string outermost = "opening " + missing_input().string();
  // The result shows only the outermost message of the error chain.
  EXPECT_EQ(failed["error"], outermost);
  // The console line joins the whole chain with ": ", from "opening <path>" down to the OS error.
  EXPECT_NE(console.find("job 1 failed: " + outermost + ": No such file or directory (os error 2)\n"),
            std::string::npos)
      << console;
}

TEST_F(Worker, ScoreThatCannotBeWrittenLeavesXmlPathNull) {
  // A directory placed at the score's path makes writing the score fail.
  fs::create_directories(dir / "data/output/job-1/take1.musicxml");
  start();
  send(app::cmd::Transcribe{fixtures().tone_bare().string(), 1, false});
  json r = result();
  ASSERT_EQ(r["ok"], true) << r.dump();
  // A failed score write does not fail the job: xmlPath is null and the MIDI file is still
  // written.
  EXPECT_EQ(r["result"]["xmlPath"], nullptr);
  EXPECT_TRUE(fs::exists(dir / "data/output/job-1/take1.mid"));
}

// ---------------------------------------------------------------------------------------------
// Cancellation at each kind of cancel point.

TEST_F(Worker, QueuedJobCancelledBeforeItStartsEndsAtItsFirstCancelPoint) {
  start();
  // The request is stored before the job is even sent, so the worker finds it at the job's first
  // cancel point.
  target->store(1);
  send(app::cmd::Transcribe{fixtures().tone_bare().string(), 1, false});
  expect_cancelled_without_files(result());
  // No progress event: the job ended before any network window ran.
  EXPECT_EQ(story(), (std::vector<std::string>{"status:loading", "status:ready", "amt:start",
                                               "status:working", "amt:result", "status:ready"}));
}

TEST_F(Worker, CancelForAnotherJobLeavesThisOneRunning) {
  start();
  target->store(7);
  send(app::cmd::Transcribe{fixtures().tone_bare().string(), 5, false});
  EXPECT_EQ(result()["ok"], true);
  // A request for another job is neither acted on nor cleared.
  EXPECT_EQ(target->load(), 7u);
}

// The handle calls `hook` on each event, from the worker thread, before recording it.
class HookedHandle : public RecordingHandle {
 public:
  using RecordingHandle::RecordingHandle;
  std::function<void(const std::string&, const json&)> hook;
  // The hook runs on the worker thread before the event is recorded, so whatever it does is done
  // before the worker goes on past the emit.
  void emit(const std::string& event, const json& payload) override {
    if (hook) hook(event, payload);
    RecordingHandle::emit(event, payload);
  }
};

class CancelDuringJob : public Worker {
 protected:
  // SetUp runs before each test body calls start, so the worker gets the hooked handle.
  void SetUp() override {
    hooked = std::make_shared<HookedHandle>(dir / "data");
    handle = hooked;
  }
  // Asks to cancel job 1 as soon as the worker reports progress that `when` picks.
  void cancel_at_progress(std::function<bool(const json&)> when) {
    hooked->hook = [this, when](const std::string& event, const json& p) {
      // Storing from inside the emit means the request is already set when the worker reaches its
      // next cancel point.
      if (event == "amt:progress" && when(p)) target->store(1);
    };
  }
  std::shared_ptr<HookedHandle> hooked;
};

TEST_F(CancelDuringJob, MidNetworkEndsCancelledWithoutFiles) {
  // The first intermediate report of the twelve-second tone triggers the cancel while network
  // windows are still left to run.
  cancel_at_progress([](const json& p) { return p["done"] != p["total"]; });
  start();
  send(app::cmd::Transcribe{fixtures().long_tone().string(), 1, false});
  expect_cancelled_without_files(result());
}

TEST_F(CancelDuringJob, AfterTheLastCancelPointHasNoEffect) {
  // The final report, done == total, comes after the last cancel point, so the job finishes
  // normally.
  cancel_at_progress([](const json& p) { return p["done"] == p["total"]; });
  start();
  send(app::cmd::Transcribe{fixtures().tone_bare().string(), 1, false});
  EXPECT_EQ(result()["ok"], true);
  // The target stays at 1 because no job acknowledged it.
  EXPECT_EQ(target->load(), 1u) << "nobody acted on the request";
}

TEST_F(CancelDuringJob, BetweenStemsEndsBeforeTheNextStem) {
  // Two seconds: one separation chunk (C = 1) and two network windows per stem (W = 2), T = 7. The
  // first transcribed stem (bass) ends with its final report at C + W = 3.
  cancel_at_progress([](const json& p) { return p["done"] == 3; });
  expect_cancelled_without_files(stems_job("gain4.onnx"));
  // The plan's total is 7 = C + 3 × W, as drums are separated but not transcribed; every report
  // must carry it.
  for (const auto& p : payloads("amt:progress")) EXPECT_EQ(p["total"], 7);
}

// ---------------------------------------------------------------------------------------------
// Separation: stems mode, separate-only jobs and the engine cache.

TEST_F(Worker, StemsModeTranscribesEveryStemButDrums) {
  // The stems job uses the four-stem network.
  json r = stems_job("gain4.onnx");
  ASSERT_EQ(r["ok"], true) << r.dump();
  const fs::path job = dir / "data/output/job-1";
  // Each stem's audio is written as a WAV, and every stem except drums also gets a MIDI file.
  EXPECT_EQ(files_in(job),
            (std::vector<std::string>{"bass.mid", "bass.wav", "drums.wav", "other.mid", "other.wav",
                                      "song.mid", "song.musicxml", "vocals.mid", "vocals.wav"}));
  const json& tracks = r["result"]["tracks"];
  ASSERT_EQ(tracks.size(), 4u);
  // Tracks come in the network's stem order, with drums first and vocals last. The drums track has
  // no notes and a null midiPath.
  EXPECT_EQ(tracks[0]["name"], "drums");
  EXPECT_TRUE(tracks[0]["notes"].empty());
  EXPECT_EQ(tracks[0]["midiPath"], nullptr);
  EXPECT_EQ(tracks[0]["audioPath"], (job / "drums.wav").string());
  EXPECT_EQ(tracks[3]["name"], "vocals");
  EXPECT_EQ(r["result"]["stems"], true);
  EXPECT_NEAR(r["result"]["duration"].get<double>(), 2.0, 0.2);

  // The GPU is asked for, but the runtime refuses it, so the single amt:gpu event reports it as
  // inactive.
  EXPECT_EQ(payloads("amt:gpu"), std::vector<json>{json({{"active", false}})});
  std::uint64_t last_done = 0;
  for (const auto& p : payloads("amt:progress")) {
    EXPECT_EQ(p["total"], 7);
    // done never goes back between reports, and the last report reaches the total.
    EXPECT_GE(p["done"].get<std::uint64_t>(), last_done);
    last_done = p["done"];
  }
  EXPECT_EQ(last_done, 7u);
  // A stems-mode job records stems_mode_run in place of transcribe_run.
  EXPECT_EQ(usage_events(), std::vector<std::string>{"stems_mode_run"});
}

TEST_F(Worker, SixStemModelKeepsDoneAtTheTotal) {
  // Six stems, but the plan's total is still 7. With five stems transcribed, done would pass 7
  // were it not held at the total.
  json r = stems_job("gain6.onnx");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["result"]["tracks"].size(), 6u);
  for (const auto& p : payloads("amt:progress")) {
    EXPECT_EQ(p["total"], 7);
    EXPECT_LE(p["done"].get<std::uint64_t>(), 7u);
  }
}

TEST_F(Worker, SeparateOnlyWritesStemsAndInstrumentalAndCachesTheEngine) {
  install_model(fixtures().net("gain4.onnx"));
  start();
  send(app::cmd::Separate{fixtures().tone_mp3().string(), 1});
  send(app::cmd::Separate{fixtures().tone_mp3().string(), 2});
  // Separate-only jobs answer with stems:result, and job 2 is already queued behind job 1.
  json r = result("stems:result", 1);
  ASSERT_EQ(r["ok"], true) << r.dump();
  const fs::path job = dir / "data/output/job-1";
  json expected = json::array();
  // Each stem is listed with its WAV path, and the four stems are followed by the instrumental.
  for (std::string name : {"drums", "bass", "other", "vocals", "instrumental"})
    expected.push_back({{"name", name}, {"path", (job / (name + ".wav")).string()}});
  EXPECT_EQ(r["stems"], expected);
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(result("stems:result", 2)["ok"], true);
  EXPECT_EQ(usage_events(), (std::vector<std::string>{"separate_run", "separate_run"}));

  // The instrumental is the sum of drums, bass and other: (1 + 2 + 3) / 8 of the mix on the left
  // where vocals are 4 / 8 of it, and 6 / 16 against 4 / 16 on the right.
  const std::string vocals = testing_support::read_file(job / "vocals.wav");
  const std::string instrumental = testing_support::read_file(job / "instrumental.wav");
  ASSERT_EQ(instrumental.size(), vocals.size());
  auto sample = [](const std::string& wav, std::size_t frame, int channel) {
    std::int16_t v;
    // The offset skips the 44-byte WAV header, then 4 bytes per stereo 16-bit frame and 2 bytes
    // per channel: frame 1000, channel 1 is at 44 + 4000 + 2 = 4046.
    std::memcpy(&v, wav.data() + 44 + frame * 4 + channel * 2, 2);
    return v;
  };
  int checked = 0;
  for (std::size_t frame = 1000; frame < 1100; ++frame) {
    for (int channel = 0; channel < 2; ++channel) {
      const int v = sample(vocals, frame, channel);
      // Quiet samples are skipped, where the ±1.5 tolerance would stand for a large share of the
      // value.
      if (std::abs(v) < 200) continue;
      // Both channels give the same ratio, 6/8 ÷ 4/8 = 6/16 ÷ 4/16 = 1.5, so each instrumental
      // sample is about 1.5 times the vocal one.
      EXPECT_NEAR(sample(instrumental, frame, channel), 1.5 * v, 1.5) << frame;
      ++checked;
    }
  }
  // At least 50 of the 200 samples checked must have been loud enough to count.
  EXPECT_GT(checked, 50);

  // The model file is looked for only while the cache is empty.
  fs::remove(dir / "data/models/htdemucs_fp16weights.onnx");
  send(app::cmd::Separate{fixtures().tone_mp3().string(), 3});
  EXPECT_EQ(result("stems:result", 3)["ok"], true);
  // Job 3 succeeds without the file, and the engine was never rebuilt: there is still only one
  // amt:gpu event.
  EXPECT_EQ(payloads("amt:gpu").size(), 1u);

  // Any SetGpu, even with the current value, empties the cache: the vanished model is now missed.
  send(app::cmd::SetGpu{true});
  send(app::cmd::Separate{fixtures().tone_mp3().string(), 4});
  json missing = result("stems:result", 4);
  // The failed lookup gives the fixed code NO_STEMS_MODEL and an empty stems list.
  EXPECT_EQ(missing.dump(), R"({"id":4,"ok":false,"cancelled":false,"stems":[],"error":"NO_STEMS_MODEL"})");
}

TEST_F(Worker, SeparateOnlyOnAFullDiskFailsAndKeepsWhatItWrote) {
  install_model(fixtures().net("gain4.onnx"));
  fs::create_directories(dir / "data/output/job-1");
  // bass.wav comes after drums.wav in the stem order, so drums is written in full before the write
  // to /dev/full fails.
  fs::create_symlink("/dev/full", dir / "data/output/job-1/bass.wav");
  start();
  send(app::cmd::Separate{fixtures().blip().string(), 1});
  json r = result("stems:result");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["stems"], json::array());
  EXPECT_EQ(r["error"], "No space left on device (os error 28)") << r.dump();
  // The partial output is kept: drums.wav holds more than its 44-byte header.
  EXPECT_GT(fs::file_size(dir / "data/output/job-1/drums.wav"), 44u);
  EXPECT_TRUE(usage_events().empty());
}

TEST_F(Worker, SeparateOnlyCancelledBeforeItsFirstStepWritesNothing) {
  install_model(fixtures().net("gain4.onnx"));
  start();
  target->store(1);
  send(app::cmd::Separate{fixtures().blip().string(), 1});
  // The cancelled separate-only result has cancelled true, an empty stems list and a null error.
  EXPECT_EQ(result("stems:result").dump(), R"({"id":1,"ok":false,"cancelled":true,"stems":[],"error":null})");
  EXPECT_EQ(target->load(), 0u);
  EXPECT_FALSE(fs::exists(dir / "data/output"));
}

TEST_F(Worker, GpuRefusedByTheRuntimeIsReportedAsCpuWithoutAConsoleLine) {
  install_model(fixtures().net("gain4.onnx"));
  start(/*use_gpu=*/true);
  ::testing::internal::CaptureStderr();
  send(app::cmd::Separate{fixtures().blip().string(), 1});
  json r = result("stems:result");
  std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r["ok"], true) << r.dump();
  // The runtime turns the GPU provider down without an error, so the report is simply "inactive".
  EXPECT_EQ(payloads("amt:gpu"), std::vector<json>{json({{"active", false}})});
  // The engine was built at the first attempt: a refused provider is no failure.
  EXPECT_EQ(console.find("WebGPU engine failed"), std::string::npos) << console;
}

TEST_F(Worker, ChangingTheGpuSettingRebuildsTheEngineOnTheCpu) {
  install_model(fixtures().net("gain4.onnx"));
  start(/*use_gpu=*/true);
  send(app::cmd::Separate{fixtures().blip().string(), 1});
  send(app::cmd::SetGpu{false});
  send(app::cmd::Separate{fixtures().blip().string(), 2});
  result("stems:result", 2);
  // Two amt:gpu events show that the engine was built twice, once per setting; both report the
  // CPU.
  EXPECT_EQ(payloads("amt:gpu"), (std::vector<json>{json({{"active", false}}), json({{"active", false}})}));
}

TEST_F(Worker, ModelThatDisappearedFailsStemsModeWithNoStemsModel) {
  start();
  send(app::cmd::Transcribe{fixtures().tone_mp3().string(), 1, true});
  json r = result();
  EXPECT_EQ(r["error"], "NO_STEMS_MODEL");
  // With no model file there is no engine to build, so no amt:gpu event is sent.
  EXPECT_TRUE(payloads("amt:gpu").empty());
}

TEST_F(Worker, ModelThatCannotBeBuiltFailsAfterOneConsoleLine) {
  // A folder passes the existence test; both builds then fail.
  fs::create_directories(dir / "data/models/htdemucs_fp16weights.onnx");
  start(/*use_gpu=*/true);
  ::testing::internal::CaptureStderr();
  send(app::cmd::Separate{fixtures().blip().string(), 1});
  json r = result("stems:result");
  std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r["ok"], false);
  ASSERT_TRUE(r["error"].is_string());
  EXPECT_EQ(r["error"].get<std::string>().rfind("ort: ", 0), 0u) << r["error"];
  // One line of our own (the runtime may print its own warnings around it).
  const std::string line = "WebGPU engine failed (ort: ";
  const std::size_t at = console.find(line);
  ASSERT_NE(at, std::string::npos) << console;
  // The worker's line must start at the beginning of a console line.
  EXPECT_TRUE(at == 0 || console[at - 1] == '\n') << console;
  // Only one such line: the CPU build fails after it without printing a second fallback line.
  EXPECT_EQ(console.find(line, at + 1), std::string::npos) << console;
  EXPECT_NE(console.find("); falling back to CPU\n", at), std::string::npos) << console;
  // No engine was built, so no GPU state is reported.
  EXPECT_TRUE(payloads("amt:gpu").empty());
}

// ---------------------------------------------------------------------------------------------
// A transcription engine that cannot be built.

TEST_F(Worker, WithoutEngineEveryJobIsRefusedAndTheStatusStaysError) {
  // The factory always fails, so the worker can never build its transcription engine.
  start(true, [] { return base::Result<transcription::Engine>(base::fail("ort: no network")); });
  send(app::cmd::SetGpu{false});
  send(app::cmd::Separate{fixtures().tone_mp3().string(), 1});
  send(app::cmd::Transcribe{fixtures().tone_mp3().string(), 2, false});
  ASSERT_TRUE(handle->wait_for("amt:result"));
  std::vector<std::string> names;
  for (const auto& e : handle->events()) names.push_back(e.name);
  // The loading and error statuses come first. SetGpu emits nothing, and each job gets only its
  // result, with no start or ready events around it.
  EXPECT_EQ(names, (std::vector<std::string>{"amt:status", "amt:status", "stems:result", "amt:result"}));
  auto events = handle->events();
  EXPECT_EQ(events[1].payload.dump(), R"({"state":"error","message":"ort: no network"})");
  EXPECT_EQ(events[2].payload.dump(),
            R"({"id":1,"ok":false,"cancelled":false,"stems":[],"error":"engine not loaded"})");
  EXPECT_EQ(events[3].payload.dump(),
            R"({"id":2,"ok":false,"cancelled":false,"result":null,"error":"engine not loaded"})");
  EXPECT_EQ(status->get().state, "error");
}

TEST(Spawn, StartsAWorkerThatBecomesReadyAndEndsWithItsLastSender) {
  TempDir dir;
  auto handle = std::make_shared<RecordingHandle>(dir / "data");
  auto usage = std::make_shared<const telemetry::Telemetry>(std::make_shared<telemetry::Channel>(),
                                                            telemetry::Clock::now(), "0123456789abcdef");
  {
    auto worker = app::spawn(handle, usage, true);
    // The send succeeds because the worker spawned here still holds the receiving end.
    EXPECT_TRUE(worker.sender.send(app::cmd::SetGpu{false}));
    EXPECT_EQ(worker.cancel_target->load(), 0u);
    // Two events are the loading and ready statuses, after which the status must be ready.
    ASSERT_TRUE(handle->wait_until([](const auto& events) { return events.size() >= 2; }));
    EXPECT_EQ(app::to_json(worker.status->get()).dump(), R"({"state":"ready","message":null})");
  }
  // Nothing joins the thread; once it has ended it has let go of its share of the handle.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The worker's sender was destroyed at the end of the block, so the thread ends and drops its
  // copy of the handle. The loop polls every 5 ms for up to 30 s until the test holds the only
  // reference.
  while (handle.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(handle.use_count(), 1);
}

}  // namespace
