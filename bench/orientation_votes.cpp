// Prints the direction classifier's votes (to 9 digits) on each image given, with a new engine each round, at
// the fast level. For telling whether a change lets the votes depend on timing: orientation_votes.sh runs many
// copies at once beside busy loops on the same CPUs and counts the different lines, which must be one per image.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ocr/platform/image.h"
#include "ocr/platform/page_orientation.h"
#include "ocr/platform/recognition_engine.h"

int main(int argc, char** argv) {
  using namespace ocr::platform;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROUNDS IMAGE...\n", argv[0]);
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  std::vector<std::unique_ptr<Image>> images;
  for (int k = 2; k < argc; ++k) {
    const ImageSourcePtr source = image_source_open(argv[k]);
    std::unique_ptr<Image> image = source ? image_decode_first(*source) : nullptr;
    if (!image) {
      std::fprintf(stderr, "cannot read %s\n", argv[k]);
      return 1;
    }
    images.push_back(std::move(image));
  }
  for (int r = 0; r < rounds; ++r) {
    RecognitionEngine engine(OSTREL_MODEL_DIR);
    for (std::size_t k = 0; k < images.size(); ++k) {
      std::vector<RecognizedLine> lines;
      PageEvidence evidence;
      std::string error;
      if (!engine.run(*images[k], kFastTuning, lines, error, LineDetails::omitted, &evidence)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
      std::printf("%s", argv[k + 2]);
      for (const PageEvidence::Vote& vote : evidence.votes) std::printf(" %.9g", vote.upside_down);
      std::printf("\n");
    }
  }
  return 0;
}
