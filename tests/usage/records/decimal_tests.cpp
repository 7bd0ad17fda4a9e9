#include "usage/records/canonical_json.hpp"
#include "usage/records/decimal.hpp"

#include <gtest/gtest.h>

namespace velmora::usage {
namespace {

TEST(Decimal, ReadsTheDigitsOfANumberExactly)
{
    const std::pair<const char*, const char*> cases[] = {
        {"2.5e-06", "2.5e-06"},
        {"0.1", "0.1"},
        {"2.50", "2.5"},
        {"-0", "0"},
        {"1000000", "1000000"},
        {"1E+30", "1000000000000000000000000000000"},
        {"123456789012345678901234567890123456789012345678.9", "123456789012345678901234567890123456789012345678.9"},
        // Fifty significant digits behind many zeros still fit.
        {"0.00000000000000000000123456789012345678901234567890123456789012345678910",
         "1.2345678901234567890123456789012345678901234567891e-21"},
    };
    for (const auto& [text, written] : cases) {
        const auto value = decimalFromText(text);
        ASSERT_TRUE(value) << text;
        EXPECT_EQ(decimalText(*value), written) << text;
        EXPECT_EQ(decimalFromText(decimalText(*value)), value) << text;
    }
    // No binary floating point on the way: 0.1 + 0.2 is exactly 0.3, 2.5e-06 x 10^6 exactly 2.5.
    EXPECT_EQ(*decimalFromText("0.1") + *decimalFromText("0.2"), *decimalFromText("0.3"));
    EXPECT_EQ(Decimal(*decimalFromText("2.5e-06") * 1000000), Decimal(2.5));
}

TEST(Decimal, RefusesWhatTheTypeCannotHoldExactly)
{
    const char* cases[] = {
        "1.23456789012345678901234567890123456789012345678901",  // 51 significant digits
        "1e67108865",
        "1e-67108900",
        "1e99999999999999999999",
        "NaN",
        "+1",
        "",
    };
    for (const char* text : cases)
        EXPECT_EQ(decimalFromText(text), std::nullopt) << text;
    // Trailing zeros are no significant digits.
    EXPECT_TRUE(decimalFromText("1.000000000000000000000000000000000000000000000000000000000000"));
}

TEST(Decimal, EqualValuesHashAlike)
{
    EXPECT_EQ(hashDecimal(*decimalFromText("2.5")), hashDecimal(*decimalFromText("2.500")));
    EXPECT_EQ(hashDecimal(*decimalFromText("0")), hashDecimal(*decimalFromText("-0.0")));
    EXPECT_TRUE(isNaN(std::numeric_limits<Decimal>::quiet_NaN()));
    EXPECT_FALSE(isFinite(std::numeric_limits<Decimal>::infinity()));
}

TEST(Decimal, JSONMembersAreReadFromTheirText)
{
    json::NumberTextDocument document(R"({"a":2.5e-06,"b":"1","c":1e67108900})");
    const auto& object = document.root().get_object();
    EXPECT_EQ(decodeDecimal(document, object.at("a")), *decimalFromText("0.0000025"));
    try {
        decodeDecimal(document, object.at("b"));
        ADD_FAILURE();
    } catch (const json::DecodeError& error) {
        EXPECT_EQ(error.kind(), json::DecodeErrorKind::wrongType);
    }
    try {
        decodeDecimal(document, object.at("c"));
        ADD_FAILURE();
    } catch (const json::DecodeError& error) {
        EXPECT_EQ(error.kind(), json::DecodeErrorKind::outOfRange);
    }
}

TEST(CanonicalMembers, NamesAreFoundAndRepeatedUnderCanonicalEquivalence)
{
    // "sourceModel\u212Aey" is "sourceModelKey" written with a Kelvin sign.
    const auto kelvin = json::parse("{\"sourceModel\\u212Aey\":1}");
    EXPECT_NE(findMember(kelvin.get_object(), "sourceModelKey"), nullptr);
    EXPECT_EQ(findMember(kelvin.get_object(), "sourceModelkey"), nullptr);

    EXPECT_FALSE(hasRepeatedMemberNames(json::parse(R"({"a":{"b":1},"c":[{"b":2}]})")));
    EXPECT_TRUE(hasRepeatedMemberNames(json::parse("{\"x\":[{\"caf\\u00e9\":1,\"cafe\\u0301\":2}]}")));
}

}  // namespace
}  // namespace velmora::usage
