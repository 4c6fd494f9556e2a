// The page names the model setting in its warning; it must be the one the program reads.

#include "model/model_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

TEST(ModelStatusPage, WarningNamesTheSettingTheProgramReads) {
  std::ifstream file(std::string(STUDY_SOURCE_DIR) + "/static/js/model_status.js");
  ASSERT_TRUE(file);
  const std::string js{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_NE(js.find("export const MODEL_SETTING = '" + std::string(model::MODEL_SETTING) + "';"),
            std::string::npos);
}

}  // namespace
