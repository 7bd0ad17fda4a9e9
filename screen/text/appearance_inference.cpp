#include "screen/text/appearance_inference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::screen {

using namespace TextAppearanceInference;

std::optional<ImageSampler> ImageSampler::make(platform::image::Image image)
{
    if (image.empty())
        return std::nullopt;
    return ImageSampler(std::move(image));
}

void ImageSampler::read(int x, int y, std::vector<Pixel>& into) const
{
    if (x < 0 || y < 0 || x >= image_.width() || y >= image_.height())
        return;
    const std::uint8_t* p = image_.row(y) + 4 * static_cast<std::size_t>(x);
    const double alpha = p[3] / 255.0;
    if (alpha <= 0.01)
        return;
    const double divisor = std::max(alpha, 1.0 / 255.0);
    const auto channel = [&](std::uint8_t value) { return std::min((value / 255.0) / divisor, 1.0); };
    into.push_back({channel(p[0]), channel(p[1]), channel(p[2]), alpha});
}

std::optional<PixelBounds> ImageSampler::pixelBounds(const Rect& rect, double pixelScale) const
{
    if (!std::isfinite(pixelScale) || !(pixelScale > 0))
        return std::nullopt;
    const Rect r = rect.standardized();
    if (!r.isFinite() || !(r.width > 0) || !(r.height > 0))
        return std::nullopt;
    const double left = r.minX() * pixelScale;
    const double right = r.maxX() * pixelScale;
    const double top = r.minY() * pixelScale;
    const double bottom = r.maxY() * pixelScale;
    if (!std::isfinite(left) || !std::isfinite(right) || !std::isfinite(top) || !std::isfinite(bottom))
        return std::nullopt;
    double minX = std::floor(left);
    double maxX = std::ceil(right) - 1;
    double minY = std::floor(top);
    double maxY = std::ceil(bottom) - 1;
    if (minX > maxX || minY > maxY)
        return std::nullopt;
    maxX = std::min(maxX, static_cast<double>(image_.width() - 1));
    minX = std::max(minX, 0.0);
    maxY = std::min(maxY, static_cast<double>(image_.height() - 1));
    minY = std::max(minY, 0.0);
    if (image_.empty() || minX > maxX || minY > maxY)
        return std::nullopt;
    return PixelBounds{static_cast<int>(minX), static_cast<int>(maxX), static_cast<int>(minY), static_cast<int>(maxY)};
}

std::vector<Pixel> ImageSampler::ringPixels(const PixelBounds& bounds) const
{
    std::vector<Pixel> pixels;
    pixels.reserve(2 * static_cast<std::size_t>(bounds.maxX - bounds.minX + 1) +
                   2 * static_cast<std::size_t>(bounds.maxY - bounds.minY + 1));
    for (int x = bounds.minX; x <= bounds.maxX; ++x) {
        read(x, bounds.minY - 1, pixels);
        read(x, bounds.maxY + 1, pixels);
    }
    for (int y = bounds.minY; y <= bounds.maxY; ++y) {
        read(bounds.minX - 1, y, pixels);
        read(bounds.maxX + 1, y, pixels);
    }
    return pixels;
}

std::vector<Pixel> ImageSampler::gridPixels(const PixelBounds& bounds, int maximumSamples) const
{
    const long long width = bounds.maxX - bounds.minX + 1;
    const long long height = bounds.maxY - bounds.minY + 1;
    const long long area = width * height;
    long long step = 1;
    if (maximumSamples >= 1 && area > maximumSamples)
        step = std::max(static_cast<long long>(std::ceil(std::sqrt(static_cast<double>(area) / maximumSamples))), 1LL);
    std::vector<Pixel> pixels;
    pixels.reserve(static_cast<std::size_t>((width / step + 1) * (height / step + 1)));
    for (long long y = bounds.minY; y <= bounds.maxY; y += step) {
        for (long long x = bounds.minX; x <= bounds.maxX; x += step)
            read(static_cast<int>(x), static_cast<int>(y), pixels);
    }
    return pixels;
}

