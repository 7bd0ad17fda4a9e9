#include "screen/ocr/helper_process.hpp"

#include <gtest/gtest.h>

namespace velmora::screen {
namespace {

std::vector<RecognizedLine> lines(const std::string& output, int width = 200, int height = 100, double scale = 1.0)
{
    return ScreenOCRSubprocess::linesFromOutput(
        std::span(reinterpret_cast<const std::uint8_t*>(output.data()), output.size()), width, height, scale);
}

TEST(HelperOutput, BoxesTurnIntoPointsWithTheOriginAtTheTopLeft)
{
    const std::string one =
        R"([{"text":"Hi","x":0.25,"y":0.5,"width":0.5,"height":0.25,"confidence":0.75,"extra":[1]}])";
    const auto atTwo = lines(one, 200, 100, 2.0);
    ASSERT_EQ(atTwo.size(), 1u);
    EXPECT_EQ(atTwo[0], (RecognizedLine{"Hi", {25, 12.5, 50, 12.5}, 0.75f}));
    EXPECT_EQ(lines(one, 200, 100, 0.5)[0].boundingBox, (Rect{50, 25, 100, 25})) << "a scale below 1 counts as 1";
    EXPECT_TRUE(lines("[]").empty());
    EXPECT_TRUE(lines(" [ ] ").empty());
}

TEST(HelperOutput, AnythingButCompleteFiniteLinesFailsTheRecognition)
{
    const std::string line = R"("x":0.1,"y":0.1,"width":0.1,"height":0.1,"confidence":0.5)";
    const std::string refused[] = {
        "",
        "{}",
        "[",
        "[] []",
        R"([{"text":"a","x":0.1,"y":0.1,"width":0.1,"confidence":0.5}])",
        R"([{"text":5,)" + line + "}]",
        R"([{"text":"a","x":1e400,"y":0.1,"width":0.1,"height":0.1,"confidence":0.5}])",
        R"([{"text":"a","x":"0.1","y":0.1,"width":0.1,"height":0.1,"confidence":0.5}])",
        "[{\"text\":\"\xFF\xFE\"," + line + "}]",
        R"([{"text":"\ud800",)" + line + "}]",
        R"([{"text":"a","x":1e300,"y":0.1,"width":0.1,"height":0.1,"confidence":0.5}])",
        R"([{"text":"a","x":1e17,"y":0.1,"width":0.1,"height":0.1,"confidence":0.5}])",
        R"([{"text":"a","x":0.1,"y":0.1,"width":0.1,"height":0.1,"confidence":1e39}])",
        R"([["a",0.1,0.1,0.1,0.1,0.5]])",
    };
    for (const auto& output : refused) {
        try {
            lines(output);
            ADD_FAILURE() << "accepted: " << output;
        } catch (const TextRecognitionError& error) {
            EXPECT_EQ(error.code(), TextRecognitionErrorCode::recognitionFailed) << output;
        }
    }
}

}  // namespace
}  // namespace velmora::screen
