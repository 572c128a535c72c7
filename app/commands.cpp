/*
 * Turns each interface command into a call on the application's services and answers through a
 * Reply. dispatch_command looks up the name in a table of handlers built once, wraps the JSON
 * arguments in an Args reader and runs the handler. Args throws ArgumentError at the first missing
 * or ill-typed key, and the dispatcher turns that into the answer text. Handlers return a JSON
 * value or a text; from() adapts base::Result values and keeps only the outermost error message.
 * Job commands take ids from the shared counter and send them on the worker's channel.
 * check_updates alone answers later, from a pool thread.
 */
#include "app/commands.h"

#include <cstdlib>
#include <map>

#include "app/exports.h"
#include "app/mcp_setup.h"
#include "app/models.h"
#include "app/onboarding.h"
#include "app/settings.h"
#include "app/updates.h"
#include "base/utf8.h"
#include "base/version.h"

namespace app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Answer for a job command given an empty list, before any id is taken.
constexpr std::string_view NO_FILES = "no files given";
// Answer when send reports that the worker's channel has closed.
constexpr std::string_view WORKER_GONE = "transcription worker is not running";

// A missing or ill-typed argument; caught by the dispatcher before the body has done anything.
struct ArgumentError {
  // The complete text the interface shows, already naming the key and the command.
  std::string text;
};

// Reads a command's arguments by key from its JSON object.
class Args {
 public:
  // Stores references to the name and the arguments. The dispatcher builds Args inside the handler
  // call, so both outlive it.
  Args(std::string_view command, const json& args) : command_(command), args_(args) {}

  std::string text(const char* key) const {
    const json& v = get(key, "a string", [](const json& j) { return j.is_string(); });
    return v.get<std::string>();
  }
  bool boolean(const char* key) const {
    return get(key, "a boolean", [](const json& j) { return j.is_boolean(); });
  }
  std::uint64_t u64(const char* key) const {
    const json& v = get(key, "an unsigned 64-bit integer", [](const json& j) {
      // A signed integer passes only when it is not negative, so -3 gets the type error instead of
      // wrapping into a huge id, while 5 passes either way.
      return j.is_number_unsigned() || (j.is_number_integer() && j.get<std::int64_t>() >= 0);
    });
    return v.get<std::uint64_t>();
  }
  std::vector<std::string> texts(const char* key) const {
    const json& v = get(key, "a list of strings", [](const json& j) {
      if (!j.is_array()) return false;
      // An empty array passes and gives an empty list, which the job commands then answer with
      // NO_FILES.
      for (const json& item : j)
        if (!item.is_string()) return false;
      return true;
    });
    return v.get<std::vector<std::string>>();
  }
  // A text that becomes (part of) a path. The system reads a path up to its first NUL, so one inside
  // would silently name another file ("notes.txt\0.mid" is notes.txt): refused before anything opens.
  std::string path(const char* key) const {
    std::string value = text(key);
    if (has_nul(value)) fail(key, NUL_IN_PATH);
    return value;
  }
  std::vector<std::string> paths(const char* key) const {
    std::vector<std::string> values = texts(key);
    for (const std::string& value : values)
      if (has_nul(value)) fail(key, NUL_IN_PATH);
    return values;
  }
  Settings settings(const char* key) const {
    const json& v =
        get(key, "a settings object", [](const json& j) { return settings::from_json(j).has_value(); });
    // from_json runs a second time to build the value. The check above guarantees that this result
    // holds a value before it is dereferenced.
    return *settings::from_json(v);
  }

 private:
  static constexpr const char* NUL_IN_PATH = "a path must not contain a NUL character";
  static bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

