#include "models/document/document_inspection.hpp"

#include "platform/text/unicode_text.hpp"
#include "providers/suggestions/known_model_capability_catalog.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <unordered_set>

namespace velmora::models {

namespace {

const std::unordered_set<std::string>& credentialKeyNames()
{
    static const std::unordered_set<std::string> names{
        "token",  "accesstoken",   "refreshtoken", "idtoken", "authtoken",    "sessiontoken", "bearertoken",
        "apikey", "authorization", "password",     "secret",  "clientsecret", "apisecret",    "privatekey"};
    return names;
}

const std::unordered_set<std::string>& contentKeyNames()
{
    static const std::unordered_set<std::string> names{
        "audio",          "audiodata",     "audiosamples",  "content",        "contentdata",
        "decodedpayload", "finaltext",     "parserbuffer",  "payload",        "requestbody",
        "responsebody",   "sourcecontent", "sourcetext",    "syntheticinput", "syntheticinputs",
        "text",           "transcript",    "transcription", "translatedtext", "translation"};
    return names;
}

// Lower-cased, keeping only letters and numbers.
std::string normalizedMemberName(std::string_view name)
{
    const std::string lower = platform::text::lowercased(name);
    std::string result;
    const auto* bytes = reinterpret_cast<const uint8_t*>(lower.data());
    const auto length = static_cast<int32_t>(lower.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            continue;
        const auto type = u_charType(c);
        if (u_isalpha(c) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER)
            result.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
    return result;
}

bool containsKey(const boost::json::value& value, const std::unordered_set<std::string>& names)
{
    if (const auto* object = value.if_object()) {
        for (const auto& member : *object) {
            if (names.contains(normalizedMemberName(member.key())))
                return true;
            if (containsKey(member.value(), names))
                return true;
        }
        return false;
    }
    if (const auto* array = value.if_array()) {
        for (const auto& element : *array)
            if (containsKey(element, names))
                return true;
    }
    return false;
}

std::optional<ModelStage> stageNamed(const boost::json::value& value)
{
    if (!value.is_string())
        return std::nullopt;
    return json::enumFromString<ModelStage>(std::string_view(value.as_string()));
}

}  // namespace

std::optional<boost::json::value> parseRawDocument(std::string_view bytes)
{
    try {
        auto value = json::parse(bytes);
        if (!value.is_object() && !value.is_array())
            return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> storedSchemaVersion(std::string_view bytes)
{
    const auto raw = parseRawDocument(bytes);
    if (!raw || !raw->is_object())
        return std::nullopt;
    const auto* version = raw->as_object().if_contains("schemaVersion");
    if (version == nullptr || !version->is_number())
        return std::nullopt;
    return json::integerValue(*version);
}

bool containsCredentialKey(const boost::json::value& value) { return containsKey(value, credentialKeyNames()); }

bool containsContentKey(const boost::json::value& value) { return containsKey(value, contentKeyNames()); }

std::optional<std::string> identifierString(const boost::json::value* value)
{
    if (value == nullptr)
        return std::nullopt;
    if (value->is_string())
        return std::string(value->as_string());
    if (const auto* object = value->if_object()) {
        const auto* raw = object->if_contains("rawValue");
        if (raw != nullptr && raw->is_string())
            return std::string(raw->as_string());
    }
    return std::nullopt;
}

std::optional<ModelProfileRecoveryProfile> recoveryProfile(const boost::json::object& object)
{
    const auto id = identifierString(object.if_contains("id"));
    if (!id || id->empty())
        return std::nullopt;
    ModelProfileRecoveryProfile profile;
    profile.id = ModelProfileID{*id};
    profile.displayName = std::string(unnamedProfileName);
    if (const auto* name = object.if_contains("displayName"); name != nullptr && name->is_string()) {
        const auto trimmed = platform::text::trimmedWhitespace(std::string_view(name->as_string()));
        if (!trimmed.empty())
            profile.displayName = std::string(trimmed);
    }
    if (const auto provider = identifierString(object.if_contains("providerID")))
        profile.providerID = providers::ProviderID{*provider};
    if (const auto* location = object.if_contains("executionLocation"); location != nullptr && location->is_string())
        profile.executionLocation = json::enumFromString<ExecutionLocation>(std::string_view(location->as_string()));
    if (const auto* stages = object.if_contains("stageConfigurations")) {
        if (const auto* map = stages->if_object()) {
            for (const auto& member : *map)
                if (const auto stage = json::enumFromString<ModelStage>(member.key()))
                    profile.stages.insert(*stage);
        } else if (const auto* array = stages->if_array()) {
            // The stored form alternates a stage's name and its configuration.
            for (std::size_t i = 0; i < array->size(); i += 2)
                if (const auto stage = stageNamed((*array)[i]))
                    profile.stages.insert(*stage);
        }
    }
    return profile;
}

ModelProfileRecoveryMetadata makeRecoveryMetadata(std::string_view bytes, bool isCorrupt)
{
    ModelProfileRecoveryMetadata metadata;
    metadata.userMessage = std::string(isCorrupt ? corruptDocumentMessage : newerDocumentMessage);
    const auto raw = parseRawDocument(bytes);
    if (!raw || !raw->is_object())
        return metadata;
    const auto* profiles = raw->as_object().if_contains("profiles");
    if (profiles == nullptr || !profiles->is_array())
        return metadata;
    for (const auto& element : profiles->as_array())
        if (!element.is_object())
            return metadata;
    for (const auto& element : profiles->as_array())
        if (auto profile = recoveryProfile(element.as_object()))
            metadata.profiles.push_back(std::move(*profile));
    return metadata;
}

std::vector<ModelProfile> completeLanguageCapabilities(std::vector<ModelProfile> profiles)
{
    const auto& catalog = providers::KnownModelCapabilityCatalog::builtIn();
    for (auto& profile : profiles) {
        for (auto& [stage, configuration] : profile.stageConfigurations) {
            if (configuration.languageCapability)
                continue;
            if (catalog.knownCapability(profile.providerID, configuration.modelID, stage) != nullptr)
                continue;
            configuration.languageCapability = derivedLanguageCapability(configuration);
        }
    }
    return profiles;
}

}  // namespace velmora::models
