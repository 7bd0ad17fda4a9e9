#pragma once
// A private X server with windows of known pixels, redirected as a compositing manager would keep
// them, so covered parts of a window keep their pixels.

#include "platform/image/image.hpp"
#include "screen/support/private_x_server.hpp"
#include "screen/support/test_windows.hpp"
#include "test_support/service.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace velmora::testing {

class XTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!PrivateXServer::isAvailable())
            VELMORA_REQUIRE_SERVICE("Xvfb is not installed");
        server.emplace();
        display.emplace(server->displayName());
        display->redirectAutomatically();
        output = display->firstOutput();
        ASSERT_NE(output, 0u);
    }

    std::optional<PrivateXServer> server;
    std::optional<TestDisplay> display;
    std::uint32_t output = 0;
};

inline platform::image::Image crop(const platform::image::Image& image, int x, int y, int width, int height)
{
    std::vector<std::uint8_t> pixels;
    for (int row = y; row < y + height; ++row) {
        const std::uint8_t* start = image.row(row) + 4 * x;
        pixels.insert(pixels.end(), start, start + 4 * width);
    }
    return platform::image::Image(width, height, std::move(pixels));
}

inline std::array<int, 4> pixelAt(const platform::image::Image& image, int x, int y)
{
    const std::uint8_t* p = image.row(y) + 4 * x;
    return {p[0], p[1], p[2], p[3]};
}

}  // namespace velmora::testing
