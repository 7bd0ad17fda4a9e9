// Turns LiteLLM's price table (one JSON object from model key to cost fields) into the price
// records of a snapshot, within fixed limits: every record or one error, never a partial list.
// Only the 24 cost fields are read; amounts go from the digits of the JSON number straight into
// decimals and are scaled to the application's units in decimal arithmetic.
#pragma once

#include "usage/pricing/pricing_snapshot.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::usage {

struct PricingDecodeLimits {
    std::int64_t maxPayloadBytes = 8388608;
    std::int64_t maxEntries = 10000;
    std::int64_t maxModelKeyUTF8Bytes = 512;

    friend bool operator==(const PricingDecodeLimits&, const PricingDecodeLimits&) = default;
};

class PricingDecodeError : public std::exception {
public:
    enum class Case { payloadTooLarge, tooManyEntries, modelKeyTooLong, entryNotObject, invalidPrice, invalidTopLevel };

    static PricingDecodeError payloadTooLarge(std::int64_t actual, std::int64_t maximum)
    {
        return {Case::payloadTooLarge, actual, maximum};
    }
    static PricingDecodeError tooManyEntries(std::int64_t actual, std::int64_t maximum)
    {
        return {Case::tooManyEntries, actual, maximum};
    }
    static PricingDecodeError modelKeyTooLong(std::int64_t actual, std::int64_t maximum)
    {
        return {Case::modelKeyTooLong, actual, maximum};
    }
    static PricingDecodeError entryNotObject(std::string modelKey)
    {
        return {Case::entryNotObject, 0, 0, std::move(modelKey)};
    }
    static PricingDecodeError invalidPrice(std::string modelKey, std::string field)
    {
        return {Case::invalidPrice, 0, 0, std::move(modelKey), std::move(field)};
    }
    static PricingDecodeError invalidTopLevel() { return {Case::invalidTopLevel}; }

    Case kind() const { return kind_; }
    std::int64_t actual() const { return actual_; }
    std::int64_t maximum() const { return maximum_; }
    const std::string& modelKey() const { return modelKey_; }
    const std::string& field() const { return field_; }
    const char* what() const noexcept override;

    friend bool operator==(const PricingDecodeError& a, const PricingDecodeError& b)
    {
        return a.kind_ == b.kind_ && a.actual_ == b.actual_ && a.maximum_ == b.maximum_ && a.modelKey_ == b.modelKey_ &&
            a.field_ == b.field_;
    }

private:
    PricingDecodeError(Case kind, std::int64_t actual = 0, std::int64_t maximum = 0, std::string modelKey = {},
                       std::string field = {})
        : kind_(kind), actual_(actual), maximum_(maximum), modelKey_(std::move(modelKey)), field_(std::move(field))
    {
    }

    Case kind_;
    std::int64_t actual_;
    std::int64_t maximum_;
    std::string modelKey_;
    std::string field_;
};

class LiteLLMPricingDecoder {
public:
    explicit LiteLLMPricingDecoder(PricingDecodeLimits limits = {}) : limits_(limits) { }

    // The records in ascending key order (normalised text), one per member carrying a price.
    // Throws PricingDecodeError; an object that names a member twice is invalidTopLevel, and a
    // number the decimal type cannot hold exactly is an invalid price of its field.
    std::vector<PricingModelPrice> decode(std::string_view document) const;

    const PricingDecodeLimits& limits() const { return limits_; }

private:
    PricingDecodeLimits limits_;
};

}  // namespace velmora::usage