namespace TextAppearanceInference {

RGBBucket bucketOf(const Pixel& pixel)
{
    return {static_cast<int>(std::round(31 * pixel.red)), static_cast<int>(std::round(31 * pixel.green)),
            static_cast<int>(std::round(31 * pixel.blue))};
}

std::unordered_map<RGBBucket, std::vector<Pixel>, RGBBucketHash> buckets(const std::vector<Pixel>& pixels)
{
    std::unordered_map<RGBBucket, std::vector<Pixel>, RGBBucketHash> result;
    for (const auto& pixel : pixels)
        result[bucketOf(pixel)].push_back(pixel);
    return result;
}

namespace {

Pixel channelMedians(const std::vector<Pixel>& pixels)
{
    std::vector<double> red, green, blue, alpha;
    red.reserve(pixels.size());
    green.reserve(pixels.size());
    blue.reserve(pixels.size());
    alpha.reserve(pixels.size());
    for (const auto& pixel : pixels) {
        red.push_back(pixel.red);
        green.push_back(pixel.green);
        blue.push_back(pixel.blue);
        alpha.push_back(pixel.alpha);
    }
    return {median(std::move(red)), median(std::move(green)), median(std::move(blue)), median(std::move(alpha))};
}

double luminance(double red, double green, double blue) { return 0.2126 * red + 0.7152 * green + 0.0722 * blue; }

}  // namespace

std::optional<Pixel> dominantColor(const std::vector<Pixel>& pixels)
{
    if (pixels.empty())
        return std::nullopt;
    const auto grouped = buckets(pixels);
    for (const auto& [bucket, members] : grouped) {
        if (2 * members.size() > pixels.size())
            return channelMedians(members);
    }
    const Pixel overall = channelMedians(pixels);
    if (grouped.contains(bucketOf(overall)))
        return overall;
    return std::nullopt;
}

double median(std::vector<double> values)
{
    std::erase_if(values, [](double value) { return !std::isfinite(value); });
    if (values.empty())
        return 0.0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

std::optional<double> positiveMedian(std::vector<double> values)
{
    std::erase_if(values, [](double value) { return !std::isfinite(value) || !(value > 0); });
    if (values.empty())
        return std::nullopt;
    return median(std::move(values));
}

double complexity(const std::vector<Pixel>& pixels)
{
    if (pixels.empty())
        return std::numeric_limits<double>::infinity();
    const double count = static_cast<double>(pixels.size());
    double mean[3] = {0, 0, 0};
    for (const auto& pixel : pixels) {
        mean[0] += pixel.red;
        mean[1] += pixel.green;
        mean[2] += pixel.blue;
    }
    for (double& m : mean)
        m /= count;
    double variance[3] = {0, 0, 0};
    for (const auto& pixel : pixels) {
        variance[0] += (pixel.red - mean[0]) * (pixel.red - mean[0]);
        variance[1] += (pixel.green - mean[1]) * (pixel.green - mean[1]);
        variance[2] += (pixel.blue - mean[2]) * (pixel.blue - mean[2]);
    }
    return (variance[0] / count + variance[1] / count + variance[2] / count) / 3.0;
}

std::optional<Pixel> textColor(const std::vector<Pixel>& pixels, double red, double green, double blue)
{
    if (pixels.size() < 2)
        return std::nullopt;
    std::vector<double> luminances;
    luminances.reserve(pixels.size());
    for (const auto& pixel : pixels)
        luminances.push_back(luminance(pixel.red, pixel.green, pixel.blue));
    const auto [smallest, largest] = std::minmax_element(luminances.begin(), luminances.end());
    if (!(*smallest < *largest))
        return std::nullopt;
    const double threshold = (*smallest + *largest) * 0.5;
    std::vector<Pixel> dark, light;
    std::vector<double> darkLuminances, lightLuminances;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (luminances[i] <= threshold) {
            dark.push_back(pixels[i]);
            darkLuminances.push_back(luminances[i]);
        } else {
            light.push_back(pixels[i]);
            lightLuminances.push_back(luminances[i]);
        }
    }
    if (dark.empty() || light.empty())
        return std::nullopt;
    const double background = luminance(red, green, blue);
    const double dDark = std::abs(median(std::move(darkLuminances)) - background);
    const double dLight = std::abs(median(std::move(lightLuminances)) - background);
    const std::vector<Pixel>* text = nullptr;
    if (dLight < dDark)
        text = &dark;
    else if (dDark < dLight)
        text = &light;
    if (text == nullptr || text->size() < 2)
        return std::nullopt;
    return channelMedians(*text);
}

std::optional<SampledBackground> sampledBackground(const Rect& lineBox, const ImageSampler* sampler, double pixelScale)
{
    if (sampler == nullptr)
        return std::nullopt;
    const auto bounds = sampler->pixelBounds(lineBox, pixelScale);
    if (!bounds)
        return std::nullopt;
    const auto ring = sampler->ringPixels(*bounds);
    if (ring.size() < 8)
        return std::nullopt;
    const auto dominant = dominantColor(ring);
    if (!dominant)
        return std::nullopt;
    return SampledBackground{dominant->red, dominant->green, dominant->blue};
}

TextAppearance appearance(const Rect& frame, const std::vector<double>& lineHeights, const ImageSampler* sampler,
                          double pixelScale)
{
    TextAppearance result = TextAppearance::fallback();
    result.fontSize = positiveMedian(lineHeights).value_or(14.0);
    if (sampler == nullptr)
        return result;
    const auto bounds = sampler->pixelBounds(frame, pixelScale);
    if (!bounds)
        return result;
    const auto ring = sampler->ringPixels(*bounds);
    if (ring.size() < 8)
        return result;
    const auto background = dominantColor(ring);
    const double busyness = complexity(ring);
    if (!background || !std::isfinite(busyness))
        return result;
    const auto inside = sampler->gridPixels(*bounds, 20000);
    const auto text = textColor(inside, background->red, background->green, background->blue);
    result.backgroundColor = Color::rgb(background->red, background->green, background->blue, background->alpha);
    result.backgroundComplexity = busyness;
    if (text) {
        result.textColor = Color::rgb(text->red, text->green, text->blue, text->alpha);
        result.renderMode = busyness > 0.001 ? RenderMode::legibleBackplate : RenderMode::fullRedraw;
    } else {
        result.renderMode = RenderMode::legibleBackplate;
    }
    return result;
}

}  // namespace TextAppearanceInference

}  // namespace velmora::screen

std::size_t std::hash<velmora::screen::SampledBackground>::operator()(
    const velmora::screen::SampledBackground& background) const noexcept
{
    std::size_t seed = 0;
    velmora::screen::hashCombine(seed, background.red);
    velmora::screen::hashCombine(seed, background.green);
    velmora::screen::hashCombine(seed, background.blue);
    return seed;
}
