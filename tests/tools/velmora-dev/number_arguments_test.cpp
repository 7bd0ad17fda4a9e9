// The tool's number reader: the whole text or nothing, finite, and within the caller's range.
#include "tools/velmora-dev/number_arguments.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora::dev {
namespace {

template <class T>
std::optional<T> parsed(std::string_view text)
{
    T value{};
    if (!parseNumber(text, value))
        return std::nullopt;
    return value;
}

struct TextCase {
    std::string_view text;
    std::optional<double> asDouble;
    std::optional<std::int64_t> asInteger;
};

// What the text reader makes of a text, as a double and as a 64-bit integer.
TEST(NumberArguments, ReadsTheWholeTextAsOneFiniteNumber)
{
    const TextCase cases[] = {
        {"99999999999999999999", 1e20, std::nullopt},  // past 64 bits: never wrapped or cut
        {"", std::nullopt, std::nullopt},
        {" 5", std::nullopt, std::nullopt},
        {"5 ", std::nullopt, std::nullopt},
        {"+5", std::nullopt, std::nullopt},
        {"0x-5", std::nullopt, std::nullopt},  // a sign inside the hexadecimal prefix
        {"0x+5", std::nullopt, std::nullopt},
        {"0x", std::nullopt, std::nullopt},
        {"0x1f", std::nullopt, 31},
        {"0X1F", std::nullopt, 31},
        {"-5", -5.0, -5},
        {"1,", std::nullopt, std::nullopt},
        {"nan", std::nullopt, std::nullopt},
        {"inf", std::nullopt, std::nullopt},
        {"-inf", std::nullopt, std::nullopt},
        {"infinity", std::nullopt, std::nullopt},
        {"1e-300", 1e-300, std::nullopt},
        {"1e308", 1e308, std::nullopt},
        {"1e309", std::nullopt, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
        {"2.5", 2.5, std::nullopt},
        {"800", 800.0, 800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + std::string(c.text) + "\"");
        EXPECT_EQ(parsed<double>(c.text), c.asDouble);
        EXPECT_EQ(parsed<std::int64_t>(c.text), c.asInteger);
    }
    EXPECT_EQ(parsed<std::uint16_t>("65535"), 65535);
    EXPECT_EQ(parsed<std::uint16_t>("65536"), std::nullopt);
    EXPECT_EQ(parsed<std::uint16_t>("-1"), std::nullopt);
}

TEST(NumberArguments, ReadsAListOfNumbersSeparatedBySingleCommas)
{
    const std::pair<std::string_view, std::optional<std::vector<std::uint32_t>>> cases[] = {
        {"1,0x2,3", std::vector<std::uint32_t>{1, 2, 3}},
        {"7", std::vector<std::uint32_t>{7}},
        {"1,", std::nullopt},
        {",1", std::nullopt},
        {"1,,2", std::nullopt},
        {"1, 2", std::nullopt},
        {"", std::nullopt},
        {"0x-5", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(std::string("\"") + std::string(text) + "\"");
        std::vector<std::uint32_t> values;
        const bool read = parseList(text, values);
        EXPECT_EQ(read ? std::optional(values) : std::nullopt, expected);
    }
}

// An integer argument's range, as power --stop-ms gives it.
TEST(NumberArguments, AWholeNumberArgumentIsWithinItsRange)
{
    const std::pair<std::string_view, std::optional<int>> cases[] = {
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {" 5", std::nullopt},
        {"0x-5", std::nullopt},
        {"-1", std::nullopt},
        {"60001", std::nullopt},
        {"0", 0},
        {"800", 800},
        {"60000", 60000},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(std::string("\"") + std::string(text) + "\"");
        EXPECT_EQ(boundedArgument<int>("power", "--stop-ms", text, 0, 60000), expected);
    }
}

// A speed as transcribe reads it (0, or from 0.1 to 100) and an OCR scale (0.25 to 8): finite
// values outside the range are refused like malformed ones.
TEST(NumberArguments, AFloatingArgumentIsWithinItsRange)
{
    struct Case {
        std::string_view text;
        std::optional<double> speed;
        std::optional<double> scale;
    };
    const Case cases[] = {
        {"0", 0.0, std::nullopt},
        {"0.0", 0.0, std::nullopt},
        {"0.1", 0.1, std::nullopt},
        {"4", 4.0, 4.0},
        {"100", 100.0, std::nullopt},
        {"0.25", 0.25, 0.25},
        {"8", 8.0, 8.0},
        {"1e-300", std::nullopt, std::nullopt},
        {"1e-12", std::nullopt, std::nullopt},
        {"4e-324", std::nullopt, std::nullopt},
        {"1e308", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {"inf", std::nullopt, std::nullopt},
        {"nan", std::nullopt, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {" 5", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + std::string(c.text) + "\"");
        EXPECT_EQ(boundedArgument("transcribe", "--speed", c.text, 0.1, 100.0, ZeroToo::yes), c.speed);
        EXPECT_EQ(boundedArgument("ocr", "--scale", c.text, 0.25, 8.0), c.scale);
    }
}

TEST(NumberArguments, AListArgumentHasEveryItemWithinTheRange)
{
    const std::pair<std::string_view, std::optional<std::vector<std::uint32_t>>> cases[] = {
        {"0x1a00003,12", std::vector<std::uint32_t>{0x1a00003, 12}},
        {"1,", std::nullopt},
        {"0,1", std::nullopt},
        {"1,0x20000000", std::nullopt},
        {"1,4294967296", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(std::string("\"") + std::string(text) + "\"");
        EXPECT_EQ(boundedList<std::uint32_t>("grab", "--exclude", text, 1, 0x1FFF'FFFF), expected);
    }
}

// A region as the screen commands read it: four numbers within ±32767, the width and the height at
// least one pixel; anything else is no region at all.
TEST(NumberArguments, ARegionIsFourNumbersOfAtLeastAPixel)
{
    const std::pair<std::string_view, std::optional<std::vector<double>>> cases[] = {
        {"0,0,10,10", std::vector<double>{0, 0, 10, 10}},
        {"-5,-6.5,1.5,2", std::vector<double>{-5, -6.5, 1.5, 2}},
        {"-32767,0,32767,1", std::vector<double>{-32767, 0, 32767, 1}},
        {"0.5,0.5,1,1", std::vector<double>{0.5, 0.5, 1, 1}},
        {"0,0,0,0", std::nullopt},
        {"0,0,0.4,0.4", std::nullopt},
        {"0,0,0.999,10", std::nullopt},
        {"0,0,10,1e-300", std::nullopt},
        {"0,0,0,10", std::nullopt},
        {"0,0,10,-5", std::nullopt},
        {"0,0,abc,10", std::nullopt},
        {"0,0,10", std::nullopt},
        {"0,0,10,10,1", std::nullopt},
        {"0,0,10,10,", std::nullopt},
        {"0,0,10,10x", std::nullopt},
        {"0, 0,10,10", std::nullopt},
        {"nan,0,10,10", std::nullopt},
        {"0,0,inf,10", std::nullopt},
        {"0,40000,10,10", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(std::string("\"") + std::string(text) + "\"");
        const auto region = boundedRegion("grab", "--region", text, 32767.0);
        EXPECT_EQ(region ? std::optional(std::vector{region->x, region->y, region->width, region->height})
                         : std::nullopt,
                  expected);
    }
}

}  // namespace
}  // namespace velmora::dev
