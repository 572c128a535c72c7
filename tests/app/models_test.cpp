/*
 * Tests the stems-model download: where the model file lives, when it counts as installed, and how
 * one attempt resumes, restarts or fails against tests/http_server.py, whose URL path selects the
 * server's behaviour. The ModelDownload fixture turns that path into DownloadOptions, runs
 * models::download with a shared CancelFlag, and reads back the part file, the final file, the
 * server's logged requests and the handle's model:progress events. ModelCommands adds a telemetry
 * channel, a DownloadSlot and a real Pool so that download_stems_model and cancel_download can be
 * checked through the model:progress, model:done and model:error events they emit.
 */
#include "app/models.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/app/recording_handle.h"
#include "tests/testing.h"

namespace {

using testing_support::HttpServer;
using testing_support::read_file;
using testing_support::RecordingHandle;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;
namespace models = app::models;

// The total every progress report carries, whatever length the test server actually serves; 158 ×
// 1048576 = 165675008, which matches the sizeMb of 158 expected below.
constexpr std::uint64_t TOTAL = 165675008;

// The bytes tests/http_server.py serves as a file: byte i is i % 251.
std::string pattern(size_t begin, size_t end) {
  std::string out;
  // Each byte depends on its absolute offset, so a resumed body only matches when the server
  // starts at the requested offset: pattern(1000, 1001) is the single byte 1000 % 251 = 247.
  for (size_t i = begin; i < end; ++i) out += static_cast<char>(i % 251);
  return out;
}

TEST(ModelsPath, LiesInTheModelsFolderAndAnyEntryCountsAsInstalled) {
  TempDir dir;
  RecordingHandle app(dir.path());
  EXPECT_EQ(models::stems_model_path(app).value(), dir / "models" / "htdemucs_fp16weights.onnx");
  EXPECT_FALSE(models::is_installed(app));
  EXPECT_EQ(models::stems_model_info(app).dump(), R"({"installed":false,"sizeMb":158})");
  // A folder under the model's name counts as installed, so the check looks for an entry, not a
  // readable file.
  fs::create_directories(dir / "models" / "htdemucs_fp16weights.onnx");
  EXPECT_TRUE(models::is_installed(app));
  EXPECT_EQ(models::stems_model_info(app).dump(), R"({"installed":true,"sizeMb":158})");
}

TEST(ModelsPath, UnresolvedFolderGivesTheShellsText) {
  // The handle is held by shared_ptr and used by reference, since unresolvable() only hands out a
  // shared handle.
  const auto app_handle = RecordingHandle::unresolvable("unknown path");
  RecordingHandle& app = *app_handle;
  EXPECT_EQ(models::stems_model_path(app).error().message(), "unknown path");
  EXPECT_FALSE(models::is_installed(app));
}

// One download attempt against tests/http_server.py, the mode given as the model folder's address.
class ModelDownload : public ::testing::Test {
 protected:
  base::Status download(const std::string& mode, std::chrono::milliseconds stall = std::chrono::seconds(60)) {
    // Synchronous: returns once the attempt has finished, failed or seen cancel_ set.
    return models::download(*app_, cancel_, options(mode, stall));
  }
  models::DownloadOptions options(const std::string& mode,
                                  std::chrono::milliseconds stall = std::chrono::seconds(60)) {
    models::DownloadOptions o;
    // The mode is a path prefix; the test after this one shows the file name appended to it in the
    // request path.
    o.base_url = server_.base_url() + mode;
    // Tests that expect a stall pass a short limit so the attempt gives up in about a second
    // instead of a minute.
    o.stall_limit = stall;
    return o;
  }
  fs::path final_file() const { return dir_ / "models" / "htdemucs_fp16weights.onnx"; }
  fs::path part_file() const { return dir_ / "models" / "htdemucs_fp16weights.onnx.part"; }
  // Simulates an earlier interrupted attempt by leaving bytes in the .part file before the
  // download starts.
  void hold_part(const std::string& bytes) const {
    fs::create_directories(dir_ / "models");
    write_file(part_file(), bytes);
  }
  std::vector<nlohmann::ordered_json> progress() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : app_->events()) {
      if (e.name == "model:progress") out.push_back(e.payload);
    }
    return out;
  }
  // Empty when the request sent no Range header; throws if that request was never made.
  std::string range_sent(size_t request = 0) const { return server_.requests().at(request).header("Range"); }

  HttpServer server_;
  TempDir dir_;
  std::shared_ptr<RecordingHandle> app_ = std::make_shared<RecordingHandle>(dir_.path());
  // Starts false; a test sets it from another thread to cancel a running download.
  models::CancelFlag cancel_{false};
};

