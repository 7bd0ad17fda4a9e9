#include "providers/external/protocol/translation_messages.hpp"

#include "platform/text/collation.hpp"
#include "platform/text/unicode_text.hpp"
#include "providers/external/protocol/protocol_json.hpp"
#include "providers/failure/transport_failure.hpp"
#include "providers/wire/output_guard.hpp"

#include <boost/uuid/uuid_hash.hpp>

#include <unordered_map>
#include <unordered_set>

namespace velmora::providers::external {

using json::DecodeError;
using json::DecodeErrorKind;
using Violation = ExternalProviderProtocolViolation;

namespace {

const boost::json::array& requiredArray(const boost::json::object& object, std::string_view key)
{
    const boost::json::value* member = presentMember(object, key);
    if (member == nullptr)
        throw DecodeError(DecodeErrorKind::missingMember, std::string(key));
    if (!member->is_array())
        throw DecodeError(DecodeErrorKind::wrongType, std::string(key));
    return member->get_array();
}

template <class Item>
boost::json::array encodeItems(const std::vector<Item>& items)
{
    boost::json::array array;
    for (const auto& item : items)
        array.push_back(boost::json::object{{"id", platform::uuidString(item.id)}, {"text", item.text}});
    return array;
}

template <class Item>
std::vector<Item> decodeItems(const boost::json::array& array, std::string_view member)
{
    std::vector<Item> items;
    for (const auto& element : array) {
        const auto& object = protocolObject(element, member);
        items.push_back(Item{requiredProtocolUuid(object, "id"), requiredProtocolString(object, "text")});
    }
    return items;
}

}  // namespace

std::string encodeTranslationRequest(const TranslationProviderRequest& request)
{
    const boost::json::object object{
        {"protocolVersion", request.protocolVersion},
        {"requestID", platform::uuidString(request.requestID)},
        {"modelID", request.modelID},
        {"sourceLanguage", request.sourceLanguage.rawValue},
        {"targetLanguage", request.targetLanguage.rawValue},
        {"segments", encodeItems(request.segments)},
    };
    return boost::json::serialize(object);
}

std::string encodeTranslationResponse(const TranslationProviderResponse& response)
{
    const boost::json::object object{
        {"protocolVersion", response.protocolVersion},
        {"requestID", platform::uuidString(response.requestID)},
        {"modelID", response.modelID},
        {"translations", encodeItems(response.translations)},
    };
    return boost::json::serialize(object);
}

TranslationProviderRequest decodeTranslationRequest(std::string_view text)
{
    const json::NumberTextDocument document(text);
    const auto& object = protocolObject(document.root(), "");
    TranslationProviderRequest request;
    request.protocolVersion = requiredProtocolString(object, "protocolVersion");
    request.requestID = requiredProtocolUuid(object, "requestID");
    request.modelID = requiredProtocolString(object, "modelID");
    request.sourceLanguage = core::LanguageTag{requiredProtocolString(object, "sourceLanguage")};
    request.targetLanguage = core::LanguageTag{requiredProtocolString(object, "targetLanguage")};
    request.segments = decodeItems<TranslationProviderSegment>(requiredArray(object, "segments"), "segments");
    return request;
}

TranslationProviderResponse decodeTranslationResponse(std::string_view text)
{
    const json::NumberTextDocument document(text);
    const auto& object = protocolObject(document.root(), "");
    TranslationProviderResponse response;
    response.protocolVersion = requiredProtocolString(object, "protocolVersion");
    response.requestID = requiredProtocolUuid(object, "requestID");
    response.modelID = requiredProtocolString(object, "modelID");
    response.translations =
        decodeItems<TranslationProviderTranslation>(requiredArray(object, "translations"), "translations");
    return response;
}

std::vector<std::string>
TranslationProviderResponse::validatedTranslations(const TranslationProviderRequest& request) const
{
    const auto mismatch = [] { return Violation(Violation::Case::translationResponseMismatch); };
    if (protocolVersion != "1.0" || requestID != request.requestID ||
        !platform::text::canonicallyEqual(modelID, request.modelID) || translations.size() != request.segments.size())
        throw mismatch();
    for (const auto& translation : translations) {
        if (platform::text::isBlank(translation.text))
            throw mismatch();
    }
    std::unordered_map<platform::Uuid, const std::string*, boost::hash<platform::Uuid>> texts;
    for (const auto& translation : translations) {
        if (!texts.emplace(translation.id, &translation.text).second)
            throw mismatch();
    }
    std::unordered_set<platform::Uuid, boost::hash<platform::Uuid>> segmentIDs;
    for (const auto& segment : request.segments)
        segmentIDs.insert(segment.id);
    if (segmentIDs.size() != texts.size())
        throw mismatch();
    for (const auto& id : segmentIDs) {
        if (!texts.contains(id))
            throw mismatch();
    }
    std::vector<std::string> ordered;
    ordered.reserve(request.segments.size());
    for (const auto& segment : request.segments)
        ordered.push_back(captionLineText(*texts.at(segment.id)));
    return ordered;
}

}  // namespace velmora::providers::external
