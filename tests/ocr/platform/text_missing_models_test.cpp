// The recogniser of a program whose model directory is empty: the language query and every perform fail.
#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace ocr::platform
