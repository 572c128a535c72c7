// The one test seam of the native dialogs, which no page automation can drive. When the environment
// variable BRELLIN_TEST_DIALOGS names a file, no dialog is shown: every open or save request takes
// the next line of that file as its answer (JSON: null for a cancelled dialog, a path, or a list of
// paths), and is recorded as one JSON line in the file of the same name with ".asked" appended. The
// file is read afresh at each request, so a test may append answers while the application runs.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace shell {

inline constexpr const char* DIALOGS_ENV = "BRELLIN_TEST_DIALOGS";

class DialogScript {
 public:
  explicit DialogScript(std::filesystem::path answers) : answers_(std::move(answers)) {}

  // The seam named by BRELLIN_TEST_DIALOGS; none when the variable is unset or empty.
  static std::optional<DialogScript> from_env();

  // Records `request` and gives the next answer. Fails with a text when the file cannot be read,
  // holds no further answer, or the line is not JSON.
  std::expected<nlohmann::ordered_json, std::string> next(const nlohmann::ordered_json& request);

 private:
  std::filesystem::path answers_;
  std::size_t used_ = 0;  // answers handed out so far
};

}  // namespace shell
