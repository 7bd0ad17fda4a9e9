#include "platform/net/header_text.hpp"

#include <gtest/gtest.h>

namespace velmora::platform::net {
namespace {

TEST(HeaderText, valuesWithControlCharactersAreRefused)
{
    EXPECT_TRUE(isValidHeaderValue("Bearer sk-abc.DEF_123~"));
    EXPECT_TRUE(isValidHeaderValue(""));
    EXPECT_TRUE(isValidHeaderValue("caf\xc3\xa9"));
    for (const char* bad : {"Bearer x\r\nX-Evil: 1", "a\nb", "a\rb", "a\tb", "a\x7f", "a\x01"}) {
        EXPECT_FALSE(isValidHeaderValue(bad)) << bad;
    }
    EXPECT_FALSE(isValidHeaderValue(std::string("a\0b", 3)));
    EXPECT_TRUE(isValidHeaderName("Idempotency-Key"));
    for (const char* bad : {"", "Bad Name", "X:Y", "X\r\nY"}) {
        EXPECT_FALSE(isValidHeaderName(bad)) << bad;
    }
    EXPECT_TRUE(isValidRequestTarget("/v1/models?x=1"));
    for (const char* bad : {"", "v1", "/a b", "/a\r\nHost: x", "/caf\xc3\xa9"}) {
        EXPECT_FALSE(isValidRequestTarget(bad)) << bad;
    }
}

TEST(HeaderText, retryAfterFilterAndDelay)
{
    EXPECT_EQ(filteredRetryAfter("Wed, 21 Oct 2015 07:28:00 GMT"), "Wed, 21 Oct 2015 07:28:00 GMT");
    EXPECT_EQ(filteredRetryAfter(std::string(64, '1')), std::string(64, '1'));
    EXPECT_EQ(filteredRetryAfter(std::string(65, '1')), std::nullopt);
    EXPECT_EQ(filteredRetryAfter("1\t2"), std::nullopt);
    EXPECT_EQ(filteredRetryAfter("caf\xc3\xa9"), std::nullopt);
    EXPECT_EQ(filteredRetryAfter(std::nullopt), std::nullopt);

    struct Row {
        std::optional<std::string_view> text;
        std::optional<std::int64_t> milliseconds;
    };
    const Row rows[] = {
        {"1.5", 1500},  {"0.0004", 1},      {"5", 5000},
        {"0", 0},       {"5.", 5000},       {".5", 500},
        {"5.0001", {}}, {"1.2.3", {}},      {" 1", {}},
        {"1 ", {}},     {"+1", {}},         {"-1", {}},
        {"1e1", {}},    {"2s", {}},         {"", {}},
        {".", {}},      {std::nullopt, {}}, {"Wed, 21 Oct 2015 07:28:00 GMT", {}},
    };
    for (const auto& row : rows) {
        const auto seconds = parseRetryAfterSeconds(row.text);
        const auto milliseconds = seconds ? boundedRetryDelayMilliseconds(*seconds) : std::nullopt;
        EXPECT_EQ(milliseconds, row.milliseconds) << row.text.value_or("(none)");
    }
    EXPECT_EQ(boundedRetryDelayMilliseconds(-0.0), 0);
    EXPECT_EQ(boundedRetryDelayMilliseconds(std::numeric_limits<double>::infinity()), std::nullopt);
    EXPECT_EQ(boundedRetryDelayMilliseconds(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
}

}  // namespace
}  // namespace velmora::platform::net
