// The reference price table as one immutable snapshot: LiteLLM's prices per model key, pinned to
// one commit of its repository, with where they came from, when they were fetched and confirmed,
// and whether the last refresh succeeded; the closed vocabularies of prices; the validity rule a
// snapshot passes before it is published, written or loaded; and its JSON form.
#pragma once

#include "models/identity/model_profile_id.hpp"
#include "platform/json/date.hpp"
#include "platform/json/json.hpp"
#include "providers/endpoint/validated_provider_origin.hpp"
#include "usage/records/decimal.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::usage {

// The code-hosting site's three origins. The application passes the public site; tests pass
// plain-HTTP loopback origins of their own servers. Transport, catalog service and store share one.
struct PricingOrigins {
    providers::ValidatedProviderOrigin web;  // web pages (commit and file pages)
    providers::ValidatedProviderOrigin rest;  // the REST interface (commit metadata)
    providers::ValidatedProviderOrigin raw;  // raw files (the price file at a commit)

    static const PricingOrigins& publicSite();

    friend bool operator==(const PricingOrigins&, const PricingOrigins&) = default;
};

struct PricingSourceIdentity {
    std::string repository;
    std::string branch;
    std::string path;
    std::string browserURL;  // the price file's web page, shown as the source
    std::string commitsAPI;  // the newest commit that touched the file on the branch

    // The only source the system knows: LiteLLM's price table on its staging branch.
    static PricingSourceIdentity liteLLM(const PricingOrigins& origins);

    // The price file pinned to a commit, on the raw-file origin; the commit text is used as given.
    std::string payloadURL(const PricingOrigins& origins, std::string_view commitSHA) const;

    friend bool operator==(const PricingSourceIdentity& a, const PricingSourceIdentity& b);
};

enum class PricingMetric {
    inputTokens,
    outputTokens,
    cacheReadInputTokens,
    cacheCreationInputTokens,
    inputAudioTokens,
    outputAudioTokens,
    inputSeconds,
    outputSeconds,
    inputImage,
    outputImage,
    image,
    request,
    query,
    character,
    page,
};

enum class PricingUnit {
    usdPerMillionTokens,
    usdPerMillionAudioTokens,
    usdPerSecond,
    usdPerImage,
    usdPerRequest,
    usdPerQuery,
    usdPerCharacter,
    usdPerPage,
};

enum class PricingCondition { standard, batch, priority, longContext, cacheRead, cacheWrite };

enum class PricingDateStatus { available, unavailable };

enum class PricingSnapshotFreshness { fresh, stale };

enum class PricingDisplayState { freshValid, staleValid, noMatchingRecord, noValidSnapshot, refreshing };

enum class PricingRefreshFailure {
    metadataUnavailable,
    invalidMetadata,
    payloadUnavailable,
    payloadRejected,
    candidateOlderThanCurrent,
    notModifiedWithoutValidSnapshot,
};

// The label of a metric in price rows ("文字輸入").
std::string_view displayName(PricingMetric metric);

struct PricingSnapshotIdentity {
    PricingSourceIdentity source;
    std::string commitSHA;

    friend bool operator==(const PricingSnapshotIdentity& a, const PricingSnapshotIdentity& b);
};

struct PricingSourceVersion {
    std::string commitSHA;
    std::optional<Date> dataDate;  // the committer date as reported
    PricingDateStatus dateStatus = PricingDateStatus::unavailable;
    std::optional<std::string> commitHTMLURL;

    friend bool operator==(const PricingSourceVersion& a, const PricingSourceVersion& b);
};

struct PricingPrice {
    PricingMetric metric = PricingMetric::inputTokens;
    PricingUnit unit = PricingUnit::usdPerMillionTokens;
    PricingCondition condition = PricingCondition::standard;
    Decimal amountUSD;  // dollars per one unit; compares by value

    friend bool operator==(const PricingPrice&, const PricingPrice&) = default;
};

struct PricingModelPrice {
    std::string sourceModelKey;  // the member name in the price table, as written
    std::vector<PricingPrice> prices;

    friend bool operator==(const PricingModelPrice& a, const PricingModelPrice& b);
};

// The key under which one record holds at most one price.
struct PricingPriceSlotIdentity {
    PricingMetric metric = PricingMetric::inputTokens;
    PricingCondition condition = PricingCondition::standard;

    friend auto operator<=>(const PricingPriceSlotIdentity&, const PricingPriceSlotIdentity&) = default;
};

struct PricingSnapshot {
    PricingSnapshotIdentity identity;
    PricingSourceVersion version;
    std::vector<PricingModelPrice> records;  // ascending by key, each key once
    std::uint64_t generation = 0;
    Date fetchedAt;
    Date lastSuccessfulRefreshAt;
    std::optional<std::string> metadataETag;
    std::optional<std::string> payloadETag;
    PricingSnapshotFreshness freshness = PricingSnapshotFreshness::fresh;

    // Whether the snapshot may be published, written or loaded; never repaired.
    bool isValid(const PricingOrigins& origins) const;

    // The first record whose key is canonically equal to the given one.
    const PricingModelPrice* record(std::string_view sourceModelKey) const;

    // Dates exactly, amounts by value, texts under canonical equivalence.
    friend bool operator==(const PricingSnapshot& a, const PricingSnapshot& b);
};

// The outcome of one refresh.
struct PricingRefreshResult {
    enum class Case { published, notModified, stale, failed };

    Case kind = Case::failed;
    std::optional<PricingSnapshot> snapshotValue;  // the payload, or the retained snapshot of a failure
    PricingRefreshFailure failure = PricingRefreshFailure::metadataUnavailable;  // of `failed` only

