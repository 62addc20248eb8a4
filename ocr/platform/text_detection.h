// Text detection around the differentiable-binarisation detector: the choice of its input size, the input
// tensor, and the post-processing from its probability map to text regions in image pixels. Private to
// ocr/platform.
#pragma once

#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "ocr/platform/image.h"
#include "ocr/platform/recognition_tuning.h"
#include "ocr/platform/text_recognition.h"
#include "ocr/platform/worker_pool.h"
#include "runner/runner.h"

namespace ocr::platform {

// A point in pixels, x to the right and y downwards from the top-left corner of the image (pixel centres at
// half-integers: the image spans [0, width] × [0, height]).
struct PixelPoint {
  double x = 0;
  double y = 0;
};

// An axis-aligned box in image pixels.
struct PixelBox {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
};

// A detected region: a rotated rectangle, corners clockwise from the top-left one (top-left, top-right,
// bottom-right, bottom-left), in image pixels, clamped to the image.
struct TextRegion {
  std::array<PixelPoint, 4> corners;
  float score = 0.0f;  // mean probability inside the region before its expansion
};

// How the image is placed in the detector's input: scaled by `scale_x`/`scale_y` to content_width ×
// content_height pixels, of which the rows strip_top to strip_top + strip_height of the columns strip_left to
// strip_left + strip_width are put at (pad_left, pad_top) on a canvas of input_width × input_height (both
// multiples of 32) filled with the image's border colour. A map point m corresponds to the image point
// (m.x - pad_left + strip_left) / scale_x, (m.y - pad_top + strip_top) / scale_y.
struct DetectorFrame {
  int64_t image_width = 0;
  int64_t image_height = 0;
  double scale_x = 1;
  double scale_y = 1;
  int content_width = 0;
  int content_height = 0;
  int strip_top = 0;
  int strip_height = 0;
  int strip_left = 0;
  int strip_width = 0;
  int pad_left = 0;
  int pad_top = 0;
  int input_width = 0;
  int input_height = 0;
};

// A horizontal strip of the scaled image that one detector run covers, when the scaled image is too large for
// one run: its rows [top, top + height), and the rows [core_top, core_bottom) whose regions it reports (a
// region is reported by the strip whose core holds its centre; the cores partition the image's rows).
struct DetectorStrip {
  int top = 0;
  int height = 0;
  int core_top = 0;
  int core_bottom = 0;
};

// Strips of at most `max_pixels` (width × strip height, at least 4 × `overlap` rows) over a scaled image of
// width × height pixels: the fewest that cover it, all of one height, successive strips sharing at least `overlap`
// rows (the last one ends at the image's bottom row). One strip when the whole image fits.
std::vector<DetectorStrip> detector_strips(int width, int height, int64_t max_pixels, int overlap);

// The strips that detect the scaled image of `frame`: one when it has at most max_strip_pixels pixels, else
// strips of at most that many sharing detector_strip_overlap rows.
std::vector<DetectorStrip> detector_frame_strips(const DetectorFrame& frame, const DetectorSizing& sizing);

// The frame of one strip of `whole` (a frame over the whole scaled image).
DetectorFrame detector_frame_strip(const DetectorFrame& whole, const DetectorStrip& strip, int pad);

// A side of the detector's canvas that the image and its pad need `needed` pixels of: widened to the sizing's
// canvas steps, so that few shapes reach the runner.
int detector_canvas_side(int needed, const DetectorSizing& sizing);

// `frame` with each side of its canvas on the sizing's canvas steps (detector_canvas_side): a side that the next
// smaller step is at most max_canvas_shrink short of is brought to that step by scaling the image down along that
// side (its content_*, scale_* and input_* change), the other sides are widened. The height is left to the strips
// (detector_frame_strip) when the image is detected in more than one.
DetectorFrame detector_frame_fitted(const DetectorFrame& frame, const DetectorSizing& sizing);

// The frame of the window of `whole`'s scaled image (one run, not fitted) that holds the image-pixel box `text`
// grown by `margin` scaled pixels on each side: the window's canvas sides are on the sizing's canvas steps
// (detector_canvas_side), `whole`'s pad of border colour only where the window meets the image's edge, and the
// window widened with the image's own pixels to fill its canvas where the image reaches that far. `whole` itself
// where the window would be the whole scaled image along both sides.
DetectorFrame detector_frame_window(const DetectorFrame& whole, const PixelBox& text, int margin,
                                    const DetectorSizing& sizing);

// The number of rows that successive strips share: a line cut by one strip's edge lies whole in the next.
int detector_strip_overlap(const DetectorSizing& sizing);

// The choice of the detector's input size for an image whose longer side is L pixels, in up to two passes.
// First pass: the scale is 1, raised so that L becomes at least `min_long_side` (by a factor of at most
// `max_upscale`), lowered so that L becomes at most `first_max_long_side`. A first pass that finds nothing is
// run again as if `min_long_side` were `empty_retry_min_long_side`, when that enlarges the image. With a
// `long_side_grid`, the first pass's scale is lowered (by at most `max_grid_shrink`, relative) so that the
// canvas's longer side is a multiple of it. Second pass (when `target_text_height` > 0 and the first found text):
// the scale that brings the median height of the regions found to `target_text_height` input pixels (lowered to
// the scale that gives the image `target_area_pixels` pixels where it gives more, as long as the text stays at
// least `min_target_text_height` high), within the same upscale limit and with L at most `max_tiled_long_side`
// and at least `min_long_side_second`; detection is run again at it when it differs from the first by more than
// `rescale_tolerance` (relative). A scaled image of more than `max_strip_pixels` pixels is detected in horizontal
// strips of at most that many each, all of one height (see detector_strips and detector_strip_overlap). In both, `pad`
// pixels of border colour go around the scaled image, and the canvas is rounded up to multiples of 32. The values and
// what each trades: recognition_tuning.h.

// The first pass's frame.
DetectorFrame detector_frame_plan(int64_t image_width, int64_t image_height, const DetectorSizing& sizing);

// The first pass's frame given the median size of the ink's components (`ink_size` image pixels, see
// ink_median_size; 0: unknown): detector_frame_plan's, or, when there is a second pass and the ink says the text is
// large, the frame at the scale that brings that size to `first_ink_height` input pixels (L at least
// `min_long_side_second`), when that shrinks the image by more than `rescale_tolerance`.
DetectorFrame detector_frame_first(int64_t image_width, int64_t image_height, double ink_size,
                                   const DetectorSizing& sizing);

// The frame of the image scaled by `scale` with `pad` pixels around it.
DetectorFrame detector_frame_at_scale(int64_t image_width, int64_t image_height, double scale, int pad);

// The second pass's scale after a first pass at `first` found regions whose heights (shorter sides) have the
// median `median_height` image pixels; 0 when no second pass is needed.
double detector_second_scale(const DetectorFrame& first, double median_height, const DetectorSizing& sizing);

// The scale that brings text of `median_height` image pixels to the target height, within the second pass's limits
// (as detector_second_scale, whatever the first pass's scale); 0 when there is no target or no height.
double detector_target_scale(int64_t image_width, int64_t image_height, double median_height,
                             const DetectorSizing& sizing);

// The image scaled to frame.content_width × frame.content_height (8-bit RGB, area interpolation when shrinking,
// bilinear when enlarging); `image` itself, without a copy, when the scale is 1.
cv::Mat detector_scaled_image(const Image& image, const DetectorFrame& frame);

// The per-channel median of the image's outermost rows and columns (RGB): the colour of the canvas.
std::array<uint8_t, 3> detector_border_colour(const Image& image);

// The median of the outermost rows and columns of `grey` (8-bit, one channel, not empty): the background of a
// crop, which tells which side of a threshold its ink lies on.
uint8_t grey_border_median(const cv::Mat& grey);

// The bounding boxes of the outer boundaries of the ink's connected components (a component in another's hole, as
// text in a table's frame, has its own), in the pixels of the image with its longer side brought down to at most
// `max_long_side` (`scale` receives that factor, at most 1). Ink is what lies on the other side of the grey level's
// Otsu threshold from the border's median. Empty when that image is under 2 pixels either way.
std::vector<cv::Rect> ink_component_boxes(const Image& image, int max_long_side, double& scale);

// The median larger side of the ink's components (ink_component_boxes; specks of 2 pixels or less left out), in
// image pixels: the size of the letters and characters. 0 when there are none.
double ink_median_size(const Image& image, int max_long_side);

// How many components the ink has, and their median larger side (as ink_median_size), in image pixels.
struct InkMeasure {
  int64_t components = 0;  // 0: no ink (the size is then 0)
  double median_size = 0;
};
InkMeasure ink_measure(const Image& image, int max_long_side);

// The frame of the single pass that replaces the two where the ink says the text is large (`ink`, see
// ink_measure): at the scale that brings `ink_height_ratio` times its median size to the target
// (detector_target_scale), when that shrinks the image by more than `rescale_tolerance` below the first pass's
// planned frame. A frame of image_width 0 (two passes) otherwise, when the ratio is 0 or when the ink has fewer
// than `min_ink_components` components.
DetectorFrame detector_frame_single(int64_t image_width, int64_t image_height, const InkMeasure& ink,
                                    const DetectorSizing& sizing);

// Fills `input` with the 1×3×H×W detector tensor of the strip of `scaled` (the image scaled as `frame` says)
// placed as `frame` says on a canvas of `background`: channels in B, G, R order, each (v/255 - mean) / std with
// the ImageNet mean (0.485, 0.456, 0.406) and std (0.229, 0.224, 0.225) taken in that channel order. Reuses
// `input`'s storage.
void detector_input_fill(const cv::Mat& scaled, const std::array<uint8_t, 3>& background, const DetectorFrame& frame,
                         runner::Tensor& input);
// The same, its rows shared out among `pool`'s workers (the tensor is the same).
void detector_input_fill(const cv::Mat& scaled, const std::array<uint8_t, 3>& background, const DetectorFrame& frame,
                         runner::Tensor& input, WorkerPool& pool);
// Gives `input` the shape and size of the detector tensor of `frame` (its values are then filled as above).
void detector_input_allocate(const DetectorFrame& frame, runner::Tensor& input);
// The same from the image itself (scaled and its border colour taken here).
void detector_input_fill(const Image& image, const DetectorFrame& frame, runner::Tensor& input);

// Regions of a map_width × map_height probability map (row-major, not copied), in the image frame of `frame`.
// Regions whose clamped box is at most settings.min_box_pixels wide or high are dropped.
std::vector<TextRegion> detection_regions(const float* probabilities, int map_width, int map_height,
                                          const DetectorFrame& frame, const DetectionSettings& settings);

// Joins the parts of one line that the detector found apart (a word gap wider than the detector bridges, as in
// monospaced text): two nearly horizontal regions (slope at most `max_slope`) of similar height (within a factor
// of `max_height_ratio`) that overlap vertically by at least `min_vertical_overlap` of the lower one's height and
// lie side by side with a horizontal gap of at most `max_gap_ratio` times the lower height (overlapping ones
// included) become one, the minimum-area rectangle around both, repeatedly. Off when `max_gap_ratio` <= 0.
std::vector<TextRegion> text_regions_join_lines(std::vector<TextRegion> regions, const LineJoining& joining);

// Splits each nearly horizontal region (slope at most tan 10°, at least twice as long as high) of `image` where
// its ink leaves a run of blank columns wider than `splitting.max_blank_ratio` times the ink's height: the cells
// of a table row, or two columns, found as one line. The ink is the Otsu class that the region's border does not
// hold (dark or light text alike). Each part keeps the region's rows and reaches past its own ink as far as the
// region reached past its first ink, at most half the gap. Off when `max_blank_ratio` <= 0.
std::vector<TextRegion> text_regions_split_at_gaps(const Image& image, std::vector<TextRegion> regions,
                                                   const ColumnSplitting& splitting);

// Drops the regions of `image` whose ink reaches the image's top or bottom row and is less than
// `settings.min_height_share` times as high as the median height of the regions' ink (ink as in
// text_regions_split_at_gaps): lines the edge cuts too far to be read. Off when `min_height_share` <= 0.
std::vector<TextRegion> text_regions_drop_cut_lines(const Image& image, std::vector<TextRegion> regions,
                                                    const CutLineSettings& settings);

// The axis-aligned bounds of a region, in image pixels.
PixelBox text_region_bounds(const TextRegion& region);

// The region lengthened at both ends along its lines by `extension` times its height, clamped to a
// image_width × image_height image, when it is at least `min_length_ratio` times as long as high (a region of one
// or two characters lengthened would read its neighbours); unchanged otherwise.
TextRegion text_region_lengthened(const TextRegion& region, double extension, double min_length_ratio,
                                  int64_t image_width, int64_t image_height);

// The shorter side of a region, in image pixels.
double text_region_height(const TextRegion& region);

// One line found by the detector: its region as found (whose bounds are the line's box) and the region whose crop
// is read, lengthened at both ends (see text_region_lengthened).
struct DetectedLine {
  TextRegion region;
  TextRegion reading;
};

// The lines of `image` as the level's `tuning` finds them, in detection order: the whole policy of
// DetectorSizing (the single pass over large text where the ink gives its frame, detector_frame_single, and a
// second after it where its regions ask for a scale beyond `single_pass_tolerance`; else the first pass, its
// enlarged retry over a small image in which it finds nothing, the second pass at the scale that brings the
// median line height to its target; each in strips when the scaled image is large), then the parts of one line joined
// (text_regions_join_lines), regions split at wide blank gaps (text_regions_split_at_gaps), lines cut by the image's
// edge dropped (text_regions_drop_cut_lines) and each lengthened for reading. The single and second passes run in bf16
// where ModelArithmetic::detector_second_pass_bf16 says so, `detector` set back to its precision after it. Runs
// `detector` over `input` and `output`, whose storage is reused. False with `error` set when a run fails or its
// output does not fit its input.
// With `pool`, the work around each run is shared out among its workers (the lines are the same): the image is
// scaled and the input's memory laid out while the calling thread makes the detector's plan for the input's shape,
// and the input's rows are filled by all of them.
bool text_detection_run(runner::Model& detector, const Image& image, const RecognitionTuning& tuning,
                        runner::Tensor& input, runner::Tensor& output, std::vector<DetectedLine>& lines,
                        std::string& error, WorkerPool* pool = nullptr);

// The box of `box` (image pixels, top-left origin) normalised to a width × height image with the origin at its
// BOTTOM-LEFT corner: x = left / width, y = (height - bottom) / height, width and height as fractions.
NormalizedBox normalized_box_from_pixels(const PixelBox& box, int64_t width, int64_t height);

}  // namespace ocr::platform
