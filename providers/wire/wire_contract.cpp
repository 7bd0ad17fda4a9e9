#include "providers/wire/wire_contract.hpp"

#include "platform/text/unicode_text.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/wire/output_guard.hpp"

#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace velmora::providers {

namespace {

[[noreturn]] void malformed() { throw ProviderWireContractError(ProviderWireContractError::Case::malformedPayload); }

[[noreturn]] void invalidIdentity()
{
    throw ProviderWireContractError(ProviderWireContractError::Case::invalidIdentity);
}

[[noreturn]] void invalidCardinality()
{
    throw ProviderWireContractError(ProviderWireContractError::Case::invalidCardinality);
}

const json::SerializationForm providerForm{.sortKeys = true, .escapeSolidus = true};

const boost::json::string* stringMember(const boost::json::object& object, std::string_view key)
{
    const auto* member = object.if_contains(key);
    return member != nullptr && member->is_string() ? &member->get_string() : nullptr;
}

}  // namespace

std::string_view toString(ProviderWireRequest::Method method)
{
    return method == ProviderWireRequest::Method::get ? "GET" : "POST";
}

bool isCurrent(const ProviderWireResponseContext& context)
{
    return context.generationGate != nullptr && context.generationGate->isCurrent(context.envelope.operationGeneration);
}

void requireCurrent(const ProviderWireResponseContext& context)
{
    if (!isCurrent(context)) {
        throw ProviderWireContractError(ProviderWireContractError::Case::staleEnvelope);
    }
}

ProviderJSONObject::ProviderJSONObject(std::shared_ptr<const json::NumberTextDocument> document)
    : document_(std::move(document))
{
}

const boost::json::object& ProviderJSONObject::object() const { return document_->root().get_object(); }

std::optional<std::string_view> ProviderJSONObject::numberText(const boost::json::value& number) const
{
    return document_->numberText(number);
}

std::string encodeProviderJSONObject(const boost::json::object& object)
{
    std::string text;
    try {
        text = json::serialize(boost::json::value(object), providerForm);
    } catch (const std::invalid_argument&) {
        malformed();
    }
    if (text.size() > maximumProviderJSONBytes) {
        malformed();
    }
    return text;
}

ProviderJSONObject decodeProviderJSONObject(std::string_view data)
{
    if (data.empty() || data.size() > maximumProviderJSONBytes) {
        malformed();
    }
    std::shared_ptr<const json::NumberTextDocument> document;
    try {
        document = std::make_shared<const json::NumberTextDocument>(data);
    } catch (const json::DecodeError& error) {
        if (error.description() == json::duplicateMemberDescription) {
            malformed();
        }
        throw;
    }
    if (!document->root().is_object()) {
        malformed();
    }
    return ProviderJSONObject(std::move(document));
}

std::string requiredWireStringAllowingEmpty(const boost::json::object& object, std::string_view key)
{
    const auto* text = stringMember(object, key);
    if (text == nullptr || text->size() > maximumWireStringBytes) {
        malformed();
    }
    return std::string(*text);
}

std::string requiredWireString(const boost::json::object& object, std::string_view key)
{
    auto text = requiredWireStringAllowingEmpty(object, key);
    if (text.empty()) {
        malformed();
    }
    return text;
}

std::optional<std::string> optionalWireString(const boost::json::object& object, std::string_view key)
{
    const auto* member = object.if_contains(key);
    if (member == nullptr || member->is_null()) {
        return std::nullopt;
    }
    return requiredWireString(object, key);
}

std::int64_t requiredNonNegativeInteger(const boost::json::object& object, std::string_view key)
{
    const auto* member = object.if_contains(key);
    if (member == nullptr) {
        malformed();
    }
    if (member->is_int64() && member->get_int64() >= 0) {
        return member->get_int64();
    }
    if (member->is_uint64() &&
        member->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(member->get_uint64());
    }
    malformed();
}

std::optional<usage::Decimal> optionalNonNegativeDecimal(const ProviderJSONObject& document,
                                                         const boost::json::object& object, std::string_view key)
{
    const auto* member = object.if_contains(key);
    if (member == nullptr || !(member->is_int64() || member->is_uint64())) {
        return std::nullopt;
    }
    if (member->is_int64() && member->get_int64() < 0) {
        return std::nullopt;
    }
    auto text = document.numberText(*member);
    if (!text) {
        return std::nullopt;
    }
    auto value = usage::decimalFromText(*text);
    if (!value || *value < 0) {
        return std::nullopt;
    }
    return value;
}

bool isValidModelIdentifier(std::string_view identifier, std::size_t maxUTF8Bytes)
{
    if (identifier.empty() || identifier.size() > maxUTF8Bytes) {
        return false;
    }
    // Cc covers U+000A to U+000D and U+0085; the line and paragraph separators are their own categories.
    return !platform::text::hasControlOrFormatCharacter(identifier) &&
        identifier.find("\u2028") == std::string_view::npos && identifier.find("\u2029") == std::string_view::npos;
}

