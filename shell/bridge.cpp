/*
 * Checks one message from the page and sends it to one of four services, turning each result into
 * a compact {"ok": value} or {"error": text} string. handle_message parses the text, reads the
 * "op" string, and checks each operation's members with member and read_filters. It then hands the
 * service a reply function that wraps answer with answer_text. Errors found before a service is
 * reached are answered within the same call, and so is open_url, because that service returns its
 * result directly.
 */
#include "shell/bridge.h"

#include <memory>

#include "base/json.h"

namespace shell {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string dump(const ordered_json& value) {
  // An indent of -1 gives the compact form; the replace handler puts a replacement character for
  // invalid UTF-8 in strings instead of letting dump throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A member that may be missing (then `fallback`) but must have the right type when present.
template <typename T>
std::optional<T> member(const json& object, const char* key, T fallback) {
  // A missing key and an explicit null both give the fallback. Any other value must be a boolean
  // when T is bool and a string otherwise, or the result is empty; for example {"multiple": 1}
  // gives nullopt, not true.
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return std::nullopt;
  } else {
    if (!it->is_string()) return std::nullopt;
  }
  return it->get<T>();
}

std::optional<std::vector<FileFilter>> read_filters(const json& message) {
  const auto it = message.find("filters");
  // Absent or null filters mean an empty list, while a present value that is not an array is
  // rejected.
  if (it == message.end() || it->is_null()) return std::vector<FileFilter>{};
  if (!it->is_array()) return std::nullopt;
  std::vector<FileFilter> filters;
  for (const auto& entry : *it) {
    if (!entry.is_object()) return std::nullopt;
    const auto name = entry.find("name");
    const auto extensions = entry.find("extensions");
    // Each entry needs both a string name and an array of extensions; one bad entry, or one
    // extension that is not a string, rejects the whole list rather than being skipped.
    if (name == entry.end() || !name->is_string() || extensions == entry.end() || !extensions->is_array())
      return std::nullopt;
    FileFilter filter{name->get<std::string>(), {}};
    for (const auto& ext : *extensions) {
      if (!ext.is_string()) return std::nullopt;
      filter.extensions.push_back(ext.get<std::string>());
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

ordered_json filters_json(const std::vector<FileFilter>& filters) {
  ordered_json out = ordered_json::array();
  // ordered_json keeps insertion order, so each filter is written with name before extensions.
  for (const auto& f : filters) out.push_back({{"name", f.name}, {"extensions", f.extensions}});
  return out;
}

}  // namespace

std::string ok_answer(const ordered_json& value) { return dump(ordered_json{{"ok", value}}); }

std::string error_answer(std::string_view text) { return dump(ordered_json{{"error", std::string(text)}}); }

std::string answer_text(const Outcome& outcome) {
  return outcome ? ok_answer(*outcome) : error_answer(outcome.error());
}

std::expected<OpenRequest, std::string> read_open_request(const json& message) {
  OpenRequest request;
  const auto multiple = member<bool>(message, "multiple", false);
  const auto directory = member<bool>(message, "directory", false);
  // Both options are read before either is checked, so a wrong type in either gives the same
  // message; filters are looked at only after that.
  if (!multiple || !directory) return std::unexpected(std::string("dialog options must be true or false"));
  const auto filters = read_filters(message);
  if (!filters) return std::unexpected(std::string(BAD_FILTERS));
  return OpenRequest{*multiple, *directory, *filters};
}

std::expected<SaveRequest, std::string> read_save_request(const json& message) {
  // defaultPath may be absent or null, which gives an empty path.
  const auto default_path = member<std::string>(message, "defaultPath", "");
  if (!default_path) return std::unexpected(std::string("defaultPath must be a string"));
  const auto filters = read_filters(message);
  if (!filters) return std::unexpected(std::string(BAD_FILTERS));
  return SaveRequest{*default_path, *filters};
}

ordered_json to_json(const OpenRequest& request) {
  return {{"op", "open"},
          {"multiple", request.multiple},
          {"directory", request.directory},
          {"filters", filters_json(request.filters)}};
}

ordered_json to_json(const SaveRequest& request) {
  return {{"op", "save"}, {"defaultPath", request.default_path}, {"filters", filters_json(request.filters)}};
}

void handle_message(std::string_view message, const BridgeServices& services,
                    std::function<void(std::string)> answer) {
  // Only success is checked here, so any parse failure under base::LENIENT_JSON becomes the fixed
  // NOT_JSON text.
  const auto read = base::read_json<json>(message, base::LENIENT_JSON);
  if (!read) return answer(error_answer(NOT_JSON));
  const json& parsed = *read;
  if (!parsed.is_object()) return answer(error_answer(NOT_OBJECT));
  const auto op_it = parsed.find("op");
  // A missing op, or one that is not a string, is answered through answer directly, since the
  // reply wrapper does not exist yet.
  if (op_it == parsed.end() || !op_it->is_string())
    return answer(error_answer("bridge message has no operation"));
  const std::string op = op_it->get<std::string>();

  // The services answer later and possibly on another thread; the reply function travels with them.
  auto reply = [answer = std::move(answer)](Outcome outcome) { answer(answer_text(outcome)); };

  if (op == "invoke") {
    const auto cmd = parsed.find("cmd");
    // From here on errors go through reply, so they get the same answer_text formatting as service
    // results.
    if (cmd == parsed.end() || !cmd->is_string()) return reply(std::unexpected(std::string(BAD_COMMAND)));
    const auto args_it = parsed.find("args");
    // Missing or null args become an empty object, so the service always gets an object; any other
    // non-object is refused on the next line.
    const json args = args_it == parsed.end() || args_it->is_null() ? json::object() : *args_it;
    if (!args.is_object()) return reply(std::unexpected(std::string(BAD_ARGS)));
    // reply is moved into the service, which from then on holds the only way to answer; nothing
    // here answers after this call.
    return services.invoke(cmd->get<std::string>(), args, std::move(reply));
  }
  if (op == "open") {
    auto request = read_open_request(parsed);
    if (!request) return reply(std::unexpected(request.error()));
    return services.open(*request, std::move(reply));
  }
  if (op == "save") {
    auto request = read_save_request(parsed);
    if (!request) return reply(std::unexpected(request.error()));
    return services.save(*request, std::move(reply));
  }
  if (op == "open_url") {
    const auto url = parsed.find("url");
    if (url == parsed.end() || !url->is_string()) return reply(std::unexpected(std::string(BAD_URL)));
    // open_url runs in this call: success answers {"ok": null}, failure answers with the service's
    // own text.
    const auto opened = services.open_url(url->get<std::string>());
    return reply(opened ? Outcome(nullptr) : Outcome(std::unexpected(opened.error())));
  }
  // Names are compared exactly, so any other op string, including "Open", gets an error that
  // quotes it.
  reply(std::unexpected("unknown bridge operation: " + op));
}

}  // namespace shell