TEST_F(ModelDownload, FreshDownloadHasNoRangeAndEndsWithOneFinalReport) {
  ASSERT_TRUE(download("/file/size=100000"));
  EXPECT_EQ(read_file(final_file()), pattern(0, 100000));
  EXPECT_FALSE(fs::exists(part_file()));
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].path, "/file/size=100000/htdemucs_fp16weights.onnx");
  EXPECT_EQ(range_sent(), "");
  const auto reports = progress();
  ASSERT_EQ(reports.size(), 1u) << "a transfer this short reports only at the end";
  // Even though only 100000 bytes arrived, the final report gives TOTAL for both received and
  // total.
  EXPECT_EQ(reports[0].dump(), R"({"received":165675008,"total":165675008})");
}

TEST_F(ModelDownload, ResumesFromThePartialFileWhenTheServerSends206) {
  hold_part(pattern(0, 1000));
  ASSERT_TRUE(download("/file/size=5000"));
  // The 1000 held bytes are kept and the request asks for the rest; the 206 body is appended,
  // giving bytes 0 to 4999.
  EXPECT_EQ(range_sent(), "bytes=1000-");
  EXPECT_EQ(read_file(final_file()), pattern(0, 5000));
}

TEST_F(ModelDownload, StartsOverWhenTheServerSendsTheWholeFile) {
  // Filler that differs from the served pattern, so a result equal to pattern(0, 3000) proves the
  // held bytes were dropped.
  hold_part(std::string(1000, 'x'));
  ASSERT_TRUE(download("/file/no-range/size=3000"));
  // The server ignores the Range and answers with the whole file, so the part is truncated and
  // rewritten from byte 0.
  EXPECT_EQ(range_sent(), "bytes=1000-");
  EXPECT_EQ(read_file(final_file()), pattern(0, 3000));
}

TEST_F(ModelDownload, ProgressCountsFromZeroAfterARestartAndIsThrottled) {
  hold_part(std::string(5000, 'x'));
  ASSERT_TRUE(download("/slow/chunks=12/ms=60"));
  EXPECT_EQ(read_file(final_file()), pattern(0, 1200));
  const auto reports = progress();
  // At least one report during the transfer plus the final one.
  ASSERT_GE(reports.size(), 2u);
  // 12 pieces 60 ms apart: far fewer reports than pieces, counting the new bytes only.
  EXPECT_LE(reports.size(), 6u);
  // The 5000 stale bytes are discarded, so the first report counts only new bytes and stays below
  // the 1200 served.
  EXPECT_LT(reports[0]["received"].get<std::uint64_t>(), 1200u);
  EXPECT_EQ(reports[0]["total"], TOTAL);
  EXPECT_EQ(reports.back().dump(), R"({"received":165675008,"total":165675008})");
}

TEST_F(ModelDownload, ARangeTheServerRefusesStartsOverInsteadOfFailingForEver) {
  // A part as long as the file: the rename never happened (say the program ended just before it).
  hold_part(pattern(0, 1000));
  ASSERT_TRUE(download("/file/size=1000"));
  ASSERT_EQ(server_.requests().size(), 2u);
  // The first request asks to start at the file's end; the refusal leads to a second request with
  // no Range at all.
  EXPECT_EQ(range_sent(0), "bytes=1000-");
  EXPECT_EQ(range_sent(1), "");
  EXPECT_EQ(read_file(final_file()), pattern(0, 1000));
}