std::string encodeTranslationBatchPayload(const core::TranslationBatch& batch)
{
    if (!batch.isValid()) {
        invalidCardinality();
    }
    boost::json::array items;
    items.reserve(batch.items.size());
    for (const auto& item : batch.items) {
        items.push_back(boost::json::object{{"segmentID", platform::uuidString(item.segmentID)}, {"text", item.text}});
    }
    boost::json::object payload{{"items", std::move(items)},
                                {"operationID", platform::uuidString(batch.operationID)},
                                {"sourceLanguage", batch.sourceLanguage.rawValue},
                                {"targetLanguage", batch.targetLanguage.rawValue}};
    auto text = encodeProviderJSONObject(payload);
    if (!platform::text::isValidUTF8(text)) {
        malformed();
    }
    return text;
}

boost::json::object translationBatchResponseSchema()
{
    boost::json::object string{{"type", "string"}};
    boost::json::object item{{"type", "object"},
                             {"additionalProperties", false},
                             {"required", boost::json::array{"segmentID", "translatedText"}},
                             {"properties", boost::json::object{{"segmentID", string}, {"translatedText", string}}}};
    return boost::json::object{
        {"type", "object"},
        {"additionalProperties", false},
        {"required", boost::json::array{"operationID", "items"}},
        {"properties",
         boost::json::object{{"operationID", string},
                             {"items", boost::json::object{{"type", "array"}, {"items", item}}}}}};
}

ProviderWireTranslationResult decodeTranslationResultFromModelText(std::string_view text,
                                                                   const core::TranslationBatch& batch)
{
    if (text.size() > maximumProviderJSONBytes) {
        malformed();
    }
    return decodeTranslationResultFromJSONData(text, batch);
}

ProviderWireTranslationResult decodeTranslationResultFromJSONData(std::string_view data,
                                                                  const core::TranslationBatch& batch)
{
    const auto document = decodeProviderJSONObject(data);
    const auto& answer = document.object();

    const auto* identifier = stringMember(answer, "operationID");
    if (identifier == nullptr) {
        identifier = stringMember(answer, "operation_id");
    }
    if (identifier == nullptr) {
        invalidIdentity();
    }
    auto operationID = platform::parseUuid(std::string_view(*identifier));
    if (!operationID || *operationID != batch.operationID) {
        invalidIdentity();
    }

    const boost::json::value* list = answer.if_contains("items");
    std::string_view textKey = "translatedText";
    if (list == nullptr) {
        list = answer.if_contains("translations");
        textKey = "text";
    }
    if (list == nullptr) {
        invalidCardinality();
    }
    if (!list->is_array()) {
        malformed();
    }
    for (const auto& entry : list->get_array()) {
        if (!entry.is_object()) {
            malformed();
        }
    }
    const auto& entries = list->get_array();
    if (entries.size() != batch.items.size()) {
        invalidCardinality();
    }

    std::vector<core::TranslationOutput> outputs;
    outputs.reserve(entries.size());
    std::unordered_set<platform::Uuid> seen;
    for (const auto& value : entries) {
        const auto& entry = value.get_object();
        const auto* segment = stringMember(entry, "segmentID");
        if (segment == nullptr) {
            segment = stringMember(entry, "segment_id");
        }
        if (segment == nullptr) {
            invalidIdentity();
        }
        auto segmentID = platform::parseUuid(std::string_view(*segment));
        if (!segmentID || !seen.insert(*segmentID).second) {
            invalidIdentity();
        }
        const auto* translated = stringMember(entry, textKey);
        if (translated == nullptr) {
            malformed();
        }
        outputs.push_back({*segmentID, captionLineText(*translated)});
    }
    return {*operationID, validateTranslationOutputs(outputs, batch), {}};
}

ProviderOperationFailure operationFailure(const ProviderWireContractError& error)
{
    using Case = ProviderWireContractError::Case;
    using enum ModelProviderFailureCode;
    switch (error.kind()) {
    case Case::translationContentRejected:
        return {contentRejected, ProviderRetryDisposition::permanent, ProviderOutcomeCertainty::knownFailure,
                std::nullopt, error.provenance().value_or(ProviderContentRejectionProvenance::opaque)};
    case Case::contentRejected:
        return {contentRejected, ProviderRetryDisposition::permanent, ProviderOutcomeCertainty::knownFailure,
                std::nullopt, ProviderContentRejectionProvenance::opaque};
    case Case::staleEnvelope:
    case Case::cancelled:
        return {cancelled, ProviderRetryDisposition::manualOnly, ProviderOutcomeCertainty::knownFailure};
    case Case::notImplemented:
    case Case::malformedPayload:
    case Case::invalidIdentity:
    case Case::invalidCardinality:
    case Case::drainIncomplete: break;
    }
    return {protocolViolation, ProviderRetryDisposition::permanent, ProviderOutcomeCertainty::knownFailure};
}

}  // namespace velmora::providers
