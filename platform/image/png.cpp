#include "platform/image/png.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace velmora::platform::image {

namespace {

void appendToVector(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void noFlush(png_structp) { }

// libpng reports failures by longjmp; nothing with a destructor lives between setjmp and the
// calls that may jump, so the jump skips no clean-up.
bool writeRows(png_structp png, png_infop info, const Image& image, std::vector<std::uint8_t>& rgbRow)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width()), static_cast<png_uint_32>(image.height()), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(png, info);
    for (int y = 0; y < image.height(); ++y) {
        const std::uint8_t* source = image.row(y);
        for (int x = 0; x < image.width(); ++x) {
            rgbRow[3 * x] = source[4 * x];
            rgbRow[3 * x + 1] = source[4 * x + 1];
            rgbRow[3 * x + 2] = source[4 * x + 2];
        }
        png_write_row(png, rgbRow.data());
    }
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

std::vector<std::uint8_t> encodePNG(const Image& image)
{
    if (image.empty())
        return {};
    std::vector<std::uint8_t> out;
    out.reserve(image.pixels().size() / 2);
    std::vector<std::uint8_t> rgbRow(3 * static_cast<std::size_t>(image.width()));
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr)
        return {};
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return {};
    }
    png_set_write_fn(png, &out, appendToVector, noFlush);
    const bool written = writeRows(png, info, image, rgbRow);
    png_destroy_write_struct(&png, &info);
    if (!written)
        return {};
    return out;
}

std::optional<Image> decodePNG(std::span<const std::uint8_t> bytes)
{
    png_image decoded;
    std::memset(&decoded, 0, sizeof decoded);
    decoded.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&decoded, bytes.data(), bytes.size()))
        return std::nullopt;
    decoded.format = PNG_FORMAT_RGBA;
    constexpr std::uint64_t largestPixelCount = std::uint64_t{1} << 28;
    if (decoded.width == 0 || decoded.height == 0 ||
        std::uint64_t{decoded.width} * decoded.height > largestPixelCount) {
        png_image_free(&decoded);
        return std::nullopt;
    }
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(decoded));
    if (!png_image_finish_read(&decoded, nullptr, rgba.data(), 0, nullptr)) {
        png_image_free(&decoded);
        return std::nullopt;
    }
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        const unsigned alpha = rgba[i + 3];
        if (alpha == 255)
            continue;
        for (std::size_t c = 0; c < 3; ++c)
            rgba[i + c] = static_cast<std::uint8_t>((rgba[i + c] * alpha + 127) / 255);
    }
    return Image(static_cast<int>(decoded.width), static_cast<int>(decoded.height), std::move(rgba));
}

}  // namespace velmora::platform::image
