#include "providers/external/protocol/translation_messages.hpp"

#include "platform/text/unicode_text.hpp"
#include "providers/failure/transport_failure.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::providers::external {
namespace {

using platform::parseUuid;
using Violation = ExternalProviderProtocolViolation;

const platform::Uuid requestID = *parseUuid("6F9619FF-8B86-D011-B42D-00C04FC964FF");
const platform::Uuid first = *parseUuid("00000000-0000-4000-8000-00000000000A");
const platform::Uuid second = *parseUuid("00000000-0000-4000-8000-00000000000B");
const platform::Uuid other = *parseUuid("00000000-0000-4000-8000-00000000000C");

TranslationProviderRequest twoSegments()
{
    return {"1.0", requestID, "m1", {"en"}, {"zh-Hant"}, {{first, "Hello"}, {second, "World"}}};
}

TranslationProviderResponse answer() { return {"1.0", requestID, "m1", {{second, "世界"}, {first, " 你好 "}}}; }

TEST(TranslationResponse, PairsTextsWithSegmentsInRequestOrderAsReceived)
{
    EXPECT_EQ(answer().validatedTranslations(twoSegments()), (std::vector<std::string>{" 你好 ", "世界"}));
    EXPECT_TRUE((TranslationProviderResponse{"1.0", requestID, "m1", {}})
                    .validatedTranslations({"1.0", requestID, "m1", {"en"}, {"ja"}, {}})
                    .empty());
}

// The texts become caption lines: a carriage return becomes a line feed, other controls are dropped.
TEST(TranslationResponse, TextsBreakLinesWithLineFeedsAndLoseOtherControlCharacters)
{
    const TranslationProviderResponse response{
        "1.0", requestID, "m1", {{first, "第一行\r\n第二行\r第三行"}, {second, "\x1b[31m世界\x07\xc2\x9b"}}};
    EXPECT_EQ(response.validatedTranslations(twoSegments()),
              (std::vector<std::string>{"第一行\n第二行\n第三行", "[31m世界"}));
}

TEST(TranslationResponse, EveryMismatchIsRefused)
{
    struct Case {
        const char* name;
        std::function<void(TranslationProviderResponse&)> change;
    };
    const Case cases[] = {
        {"version", [](auto& r) { r.protocolVersion = "1.00"; }},
        {"spaced version", [](auto& r) { r.protocolVersion = " 1.0"; }},
        {"request", [](auto& r) { r.requestID = other; }},
        {"model case", [](auto& r) { r.modelID = "M1"; }},
        {"one fewer", [](auto& r) { r.translations.pop_back(); }},
        {"one more",
         [](auto& r) {
             r.translations.push_back({other, "x"});
         }},
        {"empty text", [](auto& r) { r.translations[0].text = ""; }},
        {"blank text", [](auto& r) { r.translations[1].text = " \n "; }},
        {"repeated id", [](auto& r) { r.translations[0].id = first; }},
        {"foreign id", [](auto& r) { r.translations[0].id = other; }},
    };
    for (const auto& entry : cases) {
        auto response = answer();
        entry.change(response);
        try {
            response.validatedTranslations(twoSegments());
            ADD_FAILURE() << entry.name;
        } catch (const Violation& violation) {
            EXPECT_EQ(violation.value(), Violation::Case::translationResponseMismatch) << entry.name;
        }
    }
    // A request that repeats its own identifier can never be answered.
    auto repeated = twoSegments();
    repeated.segments[1].id = first;
    EXPECT_THROW(answer().validatedTranslations(repeated), Violation);
}

TEST(TranslationResponse, ModelIdentifiersCompareUnderCanonicalEquivalence)
{
    auto request = twoSegments();
    request.modelID = "caf\u00e9";
    auto response = answer();
    response.modelID = "cafe\u0301";
    EXPECT_EQ(response.validatedTranslations(request).size(), 2u);
}

TEST(TranslationMessages, RequestIsWrittenUpperCaseAndReadsBack)
{
    auto request = twoSegments();
    request.requestID = *parseUuid("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    const auto text = encodeTranslationRequest(request);
    EXPECT_NE(text.find("\"requestID\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\""), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(decodeTranslationRequest(text), request);
}

TEST(TranslationMessages, ResponseDecodingIsStrict)
{
    constexpr std::string_view valid =
        R"({"protocolVersion":"1.0","requestID":"6f9619ff-8b86-d011-b42d-00c04fc964ff","modelID":"m1",)"
        R"("usage":{"tokens":3},"translations":[{"id":"00000000-0000-4000-8000-00000000000a","text":"x"}]})";
    const auto decoded = decodeTranslationResponse(valid);
    EXPECT_EQ(decoded.requestID, requestID);
    EXPECT_EQ(decoded.translations.at(0).id, first);

    const char* refused[] = {
        R"({"protocolVersion":"1.0","requestID":"6F9619FF-8B86-D011-B42D-00C04FC964FF","modelID":null,"translations":[]})",
        R"({"protocolVersion":"1.0","requestID":"6F9619FF-8B86-D011-B42D-00C04FC964FF","modelID":"m1"})",
        R"({"protocolVersion":"1.0","requestID":"{6F9619FF-8B86-D011-B42D-00C04FC964FF}","modelID":"m1","translations":[]})",
        R"({"protocolVersion":"1.0","requestID":"6F9619FF8B86D011B42D00C04FC964FF","modelID":"m1","translations":[]})",
        R"({"protocolVersion":"1.0","requestID":"6F9619FF-8B86-D011-B42D-00C04FC964FF","modelID":"m1","translations":[{"id":"00000000-0000-4000-8000-00000000000A","text":7}]})",
        R"({"protocolVersion":"1.0","requestID":"6F9619FF-8B86-D011-B42D-00C04FC964FF","modelID":"m1","modelID":"m2","translations":[]})",
        R"([])",
        "",
    };
    for (const char* text : refused)
        EXPECT_THROW(decodeTranslationResponse(text), json::DecodeError) << text;
}

}  // namespace
}  // namespace velmora::providers::external
