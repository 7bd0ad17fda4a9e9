// The price table decoder: limits at their boundaries, exact scaling, and which error names what.

#include "pricing_fixtures.hpp"
#include "usage/pricing/pricing_decoder.hpp"

#include <gtest/gtest.h>

namespace velmora::usage {
namespace {

using namespace testing;
using E = PricingDecodeError;

const LiteLLMPricingDecoder decoder;

PricingDecodeError failureOf(std::string_view document, const LiteLLMPricingDecoder& with = decoder)
{
    try {
        with.decode(document);
    } catch (const PricingDecodeError& error) {
        return error;
    }
    ADD_FAILURE() << "decoded: " << document.substr(0, 80);
    return E::invalidTopLevel();
}

// {"m0":{},"m1":{},...} padded with spaces to exactly `size` bytes.
std::string documentOf(std::size_t members, std::size_t size = 0)
{
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i)
        text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":{}";
    text += "}";
    if (size > text.size())
        text.insert(1, size - text.size(), ' ');
    return text;
}

TEST(PricingDecoder, ByteMemberAndKeyLimitsAtTheBoundary)
{
    EXPECT_NO_THROW(decoder.decode(documentOf(1, 8388608)));
    EXPECT_EQ(failureOf(documentOf(1, 8388609)), E::payloadTooLarge(8388609, 8388608));
    EXPECT_TRUE(decoder.decode(documentOf(10000)).empty());  // members without prices make no records
    EXPECT_EQ(failureOf(documentOf(10001)), E::tooManyEntries(10001, 10000));

    const auto keyed = [](const std::string& key) { return "{\"" + key + R"(":{"input_cost_per_token":1e-6}})"; };
    EXPECT_EQ(decoder.decode(keyed(std::string(512, 'k'))).size(), 1u);
    EXPECT_EQ(failureOf(keyed(std::string(513, 'k'))), E::modelKeyTooLong(513, 512));
    std::string wide;
    for (int i = 0; i < 200; ++i)
        wide += "\xE5\xAD\x97";  // 600 bytes in 200 characters
    EXPECT_EQ(failureOf(keyed(wide)), E::modelKeyTooLong(600, 512));

    // The limits come from the decoder.
    const LiteLLMPricingDecoder small(PricingDecodeLimits{100, 2, 4});
    EXPECT_EQ(failureOf(documentOf(3), small), E::tooManyEntries(3, 2));
}

TEST(PricingDecoder, TopLevelMustBeOneObjectWithDistinctNames)
{
    for (const char* text : {"", "[]", "null", "{", "{\"a\":{}} x"})
        EXPECT_EQ(failureOf(text), E::invalidTopLevel()) << text;
    EXPECT_TRUE(decoder.decode("{}").empty());
    EXPECT_EQ(failureOf(R"({"a":{"input_cost_per_token":1},"a":{}})"), E::invalidTopLevel());
    EXPECT_EQ(failureOf("{\"caf\\u00e9\":{},\"cafe\\u0301\":{}}"), E::invalidTopLevel());
    EXPECT_EQ(failureOf(R"({"a":{"input_cost_per_token":1,"input_cost_per_token":2}})"), E::invalidTopLevel());
}

TEST(PricingDecoder, AmountsAreScaledExactlyFromTheirDigits)
{
    const auto records = decoder.decode(samplePriceTable);
    ASSERT_EQ(records.size(), 4u);  // sample_spec carries a zero price; text-embedding none
    EXPECT_EQ(records[0].sourceModelKey, "gemini/gemini-2.5-flash");
    EXPECT_EQ(records[1].sourceModelKey, "gpt-4o-mini");
    EXPECT_EQ(records[2].sourceModelKey, "sample_spec");
    EXPECT_EQ(records[3].sourceModelKey, "whisper-1");
    EXPECT_EQ(records[0].prices,
              (std::vector<PricingPrice>{{PricingMetric::inputTokens, PricingUnit::usdPerMillionTokens,
                                          PricingCondition::standard, amount("0.3")},
                                         {PricingMetric::outputTokens, PricingUnit::usdPerMillionTokens,
                                          PricingCondition::standard, amount("2.5")}}));
    EXPECT_EQ(records[2].prices[0].amountUSD, 0);
    EXPECT_EQ(records[3].prices[0],
              (PricingPrice{PricingMetric::inputSeconds, PricingUnit::usdPerSecond, PricingCondition::standard,
                            amount("0.0001")}));

    // 2.5e-06 per token is exactly 2.5 per million: no binary rounding on the way.
    const auto exact = decoder.decode(R"({"m":{"input_cost_per_token":2.5e-06}})");
    EXPECT_EQ(decimalText(exact[0].prices[0].amountUSD), "2.5");
}

