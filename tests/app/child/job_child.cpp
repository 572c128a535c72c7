// A process for the tests to start as a fresh application would run: it builds the worker with the
// real transcription engine, runs one transcription job and prints its result event.
//
//   job_child DATA_DIR INPUT [IGNORED...]
//
// Arguments after INPUT are not looked at; they make the command line as long as a test wants.
// Exit status 0 when the job succeeded, 1 when it failed, 2 on wrong usage.
#include <chrono>
#include <cstdio>
#include <memory>

#include "app/amt.h"
#include "app/events.h"
#include "tests/app/recording_handle.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: job_child DATA_DIR INPUT [IGNORED...]\n");
    return 2;
  }
  auto handle = std::make_shared<testing_support::RecordingHandle>(argv[1]);
  // Usage events go to a channel nobody reads: nothing is sent anywhere.
  auto usage = std::make_shared<const telemetry::Telemetry>(std::make_shared<telemetry::Channel>(),
                                                            telemetry::Clock::now(), "0000000000000000");
  auto worker = app::spawn(handle, usage, false);
  if (!worker.sender.send(app::cmd::Transcribe{.path = argv[2], .id = 1, .stems = false})) return 1;
  if (!handle->wait_for(std::string(app::EVENT_RESULT), 1, std::chrono::minutes(5))) return 1;
  for (const auto& event : handle->events()) {
    if (event.name != app::EVENT_RESULT) continue;
    std::printf("%s\n", event.payload.dump().c_str());
    return event.payload["ok"].get<bool>() ? 0 : 1;
  }
  return 1;
}
