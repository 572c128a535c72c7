#include "app/models.h"

#include <gtest/gtest.h>

#include "tests/app/services_fixture.h"
#include "tests/testing.h"

namespace {

using services_test::RecordingHandle;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

TEST(ModelsPath, LiesInTheModelsFolderAndAnyEntryCountsAsInstalled) {
  TempDir dir;
  RecordingHandle app(dir.path());
  EXPECT_EQ(app::models::stems_model_path(app).value(), dir / "models" / "htdemucs_fp16weights.onnx");
  EXPECT_FALSE(app::models::is_installed(app));
  fs::create_directories(dir / "models" / "htdemucs_fp16weights.onnx");
  EXPECT_TRUE(app::models::is_installed(app));
}

TEST(ModelsPath, UnresolvedFolderGivesTheShellsText) {
  RecordingHandle app(std::nullopt);
  EXPECT_EQ(app::models::stems_model_path(app).error(), "unknown path");
  EXPECT_FALSE(app::models::is_installed(app));
}

}  // namespace
