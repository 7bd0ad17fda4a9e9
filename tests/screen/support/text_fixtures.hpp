#pragma once
// Screen text drawn for recognition tests and benchmarks: English lines in DejaVu Sans, anti-aliased
// as a desktop draws them, through Qt's offscreen platform (tests only; the code under test never
// uses Qt).

#include "platform/image/image.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::testing {

struct FixtureColour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

struct FixtureLine {
    std::string text;
    int x = 0;  // the ink box in pixels, origin top-left
    int y = 0;
    int width = 0;
    int height = 0;
};

struct TextFixture {
    platform::image::Image image;
    std::vector<FixtureLine> lines;
};

struct TextBlockSpec {
    std::vector<std::string> lines;
    int x = 20;
    int y = 20;
    int pixelSize = 16;
    double lineSpacing = 1.5;  // baseline to baseline, times the pixel size
};

// Draws the blocks onto a `width` × `height` image of `background` in `foreground`.
TextFixture renderText(int width, int height, const std::vector<TextBlockSpec>& blocks,
                       FixtureColour foreground = {0, 0, 0}, FixtureColour background = {255, 255, 255});

// Sentences for pages of text, distinct enough that every line can be found again.
std::vector<std::string> sampleSentences(std::size_t count, std::size_t offset = 0);

}  // namespace velmora::testing
