// PNG in and out of an Image (libpng).
#pragma once

#include "platform/image/image.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora::platform::image {

// Opaque RGB, for a pipe to a local process that reads it at once: zlib level 1 and no row
// filters, since the encoding is paid on every round and the bytes never touch a disk or a
// network. Colours are taken as stored, which for a translucent pixel means over black. An empty
// image gives no bytes.
std::vector<std::uint8_t> encodePNG(const Image& image);

// Any PNG libpng reads, as premultiplied RGBA; nothing when the bytes are not a readable PNG.
std::optional<Image> decodePNG(std::span<const std::uint8_t> bytes);

}  // namespace velmora::platform::image
