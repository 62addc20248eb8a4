// The recogniser of a program whose model directory is empty: the language query and every perform fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ocr/platform/text_recognition.h"

namespace ocr::platform {

namespace {

const char* const kModelDirectory = OSTREL_TEST_MODEL_DIR;

class MissingModels : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(kModelDirectory);
    std::filesystem::create_directories(kModelDirectory);
  }
};

TEST_F(MissingModels, LanguageQueryFails) {
  const TextRecognizerPtr recognizer = text_recognizer_create(kModelDirectory);
  const TextRequestPtr request = text_request_create(*recognizer);
  std::string error;
  EXPECT_FALSE(text_request_supported_languages(*request, error));
  EXPECT_NE(error.find("ppocr_keys_v1.txt"), std::string::npos) << error;
}

TEST_F(MissingModels, EveryPerformFails) {
  const Image image{64, 32, std::vector<uint8_t>(64 * 32 * 3, 255)};
  const TextRecognizerPtr recognizer = text_recognizer_create(kModelDirectory);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const TextRequestPtr request = text_request_create(*recognizer);
    const ImageRequestHandlerPtr handler = image_request_handler_create(image);
    std::string error;
    EXPECT_FALSE(image_request_handler_perform(*handler, *request, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(text_request_results(*request), nullptr);
  }
}

// Loading begun ahead, on a thread of the recogniser's own (as the program does while it decodes the first image),
// fails as loading at first use does: the language query and every perform fail with the same messages.
TEST_F(MissingModels, LoadingBegunAheadFailsAsLoadingAtFirstUse) {
  const Image image{64, 32, std::vector<uint8_t>(64 * 32 * 3, 255)};
  const auto messages = [&](bool ahead) {
    const TextRecognizerPtr recognizer = text_recognizer_create(kModelDirectory);
    if (ahead) text_recognizer_load_ahead(*recognizer);
    std::vector<std::string> errors;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const TextRequestPtr request = text_request_create(*recognizer);
      const ImageRequestHandlerPtr handler = image_request_handler_create(image);
      std::string error;
      EXPECT_FALSE(image_request_handler_perform(*handler, *request, error));
      EXPECT_EQ(text_request_results(*request), nullptr);
      errors.push_back(error);
      if (ahead) text_recognizer_load_ahead(*recognizer);  // begun already: nothing more
    }
    const TextRequestPtr request = text_request_create(*recognizer);
    std::string error;
    EXPECT_FALSE(text_request_supported_languages(*request, error));
    errors.push_back(error);
    return errors;
  };
  const std::vector<std::string> at_first_use = messages(false);
  EXPECT_FALSE(at_first_use[0].empty());
  EXPECT_EQ(messages(true), at_first_use);
}

}  // namespace
}  // namespace ocr::platform
