#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace velmora::json {
namespace {

enum class Mode { bilingual, translationOnly };

}  // namespace

template <>
struct EnumStrings<Mode> {
    static constexpr std::array values{std::pair{Mode::bilingual, std::string_view{"bilingual"}},
                                       std::pair{Mode::translationOnly, std::string_view{"translationOnly"}}};
};

namespace {

TEST(Date, ReferenceSecondsRoundTripExactly)
{
    Date date{123456789.123456789};
    auto text = boost::json::serialize(boost::json::value_from(date));
    EXPECT_EQ(decode<Date>(parse(text)), date);
    EXPECT_EQ(Date::fromUnixSeconds(978307200.0).secondsSinceReference, 0.0);
    // Numbers split across the parser's internal buffers still read exactly.
    std::string padded = "[" + std::string(5000, ' ') + text + "]";
    EXPECT_EQ(decode<Date>(parse(padded).as_array().at(0)), date);
}

TEST(Date, ISO8601)
{
    struct Case {
        const char* text;
        std::optional<double> unix;
    };
    const Case cases[] = {
        {"2001-01-01T00:00:00Z", 978307200.0},
        {"2026-12-13T07:28:04.250Z", 1797146884.25},
        {"2026-12-13T09:28:04+02:00", 1797146884.0},
        {"2026-02-31T00:00:00Z", std::nullopt},
        {"2026-12-13 07:28:04Z", std::nullopt},
        {"2026-12-13T07:28:04", std::nullopt},
        {"2026-12-13T07:28:04Zjunk", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parseISO8601(c.text);
        ASSERT_EQ(parsed.has_value(), c.unix.has_value()) << c.text;
        if (parsed) {
            EXPECT_DOUBLE_EQ(parsed->unixSeconds(), *c.unix) << c.text;
        }
    }
    EXPECT_EQ(formatISO8601(Date::fromUnixSeconds(1797146884.25)), "2026-12-13T07:28:04.250Z");
    EXPECT_EQ(formatISO8601(Date{0}), "2001-01-01T00:00:00Z");
    EXPECT_EQ(formatISO8601(Date::fromUnixSeconds(1797146884.9996)), "2026-12-13T07:28:05Z");
}

TEST(Integers, ExactConversionNeverOverflows)
{
    struct Case {
        double value;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {1.0, 1},
        {-3.0, -3},
        {1.5, std::nullopt},
        {1e300, std::nullopt},
        {-1e300, std::nullopt},
        {9223372036854775808.0, std::nullopt},
        {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
        {std::nan(""), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exactInteger(c.value), c.expected) << c.value;
    }
    EXPECT_EQ(integerValue(parse("18446744073709551615")), std::nullopt);
    EXPECT_EQ(integerValue(parse("2.0")), 2);
    EXPECT_EQ(integerValue(parse("\"2\"")), std::nullopt);
}

TEST(StrictReading, ErrorsNameTheMember)
{
    auto document = parse(R"({"name":"a","count":1.5,"mode":"loud","nested":{"flag":1},"nothing":null})");
    const auto& object = asObject(document);

    EXPECT_EQ(required<std::string>(object, "name"), "a");
    EXPECT_EQ(optional<std::string>(object, "missing"), std::nullopt);
    EXPECT_EQ(optional<std::string>(object, "nothing"), std::nullopt);

    auto expectError = [&](auto read, DecodeErrorKind kind, std::string member) {
        try {
            read();
            ADD_FAILURE() << "no error for " << member;
        } catch (const DecodeError& error) {
            EXPECT_EQ(error.kind(), kind) << member;
            EXPECT_EQ(error.member(), member);
        }
    };
    expectError([&] { required<std::string>(object, "missing"); }, DecodeErrorKind::missingMember, "missing");
    expectError([&] { required<std::string>(object, "nothing"); }, DecodeErrorKind::missingMember, "nothing");
    expectError([&] { required<std::int64_t>(object, "count"); }, DecodeErrorKind::outOfRange, "count");
    expectError([&] { required<std::int64_t>(object, "name"); }, DecodeErrorKind::wrongType, "name");
    expectError([&] { required<Mode>(object, "mode"); }, DecodeErrorKind::unknownValue, "mode");
    expectError(
        [&] {
            const auto& nested = asObject(object.at("nested"));
            try {
                required<bool>(nested, "flag");
            } catch (const DecodeError& error) {
                throw error.within("nested");
            }
        },
        DecodeErrorKind::wrongType, "nested.flag");
    for (const char* bad : {"{not json", "{} extra", "", "[1,]"}) {
        expectError([&] { parse(bad); }, DecodeErrorKind::invalidJson, "");
    }
}

TEST(StrictReading, EnumerationsUseRawStrings)
{
    EXPECT_EQ(decode<Mode>(parse("\"translationOnly\"")), Mode::translationOnly);
    EXPECT_EQ(boost::json::serialize(enumValue(Mode::bilingual)), "\"bilingual\"");
    EXPECT_THROW(decode<Mode>(parse("\"Bilingual\"")), DecodeError);
    EXPECT_THROW(decode<Mode>(parse("0")), DecodeError);
}

TEST(Serialization, SortsKeysAtEveryDepth)
{
    auto value = parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"c":"é\n"}})");
    EXPECT_EQ(serializeSorted(value), R"({"a":{"c":"é\n","z":[{"x":2,"y":1}]},"b":1})");
}

TEST(Serialization, OptionalMembersAreOmittedWhenEmpty)
{
    boost::json::object object;
    putOptional(object, "absent", std::optional<int>{});
    putOptional(object, "present", std::optional<int>{3});
    EXPECT_EQ(serializeSorted(object), R"({"present":3})");
}

}  // namespace
}  // namespace velmora::json