    static PricingRefreshResult published(PricingSnapshot snapshot) { return {Case::published, std::move(snapshot)}; }
    static PricingRefreshResult notModified(PricingSnapshot snapshot)
    {
        return {Case::notModified, std::move(snapshot)};
    }
    static PricingRefreshResult stale(PricingSnapshot snapshot) { return {Case::stale, std::move(snapshot)}; }
    static PricingRefreshResult failed(PricingRefreshFailure failure, std::optional<PricingSnapshot> retained)
    {
        return {Case::failed, std::move(retained), failure};
    }

    // The snapshot a consumer shows afterwards (possibly none for a failure).
    const std::optional<PricingSnapshot>& snapshot() const { return snapshotValue; }

    friend bool operator==(const PricingRefreshResult& a, const PricingRefreshResult& b);
};

// Exactly 40 UTF-8 bytes, every one a hexadecimal digit in either case.
bool isValidCommitSHA(std::string_view text);

// The file form: compact, keys sorted at every level, "/" written "\/", amounts with their exact
// digits, dates as the shortest text that reads back to the same seconds. Throws
// std::invalid_argument for a snapshot that has no such form (an amount that is not finite).
std::string encodePricingSnapshot(const PricingSnapshot& snapshot);
// Any key order, unknown keys ignored, "/" read both ways; a member named twice (also in another
// normalisation form), a missing or mistyped member or an unknown raw value fails the whole
// document with json::DecodeError. Validity is not checked here.
PricingSnapshot decodePricingSnapshot(std::string_view bytes);

}  // namespace velmora::usage

#define VELMORA_PRICING_CASE(E, name)                                                                                  \
    std::pair                                                                                                          \
    {                                                                                                                  \
        E::name, std::string_view { #name }                                                                            \
    }

template <>
struct velmora::json::EnumStrings<velmora::usage::PricingMetric> {
    using E = velmora::usage::PricingMetric;
    static constexpr std::array values{
        VELMORA_PRICING_CASE(E, inputTokens),
        VELMORA_PRICING_CASE(E, outputTokens),
        VELMORA_PRICING_CASE(E, cacheReadInputTokens),
        VELMORA_PRICING_CASE(E, cacheCreationInputTokens),
        VELMORA_PRICING_CASE(E, inputAudioTokens),
        VELMORA_PRICING_CASE(E, outputAudioTokens),
        VELMORA_PRICING_CASE(E, inputSeconds),
        VELMORA_PRICING_CASE(E, outputSeconds),
        VELMORA_PRICING_CASE(E, inputImage),
        VELMORA_PRICING_CASE(E, outputImage),
        VELMORA_PRICING_CASE(E, image),
        VELMORA_PRICING_CASE(E, request),
        VELMORA_PRICING_CASE(E, query),
        VELMORA_PRICING_CASE(E, character),
        VELMORA_PRICING_CASE(E, page),
    };
};

template <>
struct velmora::json::EnumStrings<velmora::usage::PricingUnit> {
    using E = velmora::usage::PricingUnit;
    static constexpr std::array values{
        VELMORA_PRICING_CASE(E, usdPerMillionTokens), VELMORA_PRICING_CASE(E, usdPerMillionAudioTokens),
        VELMORA_PRICING_CASE(E, usdPerSecond),        VELMORA_PRICING_CASE(E, usdPerImage),
        VELMORA_PRICING_CASE(E, usdPerRequest),       VELMORA_PRICING_CASE(E, usdPerQuery),
        VELMORA_PRICING_CASE(E, usdPerCharacter),     VELMORA_PRICING_CASE(E, usdPerPage),
    };
};

template <>
struct velmora::json::EnumStrings<velmora::usage::PricingCondition> {
    using E = velmora::usage::PricingCondition;
    static constexpr std::array values{
        VELMORA_PRICING_CASE(E, standard),    VELMORA_PRICING_CASE(E, batch),     VELMORA_PRICING_CASE(E, priority),
        VELMORA_PRICING_CASE(E, longContext), VELMORA_PRICING_CASE(E, cacheRead), VELMORA_PRICING_CASE(E, cacheWrite),
    };
};

template <>
struct velmora::json::EnumStrings<velmora::usage::PricingDateStatus> {
    using E = velmora::usage::PricingDateStatus;
    static constexpr std::array values{VELMORA_PRICING_CASE(E, available), VELMORA_PRICING_CASE(E, unavailable)};
};

template <>
struct velmora::json::EnumStrings<velmora::usage::PricingSnapshotFreshness> {
    using E = velmora::usage::PricingSnapshotFreshness;
    static constexpr std::array values{VELMORA_PRICING_CASE(E, fresh), VELMORA_PRICING_CASE(E, stale)};
};

template <>
struct velmora::json::EnumStrings<velmora::usage::PricingDisplayState> {
    using E = velmora::usage::PricingDisplayState;
    static constexpr std::array values{
        VELMORA_PRICING_CASE(E, freshValid),       VELMORA_PRICING_CASE(E, staleValid),
        VELMORA_PRICING_CASE(E, noMatchingRecord), VELMORA_PRICING_CASE(E, noValidSnapshot),
        VELMORA_PRICING_CASE(E, refreshing),
    };
};

template <>
struct velmora::json::EnumStrings<velmora::usage::PricingRefreshFailure> {
    using E = velmora::usage::PricingRefreshFailure;
    static constexpr std::array values{
        VELMORA_PRICING_CASE(E, metadataUnavailable),       VELMORA_PRICING_CASE(E, invalidMetadata),
        VELMORA_PRICING_CASE(E, payloadUnavailable),        VELMORA_PRICING_CASE(E, payloadRejected),
        VELMORA_PRICING_CASE(E, candidateOlderThanCurrent), VELMORA_PRICING_CASE(E, notModifiedWithoutValidSnapshot),
    };
};

#undef VELMORA_PRICING_CASE
