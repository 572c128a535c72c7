// The native end of the page's bridge: reads one message the page posted to the handler "brellin",
// runs what it asks for, and answers with one JSON text, {"ok": value} or {"error": "text"}, so that
// an error's text reaches the page byte for byte.
//
// Messages: {op:"invoke", cmd, args}, {op:"open", multiple, directory, filters:[{name, extensions}]},
// {op:"save", defaultPath, filters}, {op:"open_url", url}. A message that is not JSON, not an object,
// names an unknown operation or carries members of the wrong type is answered with an error; nothing
// is run for it.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots, e.g. "mp3"
};

struct OpenRequest {
  bool multiple = false;
  bool directory = false;
  std::vector<FileFilter> filters;
};

struct SaveRequest {
  std::string default_path;  // a file name or a path; empty for none
  std::vector<FileFilter> filters;
};

using Outcome = std::expected<nlohmann::ordered_json, std::string>;
using Done = std::function<void(Outcome)>;

// What the bridge calls. Each `Done` is called exactly once, from any thread.
struct BridgeServices {
  std::function<void(const std::string& command, const nlohmann::json& args, Done)> invoke;
  // Open dialog: null when cancelled, a path, or a list of paths when `multiple`.
  std::function<void(const OpenRequest&, Done)> open;
  // Save dialog: null when cancelled, else the chosen path.
  std::function<void(const SaveRequest&, Done)> save;
  std::function<std::expected<void, std::string>(const std::string& url)> open_url;
};

inline constexpr std::string_view NOT_JSON = "bridge message is not valid JSON";
inline constexpr std::string_view NOT_OBJECT = "bridge message must be an object";
inline constexpr std::string_view BAD_ARGS = "command arguments must be an object";
inline constexpr std::string_view BAD_COMMAND = "command name must be a string";
inline constexpr std::string_view BAD_FILTERS = "dialog filters must be a list of {name, extensions}";
inline constexpr std::string_view BAD_URL = "url must be a string";

// "{"ok":value}" / "{"error":"text"}", compact. Invalid UTF-8 is replaced, never thrown on.
std::string ok_answer(const nlohmann::ordered_json& value);
std::string error_answer(std::string_view text);
std::string answer_text(const Outcome& outcome);

// Handles one message given as JSON text; `answer` gets the reply text exactly once (synchronously
// for errors found here, otherwise whenever the service is done).
void handle_message(std::string_view message, const BridgeServices& services,
                    std::function<void(std::string)> answer);

// Reads `value` as the open dialog's or the save dialog's request (the parts `handle_message` reads).
std::expected<OpenRequest, std::string> read_open_request(const nlohmann::json& message);
std::expected<SaveRequest, std::string> read_save_request(const nlohmann::json& message);

// The request as a JSON object, as the test seam records it.
nlohmann::ordered_json to_json(const OpenRequest& request);
nlohmann::ordered_json to_json(const SaveRequest& request);

}  // namespace shell
