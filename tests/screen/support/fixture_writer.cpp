// Writes the recognition benchmarks' fixtures: a full 1920 × 1080 page of English text at 16 px, a
// 1280 × 400 region of about ten lines at 13 and 16 px, black on white, and sixteen more such regions
// laid out alike, each with sentences of its own (pages of new text).

#include "platform/image/png.hpp"
#include "screen/support/text_fixtures.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

void write(const std::filesystem::path& path, const velmora::platform::image::Image& image)
{
    const auto bytes = velmora::platform::image::encodePNG(image);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: velmora_screen_fixture_writer FOLDER\n");
        return 2;
    }
    using velmora::testing::TextBlockSpec;
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);

    std::vector<TextBlockSpec> page;
    for (int column = 0; column < 3; ++column)
        page.push_back({velmora::testing::sampleSentences(42, 42 * static_cast<std::size_t>(column)), 30 + 630 * column,
                        30, 16, 1.5});
    write(folder / "page-1920x1080.png", velmora::testing::renderText(1920, 1080, page).image);

    const std::vector<TextBlockSpec> region = {
        {velmora::testing::sampleSentences(5, 3), 24, 20, 16, 1.5},
        {velmora::testing::sampleSentences(5, 11), 24, 180, 13, 1.6},
        {velmora::testing::sampleSentences(5, 19), 660, 20, 16, 1.5},
    };
    write(folder / "lines-1280x400.png", velmora::testing::renderText(1280, 400, region).image);

    for (std::size_t page = 0; page < 16; ++page) {
        // Sentences 200 to 439: none is on the other fixtures or on another page.
        const std::size_t first = 200 + 15 * page;
        const std::vector<TextBlockSpec> blocks = {
            {velmora::testing::sampleSentences(5, first), 24, 20, 16, 1.5},
            {velmora::testing::sampleSentences(5, first + 5), 24, 180, 13, 1.6},
            {velmora::testing::sampleSentences(5, first + 10), 660, 20, 16, 1.5},
        };
        char name[32];
        std::snprintf(name, sizeof name, "new-text-%02zu.png", page);
        write(folder / name, velmora::testing::renderText(1280, 400, blocks).image);
    }
    return 0;
}