TEST_F(ModelDownload, FailuresKeepThePartialFileAndNeverMakeTheFinalOne) {
  struct Case {
    std::string mode;
    std::string error_prefix;
    size_t part_size_after;
  };
  // For each case the error prefix says whether the failure came before a usable response head
  // ("failed") or during the body ("interrupted"), and the part size shows whether the 700 held
  // bytes survived.
  const Case cases[] = {
      {"/status/404", "download failed: HTTP status client error (404 Not Found) for url (", 700},
      {"/status/500", "download failed: HTTP status server error (500 Internal Server Error) for url (", 700},
      {"/status/204", "download failed: unexpected HTTP status (204 No Content) for url (", 700},
      {"/status/304", "download failed: unexpected HTTP status (304 Not Modified) for url (", 700},
      {"/garbage", "download failed: ", 700},
      {"/stall-head", "download failed: ", 700},
      {"/truncate/size=4000", "download interrupted: ", 2000},
      // The head counts once it is in: a 200 whose body breaks at once has emptied the part.
      {"/truncate/size=1", "download interrupted: ", 0},
      {"/status/404/then-close", "download failed: HTTP status client error (404 Not Found) for url (", 700},
      {"/stall-body", "download interrupted: ", 10},
  };
  for (const auto& c : cases) {
    // Reset before each case, since a case that starts over rewrites the part.
    hold_part(std::string(700, 'p'));
    // A 1000 ms stall limit ends the stall-head and stall-body cases quickly.
    const auto result = download(c.mode, std::chrono::milliseconds(1000));
    ASSERT_FALSE(result) << c.mode;
    EXPECT_TRUE(result.error().message().starts_with(c.error_prefix))
        << c.mode << ": " << result.error().message();
    // The prefix must be followed by the HTTP client's own description of the failure.
    EXPECT_GT(result.error().message().size(), c.error_prefix.size()) << "the client's reason follows";
    EXPECT_EQ(fs::file_size(part_file()), c.part_size_after) << c.mode;
    EXPECT_FALSE(fs::exists(final_file())) << c.mode;
  }
  // No failing case ever reports progress, even the ones that received body bytes.
  EXPECT_TRUE(progress().empty());
}

TEST_F(ModelDownload, AnInterruptedDownloadIsCompletedByTheNextOne) {
  EXPECT_FALSE(download("/truncate/size=4000"));
  // The truncated 200 response leaves its first 2000 bytes in the part.
  EXPECT_EQ(read_file(part_file()), pattern(0, 2000));
  ASSERT_TRUE(download("/file/size=4000"));
  // Request 1 is the second attempt, which resumes from the 2000 kept bytes.
  EXPECT_EQ(range_sent(1), "bytes=2000-");
  EXPECT_EQ(read_file(final_file()), pattern(0, 4000));
}

TEST_F(ModelDownload, AnExistingModelNeedsNoRequest) {
  fs::create_directories(dir_ / "models");
  // The content is not checked: any existing entry at the final path ends the call before any
  // request.
  write_file(final_file(), "model");
  ASSERT_TRUE(download("/file"));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(progress().empty());
  EXPECT_EQ(read_file(final_file()), "model");
}

