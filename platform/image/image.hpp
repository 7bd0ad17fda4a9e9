// A still image as the screen feature passes it around: 8-bit RGBA with the colour channels
// premultiplied by alpha, the top row first, rows packed (4 × width bytes). The pixels are shared
// and never change once made, so copies are cheap and may cross threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velmora::platform::image {

class Image {
public:
    // An empty image (0 × 0).
    Image() = default;
    // Takes the pixels; throws std::invalid_argument unless there are exactly 4 × width × height
    // bytes and both sides are positive.
    Image(int width, int height, std::vector<std::uint8_t> rgba);

    int width() const { return width_; }
    int height() const { return height_; }
    bool empty() const { return width_ == 0 || height_ == 0; }
    std::size_t bytesPerRow() const { return 4 * static_cast<std::size_t>(width_); }

    std::span<const std::uint8_t> pixels() const;
    const std::uint8_t* row(int y) const { return pixels().data() + static_cast<std::size_t>(y) * bytesPerRow(); }

    // Same size and the same bytes.
    friend bool operator==(const Image& a, const Image& b);

private:
    int width_ = 0;
    int height_ = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> pixels_;
};

}  // namespace velmora::platform::image
