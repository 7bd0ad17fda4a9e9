// Infers how recognised text looks from the captured frame's pixels: the background colour around
// a line (which line grouping uses to keep differently backed lines apart) and a block's complete
// appearance: background and text colours, size, how busy the background is and so how to draw
// its translation.
#pragma once

#include "platform/image/image.hpp"
#include "screen/region/geometry.hpp"
#include "screen/text/recognized_text.hpp"

#include <optional>
#include <unordered_map>
#include <vector>

namespace velmora::screen {

// The colour around one line, un-premultiplied channels from 0 to 1.
struct SampledBackground {
    double red = 0;
    double green = 0;
    double blue = 0;
    friend bool operator==(const SampledBackground&, const SampledBackground&) = default;
};

namespace TextAppearanceInference {

// One sampled pixel, channels un-premultiplied, all from 0 to 1.
struct Pixel {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 0;
    friend bool operator==(const Pixel&, const Pixel&) = default;
};

// A coarse colour: each channel in 32 steps.
struct RGBBucket {
    int red = 0;
    int green = 0;
    int blue = 0;
    friend bool operator==(const RGBBucket&, const RGBBucket&) = default;
};

struct RGBBucketHash {
    std::size_t operator()(const RGBBucket& bucket) const noexcept
    {
        return static_cast<std::size_t>((bucket.red << 10) | (bucket.green << 5) | bucket.blue);
    }
};

// Inclusive pixel coordinates inside the image.
struct PixelBounds {
    int minX = 0;
    int maxX = 0;
    int minY = 0;
    int maxY = 0;
    friend bool operator==(const PixelBounds&, const PixelBounds&) = default;
};

}  // namespace TextAppearanceInference

// Reads pixels of one frame for one round; premultiplied RGBA rows are read where they lie.
class ImageSampler {
public:
    // None for an empty image.
    static std::optional<ImageSampler> make(platform::image::Image image);

    // The pixels a rectangle in points covers at `pixelScale` pixels per point, clamped to the
    // image; none for a non-finite or non-positive scale, an empty or non-finite rectangle, or one
    // outside the image.
    std::optional<TextAppearanceInference::PixelBounds> pixelBounds(const Rect& rect, double pixelScale) const;
    // The one-pixel ring just outside the bounds, corners left out: top and bottom row by column,
    // then left and right column by row. Pixels outside the image or nearly transparent are skipped.
    std::vector<TextAppearanceInference::Pixel> ringPixels(const TextAppearanceInference::PixelBounds& bounds) const;
    // An even grid inside the bounds of about `maximumSamples` pixels at most (every pixel when
    // the maximum is below 1 or the area fits).
    std::vector<TextAppearanceInference::Pixel> gridPixels(const TextAppearanceInference::PixelBounds& bounds,
                                                           int maximumSamples) const;

    const platform::image::Image& image() const { return image_; }

private:
    explicit ImageSampler(platform::image::Image image) : image_(std::move(image)) { }
    void read(int x, int y, std::vector<TextAppearanceInference::Pixel>& into) const;

    platform::image::Image image_;
};

namespace TextAppearanceInference {

std::unordered_map<RGBBucket, std::vector<Pixel>, RGBBucketHash> buckets(const std::vector<Pixel>& pixels);
RGBBucket bucketOf(const Pixel& pixel);
// The colour most samples share: the median of a bucket holding more than half of them, or else
// the overall median when some sample lies in its bucket.
std::optional<Pixel> dominantColor(const std::vector<Pixel>& pixels);
// The finite values' element at count ÷ 2 after sorting (the upper middle); 0 when none is finite.
double median(std::vector<double> values);
std::optional<double> positiveMedian(std::vector<double> values);
// Mean of the three channels' population variances; infinity for no pixels.
double complexity(const std::vector<Pixel>& pixels);
// The glyph colour: of a dark and a light group split at mid luminance, the one farther from the
// background's luminance.
std::optional<Pixel> textColor(const std::vector<Pixel>& pixels, double red, double green, double blue);

std::optional<SampledBackground> sampledBackground(const Rect& lineBox, const ImageSampler* sampler, double pixelScale);
TextAppearance appearance(const Rect& frame, const std::vector<double>& lineHeights, const ImageSampler* sampler,
                          double pixelScale);

}  // namespace TextAppearanceInference

}  // namespace velmora::screen

template <>
struct std::hash<velmora::screen::SampledBackground> {
    std::size_t operator()(const velmora::screen::SampledBackground& background) const noexcept;
};
