// The shell's plumbing that needs no window: the event queue's script and the dialog test seam.
#include <gtest/gtest.h>

#include <thread>

#include "shell/dialog_script.h"
#include "shell/events.h"
#include "tests/testing.h"

namespace {

using nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The tests expect push and push_reply to return true only when the queue was empty before the
// call. A caller can use that to schedule one drain for each batch of events.
TEST(EventQueue, DrainsEveryEventInOrderAsOneScript) {
  shell::EventQueue queue;
  // An empty queue yields an empty string rather than a wrapper with no calls in it.
  EXPECT_EQ(queue.take_script(), "");
  EXPECT_TRUE(queue.push("amt:progress", {{"id", 1}, {"done", 1}, {"total", 3}}));
  EXPECT_FALSE(queue.push("amt:progress", {{"id", 1}, {"done", 2}, {"total", 3}}));
  // The event name is written back as a JSON string literal in which only the quote is escaped;
  // `</script>` and U+2028 pass through unchanged.
  EXPECT_FALSE(queue.push("we\"ird</script>\u2028", ordered_json::object()));
  const std::string script = queue.take_script();
  // The wrapper returns quietly when window.__BRELLIN__ is missing or has no emit function. Each
  // call gets its own try/catch, so a throwing handler does not stop the calls after it.
  EXPECT_EQ(script,
            "(function(b){if(!b||typeof b.emit!=='function')return;"
            "try{b.emit(\"amt:progress\",{\"id\":1,\"done\":1,\"total\":3})}catch(e){}"
            "try{b.emit(\"amt:progress\",{\"id\":1,\"done\":2,\"total\":3})}catch(e){}"
            "try{b.emit(\"we\\\"ird</script>\u2028\",{})}catch(e){}"
            "})(window.__BRELLIN__);");
  // take_script empties the queue, so a second take right after gets nothing.
  EXPECT_EQ(queue.take_script(), "");
  // A null payload still counts as the first event into the emptied queue.
  EXPECT_TRUE(queue.push("amt:status", nullptr));
}

// Only each thread's own order is checked; how the four threads' events interleave is left free.
TEST(EventQueue, ConcurrentPushersKeepTheirOwnOrder) {
  shell::EventQueue queue;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) queue.push("e", {{"t", t}, {"i", i}});
    });
  for (auto& th : threads) th.join();
  const std::string script = queue.take_script();
  for (int t = 0; t < 4; ++t) {
    std::size_t at = 0;
    for (int i = 0; i < 200; ++i) {
      const std::string call = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}";
      const auto found = script.find(call, at);
      ASSERT_NE(found, std::string::npos) << call;
      // The next search starts where this match was found, so event i must appear after event i-1
      // of the same thread.
      at = found;
    }
  }
}

// An answer queued at a mark goes ahead of the events queued after the mark (its command's doing)
// and behind everything before it; answers at one mark keep their order; a mark already drained puts
// the answer first of what waits.
TEST(EventQueue, AnswersGoInOrderWithTheEventsAtTheirMark) {
  shell::EventQueue queue;
  EXPECT_TRUE(queue.push("before", nullptr));
  // The mark records the queue's current position, which is the end of the pending events.
  const auto mark = queue.mark();
  EXPECT_FALSE(queue.push("during", nullptr));
  // In the expected script, replies 7 and 8 come after "before" but ahead of "during", which was
  // pushed after the mark. The reply payload reaches b.reply as a quoted string, not as an object.
  EXPECT_FALSE(queue.push_reply(7, R"({"ok":[{"id":1}]})", mark));
  EXPECT_FALSE(queue.push_reply(8, R"({"error":"bad \"x\" </script>"})", mark));
  // A reply with no mark goes at the end, like an event.
  EXPECT_FALSE(queue.push_reply(9, R"({"ok":null})"));
  EXPECT_FALSE(queue.push("after", nullptr));
  EXPECT_EQ(queue.take_script(), R"js((function(b){if(!b||typeof b.emit!=='function')return;)js"
                                 R"js(try{b.emit("before",null)}catch(e){})js"
                                 R"js(try{b.reply(7,"{\"ok\":[{\"id\":1}]}")}catch(e){})js"
                                 R"js(try{b.reply(8,"{\"error\":\"bad \\\"x\\\" </script>\"}")}catch(e){})js"
                                 R"js(try{b.emit("during",null)}catch(e){})js"
                                 R"js(try{b.reply(9,"{\"ok\":null}")}catch(e){})js"
                                 R"js(try{b.emit("after",null)}catch(e){})js"
                                 R"js(})(window.__BRELLIN__);)js");

  // This mark is taken before "drained" and goes stale once that event is taken.
  const auto stale = queue.mark();
  EXPECT_TRUE(queue.push("drained", nullptr));
  EXPECT_NE(queue.take_script(), "");
  EXPECT_TRUE(queue.push("waiting", nullptr));
  // A stale mark puts the reply ahead of everything still waiting, here ahead of "waiting".
  EXPECT_FALSE(queue.push_reply(10, "{}", stale));
  EXPECT_EQ(queue.take_script(), R"js((function(b){if(!b||typeof b.emit!=='function')return;)js"
                                 R"js(try{b.reply(10,"{}")}catch(e){})js"
                                 R"js(try{b.emit("waiting",null)}catch(e){})js"
                                 R"js(})(window.__BRELLIN__);)js");
  EXPECT_TRUE(queue.push_reply(11, "{}"));
}

TEST(DialogScript, AnswersLineByLineAndRecordsEachRequest) {
  TempDir dir;
  const auto answers = dir / "dialogs.jsonl";
  // Blank lines are skipped, so the answers are only null and "/a/b.mp3".
  write_file(answers, "null\n\n\"/a/b.mp3\"\n");
  shell::DialogScript script(answers);
  EXPECT_EQ(script.next({{"op", "open"}}).value(), nullptr);
  EXPECT_EQ(script.next({{"op", "save"}}).value(), "/a/b.mp3");
  // Read afresh: an answer appended later is found.
  EXPECT_EQ(script.next({{"op", "open"}}).error(), "no scripted dialog answer left");
  // The rewrite keeps the first two answers; the script resumes at the third answer, the array.
  write_file(answers, "null\n\n\"/a/b.mp3\"\n[\"/x\",\"/y\"]\n{broken\n");
  EXPECT_EQ(script.next({{"op", "open"}}).value(), ordered_json::array({"/x", "/y"}));
  // Answers are numbered without blank lines: null is 1, "/a/b.mp3" is 2, the array is 3 and
  // `{broken` is 4.
  EXPECT_EQ(script.next({{"op", "open"}}).error(), "scripted dialog answer 4 is not JSON");
  // Every request, including the ones that failed, is appended to the .asked file as one line of
  // compact JSON, giving five lines for five calls.
  EXPECT_EQ(
      read_file(dir / "dialogs.jsonl.asked"),
      "{\"op\":\"open\"}\n{\"op\":\"save\"}\n{\"op\":\"open\"}\n{\"op\":\"open\"}\n{\"op\":\"open\"}\n");

  shell::DialogScript missing(dir / "none.jsonl");
  // A missing answers file gives an error value rather than a throw.
  EXPECT_FALSE(missing.next({{"op", "open"}}).has_value());
}

}  // namespace
