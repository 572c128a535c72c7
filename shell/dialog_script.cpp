/*
 * Replays scripted dialog answers from a file. from_env makes the seam only for a non-empty
 * variable. Each next call logs the request to the .asked file, rereads the answers file, and
 * returns the first non-blank line not yet handed out, counted by used_.
 */
#include "shell/dialog_script.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json.h"

namespace shell {

std::optional<DialogScript> DialogScript::from_env() {
  const char* path = std::getenv(DIALOGS_ENV);
  if (path == nullptr || *path == '\0') return std::nullopt;
  return DialogScript(path);
}

std::expected<nlohmann::ordered_json, std::string> DialogScript::next(const nlohmann::ordered_json& request) {
  {
    std::ofstream asked(answers_.string() + ".asked", std::ios::app | std::ios::binary);
    asked << request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  std::ifstream in(answers_, std::ios::binary);
  if (!in) return std::unexpected("cannot read the scripted dialog answers in " + answers_.string());
  std::string line;
  std::size_t index = 0;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // Blank lines are not counted. With used_ at 2, the first two non-blank lines are skipped and
    // the third is returned.
    if (index++ < used_) continue;
    ++used_;
    auto answer = base::read_json<nlohmann::ordered_json>(line, base::LENIENT_JSON);
    // used_ has already advanced, so a malformed line is consumed, and the message gives its
    // 1-based number.
    if (!answer) return std::unexpected("scripted dialog answer " + std::to_string(used_) + " is not JSON");
    return std::move(*answer);
  }
  return std::unexpected(std::string("no scripted dialog answer left"));
}

}  // namespace shell
