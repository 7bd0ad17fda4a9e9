#include "screen/ocr/helper_main.hpp"

#include <gtest/gtest.h>

namespace velmora::screen {
namespace {

std::optional<HelperArguments> parse(std::vector<const char*> argv)
{
    return parseHelperArguments(static_cast<int>(argv.size()), argv.data());
}

TEST(HelperArguments, OnlyTheExactFlagInSecondPlaceIsHelperMode)
{
    const std::pair<std::vector<const char*>, bool> cases[] = {
        {{"velmora", "--screen-ocr-helper"}, true},        {{"velmora", "--screen-ocr-helper=x"}, false},
        {{"velmora", "-v", "--screen-ocr-helper"}, false}, {{"velmora"}, false},
        {{"velmora", "--screen-ocr-helper "}, false},
    };
    for (const auto& [argv, helper] : cases)
        EXPECT_EQ(isHelperInvocation(static_cast<int>(argv.size()), argv.data()), helper) << argv.back();
}

TEST(HelperArguments, LimitsAreStrictDecimalsClampedToTheWire)
{
    const auto full = parse({"velmora", "--screen-ocr-helper", "+5", "999999999999", "-3", "--", "en", "zh-TW"});
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->maximumInputBytes, 5);
    EXPECT_EQ(full->maximumOutputBytes, 16777216);
    EXPECT_EQ(full->maximumPixels, 1);
    EXPECT_EQ(full->languages, (std::vector<std::string>{"en", "zh-TW"}));

    const auto noLanguages = parse({"velmora", "--screen-ocr-helper", "1", "2", "3", "--"});
    ASSERT_TRUE(noLanguages.has_value());
    EXPECT_TRUE(noLanguages->languages.empty());

    const std::vector<std::vector<const char*>> refused = {
        {"velmora", "--screen-ocr-helper", "1", "2", "3"},
        {"velmora", "--screen-ocr-helper", " 5", "2", "3", "--"},
        {"velmora", "--screen-ocr-helper", "0x5", "2", "3", "--"},
        {"velmora", "--screen-ocr-helper", "", "2", "3", "--"},
        {"velmora", "--screen-ocr-helper", "1", "2", "3", "-", "en"},
        {"velmora", "--screen-ocr-helper", "1", "2", "3", "en", "--"},
    };
    for (const auto& argv : refused)
        EXPECT_FALSE(parse(argv).has_value()) << argv[2] << " " << argv.back();
}

TEST(HelperArguments, DecimalsAndDelays)
{
    const std::pair<const char*, std::optional<std::int64_t>> decimals[] = {
        {"0", 0},
        {"+12", 12},
        {"-12", -12},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", INT64_MIN},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"5 ", std::nullopt},
        {"1e3", std::nullopt},
        {"\xD9\xA3", std::nullopt},
    };
    for (const auto& [text, value] : decimals)
        EXPECT_EQ(parseDecimal(text), value) << text;

    const std::pair<const char*, std::int64_t> delays[] = {
        {"250", 250}, {"+250", 250}, {"-0", 0}, {"-5", 0}, {"abc", 0}, {"", 0}, {"18446744073709551616", 0},
    };
    for (const auto& [text, milliseconds] : delays)
        EXPECT_EQ(helperDelayMilliseconds(text), milliseconds) << text;
    EXPECT_EQ(helperDelayMilliseconds(nullptr), 0);
}

}  // namespace
}  // namespace velmora::screen