  template <class Check>
  const json& get(const char* key, const char* expected, Check check) const {
    // An argument value that is not an object, such as null or an array, is reported as the key
    // being missing.
    if (!args_.is_object() || !args_.contains(key)) fail(key, std::string("missing required key ") + key);
    const json& v = args_.at(key);
    if (!check(v)) fail(key, std::string("invalid type: expected ") + expected);
    return v;
  }
  // Example: transcribe_files without "stems" throws "invalid args `stems` for command
  // `transcribe_files`: missing required key stems".
  [[noreturn]] void fail(const char* key, const std::string& why) const {
    throw ArgumentError{"invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                        "`: " + why};
  }

  std::string_view command_;
  const json& args_;
};

CommandResult error(std::string_view text) { return std::unexpected(std::string(text)); }

// Where a service's error becomes the one text the interface shows: its outermost message.
CommandResult failure(const base::Error& e) { return error(e.message()); }

template <class T>
CommandResult from(base::Result<T> r) {
  // A failed Result keeps only its outermost message. A void success becomes JSON null, and any
  // other value is converted to JSON.
  if (!r) return failure(r.error());
  if constexpr (std::is_void_v<T>)
    return ordered_json(nullptr);
  else
    return ordered_json(*r);
}

// Gives every path the next job id and queues it; the ids are taken only once the request is valid.
CommandResult queue_jobs(const CommandContext& ctx, const std::vector<std::string>& paths, bool needs_model,
                         const std::function<Cmd(const std::string&, std::uint64_t)>& make) {
  if (paths.empty()) return error(NO_FILES);
  // Checked before the loop, so a refused request uses up no ids.
  if (needs_model && !models::is_installed(*ctx.app)) return error(models::NO_STEMS_MODEL);
  ordered_json queued = ordered_json::array();
  for (const std::string& path : paths) {
    // Relaxed ordering is enough because only the uniqueness of each id matters. The counter is
    // never reset, so ids keep growing across calls.
    const std::uint64_t id = ctx.state->next_job_id.fetch_add(1, std::memory_order_relaxed);
    // A failed send stops the loop and answers WORKER_GONE; paths sent before it stay queued.
    if (!ctx.state->worker_tx.send(make(path, id))) return error(WORKER_GONE);
    // The answer lists {"id","path"} objects in the order the paths were given.
    queued.push_back({{"id", id}, {"path", path}});
  }
  return queued;
}

CommandResult set_settings(const CommandContext& ctx, const Settings& next) {
  AppState& state = *ctx.state;
  // Telemetry follows the new choice even before the save. An unset analytics value counts as
  // enabled.
  state.telemetry->set_enabled(next.analytics.value_or(true));
  // A failed save returns before the settings held in memory change, though the telemetry switch
  // above has already applied.
  if (auto saved = settings::save(*ctx.app, next); !saved) return failure(saved.error());
  bool gpu_changed;
  {
    // The comparison and the replacement happen under one lock, so gpu_changed describes exactly
    // the settings replaced here.
    std::lock_guard lock(state.settings_mutex);
    gpu_changed = state.settings.gpu != next.gpu;
    state.settings = next;
  }
  // SetGpu is sent only when the gpu field changed, and only after the lock is released. Its value
  // comes from settings::use_gpu, not from the raw field.
  if (gpu_changed && !state.worker_tx.send(cmd::SetGpu{.use_gpu = settings::use_gpu(next)}))
    return error(WORKER_GONE);
  return ordered_json(nullptr);
}

using Handler = std::function<CommandResult(const CommandContext&, const Args&)>;

// Built on the first call. std::less<> lets find take the string_view name without building a
// std::string.
const std::map<std::string, Handler, std::less<>>& table() {
  static const std::map<std::string, Handler, std::less<>> commands = {
      {"get_status",
       [](const CommandContext& ctx, const Args&) -> CommandResult {
         // Answers a copy of the status taken under its lock, as {state, message}.
         return to_json(ctx.state->status->get());
       }},
      {"transcribe_files",
       [](const CommandContext& ctx, const Args& a) {
         // Arguments are read in this order, so a bad "paths" is reported even when "stems" is
         // also bad.
         auto paths = a.paths("paths");
         bool stems = a.boolean("stems");
         return queue_jobs(ctx, paths, stems, [stems](const std::string& path, std::uint64_t id) -> Cmd {
           return cmd::Transcribe{.path = path, .id = id, .stems = stems};
         });
       }},
      {"separate_files",
       [](const CommandContext& ctx, const Args& a) {
         // Separate-only jobs always require the stems model.
         return queue_jobs(ctx, a.paths("paths"), true, [](const std::string& path, std::uint64_t id) -> Cmd {
           return cmd::Separate{.path = path, .id = id};
         });
       }},
      {"cancel_job",
       [](const CommandContext& ctx, const Args& a) -> CommandResult {
         // Only stores the id, which the worker reads later. Any id is accepted here, including 0
         // or one never queued.
         ctx.state->cancel_target->store(a.u64("id"), std::memory_order_relaxed);
         return ordered_json(nullptr);
       }},
      {"export_file",
       [](const CommandContext& ctx, const Args& a) {
         auto src = a.path("src");
         // Both paths are read before the export, so a bad dest fails before any telemetry is
         // recorded.
         auto dest = a.path("dest");
         return from(exports::export_file(*ctx.state->telemetry, src, dest));
       }},
      {"export_sheet",
       [](const CommandContext& ctx, const Args& a) {
         auto src = a.path("src");
         auto dest = a.path("dest");
         return from(exports::export_sheet(*ctx.state->telemetry, src, dest));
       }},
      {"export_all",
       [](const CommandContext& ctx, const Args& a) {
         auto srcs = a.paths("srcs");
         auto names = a.paths("names");
         auto dir = a.path("dir");
         // All four arguments are validated before export_all runs, in the order srcs, names, dir,
         // track.
         auto track = a.path("track");
         return from(exports::export_all(*ctx.state->telemetry, srcs, names, dir, track));
       }},
      {"get_settings",
       [](const CommandContext& ctx, const Args&) -> CommandResult { return get_settings(*ctx.app); }},
      {"set_settings",
       [](const CommandContext& ctx, const Args& a) { return set_settings(ctx, a.settings("settings")); }},
      {"settings_opened",
       [](const CommandContext& ctx, const Args&) -> CommandResult {
         // Records the event and answers null.
         ctx.state->telemetry->track("settings_open");
         return ordered_json(nullptr);
       }},
      {"onboarded",
       [](const CommandContext& ctx, const Args&) -> CommandResult {
         return onboarding::onboarded(*ctx.app);
       }},
      {"set_onboarded",
       [](const CommandContext& ctx, const Args& a) {
         return from(onboarding::set_onboarded(*ctx.app, a.boolean("on")));
       }},
      {"stems_model_info",
       [](const CommandContext& ctx, const Args&) -> CommandResult {
         return models::stems_model_info(*ctx.app);
       }},
      {"download_stems_model",
       [](const CommandContext& ctx, const Args&) {
         // The model download gets the pool and the shared download state; cancel_download below
         // works on the same state.
         return from(
             models::download_stems_model(ctx.app, ctx.state->download, *ctx.state->telemetry, *ctx.pool));
       }},
      {"cancel_download",
       [](const CommandContext& ctx, const Args&) -> CommandResult {
         models::cancel_download(ctx.state->download);
         return ordered_json(nullptr);
       }},
      {"open_update_url",
       [](const CommandContext&, const Args& a) { return from(updates::open_update_url(a.text("url"))); }},
      {"mcp_info",
       [](const CommandContext&, const Args&) -> CommandResult {
         return mcp_setup::to_json(mcp_setup::mcp_info());
       }},
      {"mcp_add_claude", [](const CommandContext&, const Args&) { return from(mcp_setup::add_to_claude()); }},
      {"mcp_remove_claude",
       [](const CommandContext&, const Args&) { return from(mcp_setup::remove_from_claude()); }},
      {"dev_autodrop",
       [](const CommandContext&, const Args&) -> CommandResult { return ordered_json(dev_autodrop()); }},
  };
  return commands;
}

}  // namespace

// Example: " a.wav ; ;b.wav" gives ["a.wav", "b.wav"]; an unset variable or one that is not UTF-8
// gives an empty list.
std::vector<std::string> dev_autodrop() {
  std::vector<std::string> out;
  const char* value = std::getenv("BRELLIN_AUTODROP");
  if (value == nullptr || !base::is_utf8(value)) return out;
  std::string_view rest = value;
  while (true) {
    // When no ";" is left, cut is npos and substr takes the rest, so the last piece is kept before
    // the loop breaks.
    const std::size_t cut = rest.find(';');
    std::string_view piece = base::trim_white_space(rest.substr(0, cut));
    if (!piece.empty()) out.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return out;
}

void dispatch_command(const CommandContext& ctx, std::string_view name, const json& args, Reply reply) {
  // check_updates does not go through the table: its check runs on a pool thread, which takes the
  // reply and calls it there once.
  if (name == "check_updates") {
    ctx.pool->spawn([reply = std::move(reply)] {
      auto info = updates::check_updates(base::VERSION);
      reply(info ? CommandResult(updates::to_json(*info)) : failure(info.error()));
    });
    return;
  }
  const auto& commands = table();
  auto found = commands.find(name);
  if (found == commands.end()) {
    // An unknown name answers an error instead of throwing.
    reply(std::unexpected("command " + std::string(name) + " not found"));
    return;
  }
  CommandResult result;
  try {
    // Args is a temporary that lives through the handler call, so the references it holds stay
    // valid.
    result = found->second(ctx, Args(name, args));
  } catch (const ArgumentError& e) {
    result = std::unexpected(e.text);
  }
  // The single reply for every command in the table.
  reply(std::move(result));
}

}  // namespace app
