#include "usage/pricing/pricing_decoder.hpp"

#include "platform/text/collation.hpp"
#include "usage/records/canonical_json.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

namespace velmora::usage {

namespace {

struct KeyRow {
    std::string_view key;
    PricingMetric metric;
    PricingUnit unit;
    PricingCondition condition;
    bool perMillion;  // dollars per token read, dollars per million tokens kept
};

using M = PricingMetric;
using U = PricingUnit;
using C = PricingCondition;

// In processing order, which also decides which field is named when two claim one slot.
constexpr KeyRow keyRows[] = {
    {"input_cost_per_token", M::inputTokens, U::usdPerMillionTokens, C::standard, true},
    {"output_cost_per_token", M::outputTokens, U::usdPerMillionTokens, C::standard, true},
    {"cache_read_input_token_cost", M::cacheReadInputTokens, U::usdPerMillionTokens, C::cacheRead, true},
    {"cache_creation_input_token_cost", M::cacheCreationInputTokens, U::usdPerMillionTokens, C::cacheWrite, true},
    {"input_cost_per_audio_token", M::inputAudioTokens, U::usdPerMillionAudioTokens, C::standard, true},
    {"output_cost_per_audio_token", M::outputAudioTokens, U::usdPerMillionAudioTokens, C::standard, true},
    {"input_cost_per_second", M::inputSeconds, U::usdPerSecond, C::standard, false},
    {"output_cost_per_second", M::outputSeconds, U::usdPerSecond, C::standard, false},
    {"input_cost_per_image", M::inputImage, U::usdPerImage, C::standard, false},
    {"output_cost_per_image", M::outputImage, U::usdPerImage, C::standard, false},
    {"cost_per_image", M::image, U::usdPerImage, C::standard, false},
    {"input_cost_per_request", M::request, U::usdPerRequest, C::standard, false},
    {"cost_per_request", M::request, U::usdPerRequest, C::standard, false},
    {"input_cost_per_query", M::query, U::usdPerQuery, C::standard, false},
    {"cost_per_query", M::query, U::usdPerQuery, C::standard, false},
    {"input_cost_per_character", M::character, U::usdPerCharacter, C::standard, false},
    {"input_cost_per_page", M::page, U::usdPerPage, C::standard, false},
    {"batch_input_cost_per_token", M::inputTokens, U::usdPerMillionTokens, C::batch, true},
    {"batch_output_cost_per_token", M::outputTokens, U::usdPerMillionTokens, C::batch, true},
    {"priority_input_cost_per_token", M::inputTokens, U::usdPerMillionTokens, C::priority, true},
    {"priority_output_cost_per_token", M::outputTokens, U::usdPerMillionTokens, C::priority, true},
    {"input_cost_per_token_above_128k_tokens", M::inputTokens, U::usdPerMillionTokens, C::longContext, true},
    {"output_cost_per_token_above_128k_tokens", M::outputTokens, U::usdPerMillionTokens, C::longContext, true},
};

// A field of one entry that cannot be accepted; the caller names the entry.
struct EntryFieldError {
    std::string_view field;
};

std::vector<PricingPrice> decodeEntry(const json::NumberTextDocument& document, const boost::json::object& entry)
{
    if (const auto* currency = findMember(entry, "currency"); currency != nullptr && !currency->is_null()) {
        if (!currency->is_string() || currency->get_string() != "USD")
            throw EntryFieldError{"currency"};
    }
    const Decimal million(1000000);
    std::map<PricingPriceSlotIdentity, PricingPrice> slots;
    for (const auto& row : keyRows) {
        const auto* member = findMember(entry, row.key);
        if (member == nullptr || member->is_null())
            continue;
        if (!member->is_number())
            throw EntryFieldError{row.key};
        const auto text = document.numberText(*member);
        const auto value = text ? decimalFromText(*text) : std::nullopt;
        if (!value || isNaN(*value) || *value < 0)
            throw EntryFieldError{row.key};
        const Decimal amount = row.perMillion ? Decimal(*value * million) : *value;
        if (!isFinite(amount) || amount < 0)
            throw EntryFieldError{row.key};
        const PricingPriceSlotIdentity slot{row.metric, row.condition};
        if (slots.contains(slot))
            throw EntryFieldError{row.key};
        slots.emplace(slot, PricingPrice{row.metric, row.unit, row.condition, amount});
    }
    std::vector<PricingPrice> prices;
    prices.reserve(slots.size());
    for (auto& [slot, price] : slots)
        prices.push_back(std::move(price));
    std::sort(prices.begin(), prices.end(), [](const PricingPrice& a, const PricingPrice& b) {
        const auto metricA = json::enumToString(a.metric);
        const auto metricB = json::enumToString(b.metric);
        if (metricA != metricB)
            return metricA < metricB;
        return json::enumToString(a.condition) < json::enumToString(b.condition);
    });
    return prices;
}

}  // namespace

const char* PricingDecodeError::what() const noexcept
{
    switch (kind_) {
    case Case::payloadTooLarge: return "payloadTooLarge";
    case Case::tooManyEntries: return "tooManyEntries";
    case Case::modelKeyTooLong: return "modelKeyTooLong";
    case Case::entryNotObject: return "entryNotObject";
    case Case::invalidPrice: return "invalidPrice";
    case Case::invalidTopLevel: return "invalidTopLevel";
    }
    return "pricingDecodeError";
}

std::vector<PricingModelPrice> LiteLLMPricingDecoder::decode(std::string_view bytes) const
{
    const auto size = static_cast<std::int64_t>(bytes.size());
    if (size > limits_.maxPayloadBytes)
        throw PricingDecodeError::payloadTooLarge(size, limits_.maxPayloadBytes);

    std::optional<json::NumberTextDocument> document;
    try {
        document.emplace(bytes);
    } catch (...) {
        throw PricingDecodeError::invalidTopLevel();
    }
    if (!document->root().is_object() || hasRepeatedMemberNames(document->root()))
        throw PricingDecodeError::invalidTopLevel();
    const auto& top = document->root().get_object();

    const auto members = static_cast<std::int64_t>(top.size());
    if (members > limits_.maxEntries)
        throw PricingDecodeError::tooManyEntries(members, limits_.maxEntries);

    // Ascending by the normalised name; names are distinct under normalisation.
    struct Member {
        std::string order;
        const boost::json::key_value_pair* pair;
    };
    std::vector<Member> ordered;
    ordered.reserve(top.size());
    for (const auto& member : top)
        ordered.push_back({platform::text::nfcNormalized(member.key()), &member});
    std::sort(ordered.begin(), ordered.end(), [](const Member& a, const Member& b) { return a.order < b.order; });

    std::vector<PricingModelPrice> records;
    records.reserve(top.size());
    for (const auto& [order, member] : ordered) {
        const std::string key(member->key());
        const auto keyBytes = static_cast<std::int64_t>(key.size());
        if (keyBytes > limits_.maxModelKeyUTF8Bytes)
            throw PricingDecodeError::modelKeyTooLong(keyBytes, limits_.maxModelKeyUTF8Bytes);
        if (!member->value().is_object())
            throw PricingDecodeError::entryNotObject(key);
        std::vector<PricingPrice> prices;
        try {
            prices = decodeEntry(*document, member->value().get_object());
        } catch (const EntryFieldError& error) {
            throw PricingDecodeError::invalidPrice(key, std::string(error.field));
        }
        if (!prices.empty())
            records.push_back({key, std::move(prices)});
    }
    return records;
}

}  // namespace velmora::usage
