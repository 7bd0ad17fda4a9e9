#include <clocale>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "test_support/service.hpp"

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
        {"2001-01-01T00:00:00Z", 978307200.0},       {"2026-12-13T07:28:04.250Z", 1797146884.25},
        {"2026-12-13T09:28:04+02:00", 1797146884.0}, {"2026-02-31T00:00:00Z", std::nullopt},
        {"2026-12-13 07:28:04Z", std::nullopt},      {"2026-12-13T07:28:04", std::nullopt},
        {"2026-12-13T07:28:04Zjunk", std::nullopt},  {"", std::nullopt},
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

// Every date written reads back; one beyond four-digit years (a stored time of 1e300, a NaN) is
// written as a marker that no reader takes for a date.
TEST(Date, ISO8601WritesOnlyDatesItCanReadBack)
{
    const double infinity = std::numeric_limits<double>::infinity();
    const std::pair<double, std::string_view> cases[] = {
        {-62167219200.0, "0000-01-01T00:00:00Z"},
        {-62167219200.0004, "0000-01-01T00:00:00Z"},  // rounds up into year 0
        {-62167219200.001, "out-of-range"},
        {253402300799.0, "9999-12-31T23:59:59Z"},
        {253402300799.5, "9999-12-31T23:59:59.500Z"},
        {253402300799.9996, "out-of-range"},  // rounds up into year 10000
        {253402300800.0, "out-of-range"},
        {1e300, "out-of-range"},
        {-1e300, "out-of-range"},
        {9.3e18, "out-of-range"},  // just beyond 64-bit seconds
        {infinity, "out-of-range"},
        {-infinity, "out-of-range"},
        {std::numeric_limits<double>::quiet_NaN(), "out-of-range"},
    };
    for (const auto& [unix, text] : cases) {
        SCOPED_TRACE(unix);
        const auto written = formatISO8601(Date::fromUnixSeconds(unix));
        EXPECT_EQ(written, text);
        EXPECT_EQ(parseISO8601(written).has_value(), text != "out-of-range");
    }
    EXPECT_EQ(formatISO8601(Date{1e300}), "out-of-range");
}

// The application runs under the user's locale (Qt sets it from the environment); a comma-decimal
// one must not change how a time's fraction of a second reads.
TEST(Date, ISO8601FractionsIgnoreTheLocale)
{
    const std::string before = std::setlocale(LC_ALL, nullptr);
    const char* comma = nullptr;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8"}) {
        if (std::setlocale(LC_ALL, name) && std::string(std::localeconv()->decimal_point) == ",") {
            comma = name;
            break;
        }
    }
    if (!comma)
        std::setlocale(LC_ALL, before.c_str());
    VELMORA_REQUIRE_SERVICE(comma ? "" : "no comma-decimal locale (localedef -i de_DE -f UTF-8 de_DE.UTF-8)");
    const auto early = parseISO8601("2026-12-13T07:28:04.250Z");
    const auto late = parseISO8601("2026-12-13T07:28:04.750+00:00");
    std::setlocale(LC_ALL, before.c_str());
    ASSERT_TRUE(early && late) << comma;
    EXPECT_DOUBLE_EQ(early->unixSeconds(), 1797146884.25) << comma;
    EXPECT_DOUBLE_EQ(late->unixSeconds(), 1797146884.75) << comma;
    EXPECT_LT(*early, *late) << comma;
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

TEST(NumberText, KeepsEveryNumbersCharactersInPlace)
{
    NumberTextDocument document(R"({"a":[2.5e-06,{"b":1,"c":-0.10}],"d":123456789012345678901234567890,"e":"7"})");
    const auto& root = document.root().get_object();
    const auto& list = root.at("a").get_array();
    EXPECT_EQ(document.numberText(list.at(0)), "2.5e-06");
    EXPECT_EQ(document.numberText(list.at(1).get_object().at("b")), "1");
    EXPECT_EQ(document.numberText(list.at(1).get_object().at("c")), "-0.10");
    EXPECT_EQ(document.numberText(root.at("d")), "123456789012345678901234567890");
    EXPECT_EQ(document.numberText(root.at("e")), std::nullopt);  // a string, not a number
    EXPECT_EQ(root.at("a").get_array().at(0).get_double(), 2.5e-06);

    NumberTextDocument bare("1e400");
    EXPECT_EQ(bare.numberText(bare.root()), "1e400");
}

TEST(NumberText, RefusesAMemberNamedTwiceAtAnyDepth)
{
    EXPECT_THROW(NumberTextDocument(R"({"a":1,"a":2})"), DecodeError);
    EXPECT_THROW(NumberTextDocument(R"({"x":[{"a":1,"b":{},"a":2}]})"), DecodeError);
    EXPECT_NO_THROW(NumberTextDocument(R"({"a":{"a":1},"b":{"a":2}})"));
    EXPECT_THROW(NumberTextDocument("{"), DecodeError);
}

TEST(Serialization, WritesNumberTextsEscapedSolidiAndShortestDoubles)
{
    boost::json::object object;
    object["url"] = "https://a/b";
    object["amountUSD"] = "2.50";
    object["date"] = 0.1;
    object["whole"] = 7e8;
    object["list"] = boost::json::array{boost::json::object{{"amountUSD", "1e-7"}, {"path", "\\/"}}};
    SerializationForm form{.escapeSolidus = true, .shortestDoubles = true, .numberTextMembers = {"amountUSD"}};
    const std::string text = serialize(object, form);
    EXPECT_EQ(
        text,
        R"({"amountUSD":2.50,"date":0.1,"list":[{"amountUSD":1e-7,"path":"\\\/"}],"url":"https:\/\/a\/b","whole":7e+08})");
    // Both forms of "/" read back as the same text.
    NumberTextDocument back(text);
    EXPECT_EQ(back.root().at("url").get_string(), "https://a/b");
    EXPECT_EQ(back.root().at("list").get_array().at(0).at("path").get_string(), "\\/");
    EXPECT_EQ(back.root().at("whole").to_number<double>(), 7e8);

    form.sortKeys = false;
    EXPECT_TRUE(serialize(object, form).starts_with(R"({"url":"https:\/\/a\/b","amountUSD":2.50,)"));

    object["amountUSD"] = "2.5.0";
    EXPECT_THROW(serialize(object, form), std::invalid_argument);
}

TEST(Serialization, NumberGrammar)
{
    for (const char* text : {"0", "-0", "2.5", "-1e+30", "1E-7", "10"})
        EXPECT_TRUE(isJSONNumberText(text)) << text;
    for (const char* text : {"", "-", "+1", ".5", "1.", "01", "1e", "NaN", "1 ", "0x10"})
        EXPECT_FALSE(isJSONNumberText(text)) << text;
}

}  // namespace
}  // namespace velmora::json
