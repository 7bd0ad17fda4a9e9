// The provider-neutral contract that every language-model translator shares: the request and
// answer values, the one provider JSON writer and reader with their size caps and typed member
// readers, the batch payload and answer schema, and the reader of a model's answer text.
#pragma once

#include "core/translation/translation_batch.hpp"
#include "platform/json/json.hpp"
#include "providers/envelope/operation_envelope.hpp"
#include "providers/identity/provider_id.hpp"
#include "providers/operation/generation_gate.hpp"
#include "providers/wire/wire_contract_error.hpp"
#include "usage/records/decimal.hpp"
#include "usage/records/provider_usage_vocabulary.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::providers {

// Every JSON text that crosses the contract is at most this long.
inline constexpr std::size_t maximumProviderJSONBytes = 1048576;
// Longest string member accepted, in UTF-8 bytes.
inline constexpr std::size_t maximumWireStringBytes = 65536;
inline constexpr std::size_t maximumModelIdentifierBytes = 256;

struct ProviderWireRequest {
    enum class Method { get, post };

    Method method = Method::get;
    std::string path;  // relative to the origin, starting with "/"
    std::optional<std::string> body;  // absent differs from empty

    friend bool operator==(const ProviderWireRequest&, const ProviderWireRequest&) = default;
};

std::string_view toString(ProviderWireRequest::Method method);

// What an answer decoder checks an answer against before it reads anything.
struct ProviderWireResponseContext {
    ProviderOperationEnvelope envelope;
    std::shared_ptr<ProviderOperationGenerationGate> generationGate;
};

// Current while the gate is not abandoned and still at the envelope's generation.
bool isCurrent(const ProviderWireResponseContext& context);
// Throws staleEnvelope unless the context is current.
void requireCurrent(const ProviderWireResponseContext& context);

struct ProviderWireUsageValue {
    usage::ProviderUsageMetric metric = usage::ProviderUsageMetric::inputTokens;
    usage::Decimal value;
    usage::ProviderUsageUnit unit = usage::ProviderUsageUnit::token;

    friend bool operator==(const ProviderWireUsageValue&, const ProviderWireUsageValue&) = default;
};

struct ProviderWireTranslationResult {
    platform::Uuid operationID{};
    std::vector<core::TranslationOutput> outputs;
    std::vector<ProviderWireUsageValue> usage;

    friend bool operator==(const ProviderWireTranslationResult&, const ProviderWireTranslationResult&) = default;
};

struct ProviderModelCandidate {
    ProviderID providerID;
    std::string modelID;

    friend bool operator==(const ProviderModelCandidate&, const ProviderModelCandidate&) = default;
};

// A parsed provider JSON object together with the text of each of its numbers, so that counts can
// be read as exact decimals.
class ProviderJSONObject {
public:
    explicit ProviderJSONObject(std::shared_ptr<const json::NumberTextDocument> document);
    const boost::json::object& object() const;
    std::optional<std::string_view> numberText(const boost::json::value& number) const;

private:
    std::shared_ptr<const json::NumberTextDocument> document_;
};

// Compact, keys in byte order at every depth, integers as integers, "/" written "\/". Throws
// malformedPayload for a value the writer refuses or a result longer than 1,048,576 bytes.
std::string encodeProviderJSONObject(const boost::json::object& object);

// Throws malformedPayload for empty input, more than 1,048,576 bytes, a member named twice in an
// object or a top level that is not an object; any other syntax error is the JSON reader's own
// json::DecodeError.
ProviderJSONObject decodeProviderJSONObject(std::string_view data);

// Member readers; each throws malformedPayload where the contract refuses the member.
std::string requiredWireString(const boost::json::object& object, std::string_view key);
std::string requiredWireStringAllowingEmpty(const boost::json::object& object, std::string_view key);
std::optional<std::string> optionalWireString(const boost::json::object& object, std::string_view key);
// An integer JSON number (never a boolean or a number written with a fraction or exponent), 0 or more.
std::int64_t requiredNonNegativeInteger(const boost::json::object& object, std::string_view key);
// Such a number as an exact decimal, or nothing for anything else; never throws.
std::optional<usage::Decimal> optionalNonNegativeDecimal(const ProviderJSONObject& document,
                                                         const boost::json::object& object, std::string_view key);

// Non-empty, at most `maxUTF8Bytes`, and no control, format or line-break character.
bool isValidModelIdentifier(std::string_view identifier, std::size_t maxUTF8Bytes);

// {"items": [{"segmentID", "text"}], "operationID", "sourceLanguage", "targetLanguage"} as
// compact sorted JSON text. Throws invalidCardinality for an invalid batch.
std::string encodeTranslationBatchPayload(const core::TranslationBatch& batch);
// The JSON Schema of the answer a model must give.
boost::json::object translationBatchResponseSchema();

// The model's answer for `batch`: its operation identifier, and the outputs in item order after
// the output guard; usage left empty. Throws ProviderWireContractError or the JSON reader's error.
ProviderWireTranslationResult decodeTranslationResultFromModelText(std::string_view text,
                                                                   const core::TranslationBatch& batch);
ProviderWireTranslationResult decodeTranslationResultFromJSONData(std::string_view data,
                                                                  const core::TranslationBatch& batch);

// The one mapping of contract errors onto operation failures: content rejections keep their
// provenance, stale answers and cancellations are cancellations, everything else a permanent
// protocol violation.
ProviderOperationFailure operationFailure(const ProviderWireContractError& error);

}  // namespace velmora::providers