TEST_F(ModelDownload, FileSystemFailuresGiveTheSystemsText) {
  const auto unresolved_handle = RecordingHandle::unresolvable("unknown path");
  RecordingHandle& unresolved = *unresolved_handle;
  EXPECT_EQ(models::download(unresolved, cancel_, options("/file")).error().message(), "unknown path");

  // Creating the models folder fails because a file holds its name, and the system's text is
  // returned as is.
  write_file(dir_ / "models", "a file where the folder belongs");
  EXPECT_EQ(download("/file").error().message(), "File exists (os error 17)");
  fs::remove(dir_ / "models");

  // A folder at the part path makes opening it fail; the download leaves that folder in place.
  fs::create_directories(part_file());
  EXPECT_EQ(download("/file").error().message(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(part_file()));
}

TEST_F(ModelDownload, ACancelEndsEvenASilentConnectionAndKeepsWhatArrived) {
  base::Status result;
  // The stall-body server sends 10 bytes and then nothing, under the default 60 s stall limit.
  std::thread worker([&] { result = download("/stall-body"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  cancel_.store(true);
  worker.join();
  ASSERT_FALSE(result);
  // The cancel takes effect without waiting for more data or for the stall limit, and the 10 bytes
  // already written stay in the part.
  EXPECT_EQ(result.error().message(), "download cancelled");
  EXPECT_EQ(read_file(part_file()), pattern(0, 10));
}

// The commands, with the task on a real pool and a telemetry handle whose messages the test reads.
class ModelCommands : public ModelDownload {
 protected:
  std::vector<std::string> usage_events() {
    std::vector<std::string> names;
    // Drains every queued telemetry message, keeping the names of Events and skipping other
    // message kinds.
    while (auto msg = channel_->try_receive()) {
      if (const auto* e = std::get_if<telemetry::Event>(&*msg)) names.push_back(e->e);
    }
    return names;
  }
  std::shared_ptr<telemetry::Channel> channel_ = std::make_shared<telemetry::Channel>();
  // The telemetry sends its messages into channel_, which usage_events reads.
  telemetry::Telemetry telemetry_{channel_, telemetry::Clock::now(), "0123456789abcdef"};
  // Holds the running download, if any; a second start is refused while it is occupied.
  models::DownloadSlot slot_;
  app::Pool pool_;
};

TEST_F(ModelCommands, OneDownloadAtATimeAndCancelEndsItWithAnError) {
  ASSERT_TRUE(
      models::download_stems_model(app_, slot_, telemetry_, pool_, options("/slow/chunks=200/ms=50")));
  EXPECT_EQ(models::download_stems_model(app_, slot_, telemetry_, pool_, options("/file")).error().message(),
            "a download is already in progress");
  // Only the accepted start sends a model_download usage event; the refused one sends none.
  EXPECT_EQ(usage_events(), std::vector<std::string>{"model_download"});

  // Waiting for the first progress report ensures some bytes are on disk before cancelling.
  ASSERT_TRUE(app_->wait_for("model:progress"));
  models::cancel_download(slot_);
  ASSERT_TRUE(app_->wait_for("model:error"));
  const auto events = app_->events();
  EXPECT_EQ(events.back().name, "model:error");
  EXPECT_EQ(events.back().payload.dump(), R"({"message":"download cancelled"})");
  const auto kept = fs::file_size(part_file());
  EXPECT_GT(kept, 0u);
  // Some bytes were kept, but fewer than the slow body's 20000, so the transfer stopped short of
  // its end.
  EXPECT_LT(kept, 20000u);

  // The slot was emptied before the event: a new download starts at once and resumes.
  server_.clear_requests();
  ASSERT_TRUE(models::download_stems_model(app_, slot_, telemetry_, pool_, options("/file/size=30000")));
  ASSERT_TRUE(app_->wait_for("model:done"));
  EXPECT_EQ(app_->events().back().payload.dump(), "{}");
  // The new download resumes from exactly the bytes the cancelled one kept.
  EXPECT_EQ(range_sent(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(read_file(final_file()).size(), 30000u);
}

TEST_F(ModelCommands, AFailureIsReportedAsAnEvent) {
  ASSERT_TRUE(models::download_stems_model(app_, slot_, telemetry_, pool_, options("/status/404")));
  ASSERT_TRUE(app_->wait_for("model:error"));
  const auto message = app_->events().back().payload["message"].get<std::string>();
  // The failure arrives as a model:error event, while the call that started the task still returns
  // success.
  EXPECT_TRUE(message.starts_with("download failed: ")) << message;
}

TEST_F(ModelCommands, DoneAtOnceWhenInstalledAndCancelWithoutDownloadIsHarmless) {
  // Cancelling with nothing in the slot has no effect and emits nothing.
  models::cancel_download(slot_);
  fs::create_directories(final_file());
  ASSERT_TRUE(models::download_stems_model(app_, slot_, telemetry_, pool_, options("/file")));
  ASSERT_TRUE(app_->wait_for("model:done"));
  // model:done is the only event: no progress and no request when the model is already installed.
  ASSERT_EQ(app_->events().size(), 1u);
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