TEST(PricingDecoder, PricesSortByMetricThenCondition)
{
    const auto records = decoder.decode(R"({"m":{"output_cost_per_token":1,"input_cost_per_token":1,
        "batch_input_cost_per_token":1,"cache_read_input_token_cost":1}})");
    std::vector<std::pair<PricingMetric, PricingCondition>> order;
    for (const auto& price : records.at(0).prices)
        order.emplace_back(price.metric, price.condition);
    const std::vector<std::pair<PricingMetric, PricingCondition>> expected{
        {PricingMetric::cacheReadInputTokens, PricingCondition::cacheRead},
        {PricingMetric::inputTokens, PricingCondition::batch},
        {PricingMetric::inputTokens, PricingCondition::standard},
        {PricingMetric::outputTokens, PricingCondition::standard},
    };
    EXPECT_EQ(order, expected);
}

TEST(PricingDecoder, EntryErrorsNameTheEntryAndTheField)
{
    struct Case {
        const char* document;
        PricingDecodeError expected;
    };
    const Case cases[] = {
        {R"({"m":"text"})", E::entryNotObject("m")},
        {R"({"m":[1]})", E::entryNotObject("m")},
        {R"({"m":{"input_cost_per_token":-1}})", E::invalidPrice("m", "input_cost_per_token")},
        {R"({"m":{"input_cost_per_token":"1e-6"}})", E::invalidPrice("m", "input_cost_per_token")},
        {R"({"m":{"input_cost_per_token":true}})", E::invalidPrice("m", "input_cost_per_token")},
        // Shared slots name the later field, even when the amounts agree.
        {R"({"m":{"input_cost_per_request":0.01,"cost_per_request":0.01}})", E::invalidPrice("m", "cost_per_request")},
        {R"({"m":{"cost_per_query":0.01,"input_cost_per_query":0.02}})", E::invalidPrice("m", "cost_per_query")},
        // The currency comes first, also in an entry without prices.
        {R"({"m":{"currency":"usd"}})", E::invalidPrice("m", "currency")},
        {R"({"m":{"currency":"EUR","input_cost_per_token":-1}})", E::invalidPrice("m", "currency")},
        {R"({"m":{"currency":1}})", E::invalidPrice("m", "currency")},
        // Numbers the decimal type cannot hold exactly are unreadable, not rounded.
        {R"({"m":{"input_cost_per_token":1.000000000000000000000000000000000000000000000000001}})",
         E::invalidPrice("m", "input_cost_per_token")},
        {R"({"m":{"input_cost_per_second":1e67108865}})", E::invalidPrice("m", "input_cost_per_second")},
        // Scaling past the type's range.
        {R"({"m":{"input_cost_per_token":9e67108864}})", E::invalidPrice("m", "input_cost_per_token")},
        // The smallest faulty name is reported, whatever the document order.
        {R"({"b-model":{"input_cost_per_token":-1},"a-model":"x"})", E::entryNotObject("a-model")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureOf(c.document), c.expected) << c.document;

    for (const char* fine : {R"({"m":{"currency":"USD","input_cost_per_token":0}})", R"({"m":{"currency":null}})",
                             R"({"m":{"input_cost_per_token":null,"output_cost_per_token":-0}})"})
        EXPECT_NO_THROW(decoder.decode(fine)) << fine;
}

TEST(PricingDecoder, AnEmptyNamePassesTheDecoder)
{
    const auto records = decoder.decode(
        R"({"":{"input_cost_per_token":1e-6},"z":{"input_cost_per_token":1e-6},"a":{"input_cost_per_token":1e-6}})");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].sourceModelKey, "");
    EXPECT_EQ(records[1].sourceModelKey, "a");
    EXPECT_EQ(records[2].sourceModelKey, "z");
}

}  // namespace
}  // namespace velmora::usage
