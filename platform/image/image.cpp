#include "platform/image/image.hpp"

#include <algorithm>
#include <stdexcept>

namespace velmora::platform::image {

Image::Image(int width, int height, std::vector<std::uint8_t> rgba)
{
    if (width <= 0 || height <= 0 ||
        rgba.size() != 4 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
        throw std::invalid_argument("image size does not match its pixels");
    width_ = width;
    height_ = height;
    pixels_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(rgba));
}

std::span<const std::uint8_t> Image::pixels() const
{
    if (!pixels_)
        return {};
    return *pixels_;
}

bool operator==(const Image& a, const Image& b)
{
    if (a.width_ != b.width_ || a.height_ != b.height_)
        return false;
    if (a.pixels_ == b.pixels_)
        return true;
    const auto left = a.pixels();
    const auto right = b.pixels();
    return std::equal(left.begin(), left.end(), right.begin(), right.end());
}

}  // namespace velmora::platform::image
