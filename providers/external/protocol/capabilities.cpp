#include "providers/external/protocol/capabilities.hpp"

#include "platform/crypto/sha256.hpp"
#include "platform/text/collation.hpp"
#include "providers/external/protocol/protocol_json.hpp"
#include "providers/failure/transport_failure.hpp"
#include "providers/wire/output_guard.hpp"

#include <algorithm>

namespace velmora::providers::external {

using json::DecodeError;
using json::DecodeErrorKind;
using models::ExecutionLocation;
using models::ModelStage;
using Violation = ExternalProviderProtocolViolation;

namespace {

// Every text the document announces is a name on one line, shown and hashed as it is: a control
// character in one makes the document unreadable.
std::string announcedText(const boost::json::object& object, std::string_view key)
{
    auto text = requiredProtocolString(object, key);
    if (hasControlCharacter(text))
        throw DecodeError(DecodeErrorKind::wrongType, std::string(key), "holds a control character");
    return text;
}

std::vector<core::LanguageTag> decodeLanguages(const boost::json::object& object)
{
    std::vector<core::LanguageTag> languages;
    const boost::json::value* member = presentMember(object, "languages");
    if (member == nullptr)
        return languages;
    if (!member->is_array())
        throw DecodeError(DecodeErrorKind::wrongType, "languages");
    for (const auto& element : member->get_array()) {
        if (!element.is_string() || hasControlCharacter(element.get_string()))
            throw DecodeError(DecodeErrorKind::wrongType, "languages");
        languages.push_back(core::LanguageTag{std::string(element.get_string())});
    }
    return languages;
}

std::vector<ExternalTranslationLanguagePair> decodePairs(const boost::json::object& object)
{
    std::vector<ExternalTranslationLanguagePair> pairs;
    const boost::json::value* member = presentMember(object, "languagePairs");
    if (member == nullptr)
        return pairs;
    if (!member->is_array())
        throw DecodeError(DecodeErrorKind::wrongType, "languagePairs");
    for (const auto& element : member->get_array()) {
        const auto& pair = protocolObject(element, "languagePairs");
        pairs.push_back(
            {core::LanguageTag{announcedText(pair, "source")}, core::LanguageTag{announcedText(pair, "target")}});
    }
    return pairs;
}

ExternalProviderModelCapabilities decodeFlags(const boost::json::object& object)
{
    ExternalProviderModelCapabilities flags;
    const boost::json::value* member = presentMember(object, "capabilities");
    if (member == nullptr)
        return flags;
    const auto& capabilities = protocolObject(*member, "capabilities");
    flags.volatileResults = optionalProtocolBool(capabilities, "volatileResults");
    flags.finalResults = optionalProtocolBool(capabilities, "finalResults");
    flags.sequenceAcknowledgement = optionalProtocolBool(capabilities, "sequenceAcknowledgement");
    flags.snapshotFinalize = optionalProtocolBool(capabilities, "snapshotFinalize");
    flags.finalizeThroughSequence = optionalProtocolBool(capabilities, "finalizeThroughSequence");
    flags.batch = optionalProtocolBool(capabilities, "batch");
    flags.segmentIdentity = optionalProtocolBool(capabilities, "segmentIdentity");
    flags.idempotency = optionalProtocolBool(capabilities, "idempotency");
    flags.cancellation = optionalProtocolBool(capabilities, "cancellation");
    return flags;
}

ExternalProviderCapabilityModel decodeModel(const boost::json::value& value)
{
    const auto& object = protocolObject(value, "models");
    ExternalProviderCapabilityModel model;
    model.modelID = announcedText(object, "modelID");
    model.languages = decodeLanguages(object);
    model.languagePairs = decodePairs(object);
    if (const auto* audio = presentMember(object, "audio")) {
        const auto& format = protocolObject(*audio, "audio");
        model.audio =
            ExternalASRAudioFormat{requiredProtocolInteger(format, "sampleRate"),
                                   requiredProtocolInteger(format, "channels"), announcedText(format, "encoding")};
    }
    model.capabilities = decodeFlags(object);
    if (const auto* limits = presentMember(object, "limits")) {
        const auto& values = protocolObject(*limits, "limits");
        model.limits = ExternalProviderRequestLimits{requiredProtocolInteger(values, "maxSegmentsPerRequest"),
                                                     requiredProtocolInteger(values, "maxUTF8BytesPerRequest")};
    }
    return model;
}

// The path and models of one stage; the stage itself comes from the caller.
ExternalProviderCapabilityStage decodePayload(ModelStage stage, const boost::json::value& value)
{
    const auto& object = protocolObject(value, "stages");
    ExternalProviderCapabilityStage entry;
    entry.stage = stage;
    if (presentMember(object, "streamPath") != nullptr)
        entry.path = announcedText(object, "streamPath");
    else if (presentMember(object, "translatePath") != nullptr)
        entry.path = announcedText(object, "translatePath");
    else
        entry.path = announcedText(object, "path");
    if (const auto* models = presentMember(object, "models")) {
        if (!models->is_array())
            throw DecodeError(DecodeErrorKind::wrongType, "models");
        for (const auto& model : models->get_array())
            entry.models.push_back(decodeModel(model));
    } else if (presentMember(object, "modelID") != nullptr) {
        entry.models.push_back(ExternalProviderCapabilityModel{.modelID = announcedText(object, "modelID")});
    }
    return entry;
}

std::vector<ExternalProviderCapabilityStage> decodeStageArray(const boost::json::value& stages)
{
    if (!stages.is_array())
        throw DecodeError(DecodeErrorKind::wrongType, "stages");
    std::vector<ExternalProviderCapabilityStage> entries;
    for (const auto& element : stages.get_array()) {
        const auto& object = protocolObject(element, "stages");
        entries.push_back(decodePayload(json::required<ModelStage>(object, "stage"), element));
    }
    return entries;
}

std::vector<ExternalProviderCapabilityStage> decodeStageObject(const boost::json::value& stages)
{
    const auto& object = protocolObject(stages, "stages");
    std::vector<ExternalProviderCapabilityStage> entries;
    for (const ModelStage stage : models::allModelStages) {
        if (const auto* payload = object.if_contains(models::toString(stage)))
            entries.push_back(decodePayload(stage, *payload));
    }
    return entries;
}

// Sorted by code point after canonical composition, so that spellings a service may send in any
// order or normalisation form give one fingerprint; the raw strings are what is hashed.
std::string sortedJoined(std::vector<std::string> texts)
{
    std::ranges::stable_sort(texts, [](const std::string& a, const std::string& b) {
        return platform::text::nfcNormalized(a) < platform::text::nfcNormalized(b);
    });
    std::string joined;
    for (std::size_t index = 0; index < texts.size(); ++index) {
        if (index > 0)
            joined += ',';
        joined += texts[index];
    }
    return joined;
}

std::string flagText(const ExternalProviderModelCapabilities& flags)
{
    const std::pair<std::string_view, bool> labelled[] = {
        {"volatile=", flags.volatileResults},      {"final=", flags.finalResults},
        {"ack=", flags.sequenceAcknowledgement},   {"snapshot=", flags.snapshotFinalize},
        {"drain=", flags.finalizeThroughSequence}, {"batch=", flags.batch},
        {"segment=", flags.segmentIdentity},       {"idempotency=", flags.idempotency},
        {"cancel=", flags.cancellation},
    };
    std::string text;
    for (const auto& [label, value] : labelled) {
        if (!text.empty())
            text += ',';
        text += label;
        text += value ? "true" : "false";
    }
    return text;
}

ExecutionLocation locationOf(EndpointSecurityClass securityClass)
{
    switch (securityClass) {
    case EndpointSecurityClass::appleOnDevice: return ExecutionLocation::appleOnDevice;
    case EndpointSecurityClass::cloudHTTPS: return ExecutionLocation::cloudService;
    default: return ExecutionLocation::localService;
    }
}

}  // namespace

ProviderCapabilitiesResponse decodeProviderCapabilities(std::string_view text)
{
    const json::NumberTextDocument document(text);
    const auto& object = protocolObject(document.root(), "");
    ProviderCapabilitiesResponse response;
    response.protocolVersion = announcedText(object, "protocolVersion");
    if (presentMember(object, "serviceID") != nullptr)
        response.serviceID = announcedText(object, "serviceID");
    const boost::json::value* stages = object.if_contains("stages");
    if (stages == nullptr || stages->is_null())
        throw DecodeError(DecodeErrorKind::missingMember, "stages");
    try {
        response.stages = decodeStageArray(*stages);
    } catch (const DecodeError&) {
        response.stages = decodeStageObject(*stages);
    }
    return response;
}

const ExternalProviderCapabilityStage* ProviderCapabilitiesResponse::stageEntry(ModelStage stage) const
{
    const auto found = std::ranges::find(stages, stage, &ExternalProviderCapabilityStage::stage);
    return found == stages.end() ? nullptr : &*found;
}

std::optional<std::string> ProviderCapabilitiesResponse::capabilityFingerprint(ModelStage stage,
                                                                               std::string_view modelID) const
{
    if (std::ranges::count(stages, stage, &ExternalProviderCapabilityStage::stage) != 1)
        return std::nullopt;
    const ExternalProviderCapabilityStage& entry = *stageEntry(stage);
    const auto model = std::ranges::find(entry.models, modelID, &ExternalProviderCapabilityModel::modelID);
    if (model == entry.models.end())
        return std::nullopt;

    std::vector<std::string> languages;
    for (const auto& tag : model->languages)
        languages.push_back(tag.rawValue);
    std::vector<std::string> pairs;
    for (const auto& pair : model->languagePairs)
        pairs.push_back(pair.source.rawValue + ">" + pair.target.rawValue);
    const std::string audio = model->audio ? std::to_string(model->audio->sampleRate) + "/" +
            std::to_string(model->audio->channels) + "/" + model->audio->encoding
                                           : std::string("none");
    const std::string parts[] = {
        protocolVersion,
        serviceID.value_or(""),
        std::string(models::toString(stage)),
        entry.path,
        model->modelID,
        sortedJoined(std::move(languages)),
        sortedJoined(std::move(pairs)),
        audio,
        flagText(model->capabilities),
    };
    std::string input;
    for (const auto& part : parts) {
        if (&part != &parts[0])
            input += '\x1f';
        input += part;
    }
    return platform::crypto::sha256Hex(input);
}

ValidatedProviderRoute ProviderCapabilitiesResponse::validatedRoute(
    ModelStage stage, std::string_view modelID, const ValidatedProviderOrigin& origin,
    std::string_view capabilityFingerprint, std::optional<ExecutionLocation> executionLocation,
    std::optional<EndpointBoundaryClassification> classification) const
{
    if (protocolVersion != externalProtocolVersion)
        throw Violation(Violation::Case::malformedCapabilities);
    const ExternalProviderCapabilityStage* entry = stageEntry(stage);
    if (entry == nullptr ||
        std::ranges::find(entry->models, modelID, &ExternalProviderCapabilityModel::modelID) == entry->models.end())
        throw Violation(Violation::Case::malformedCapabilities);

    if (!classification) {
        const auto classified = executionLocation
            ? EndpointBoundaryClassification::classify(origin.scheme, origin.host, executionLocation)
            : EndpointBoundaryClassification::classifyAny(origin.scheme, origin.host);
        if (!classified)
            throw Violation(Violation::Case::stageRouteUnavailable);
        classification = *classified;
    }
    ValidatedProviderRoute route;
    route.origin = origin;
    route.rootAbsolutePath = entry->path;
    route.stage = stage;
    route.modelID = std::string(modelID);
    route.protocolVersion = protocolVersion;
    route.capabilityFingerprint = std::string(capabilityFingerprint);
    route.providerID = ProviderID{std::string(externalProviderID)};
    route.boundary = classification->boundary;
    route.securityClass = classification->securityClass;
    route.executionLocation = executionLocation.value_or(locationOf(route.securityClass));
    route.validatedAt = Date::now();
    if (!validateRouteShape(route) || route.boundary < minimumBoundary(route.securityClass) ||
        !admits(route.securityClass, route.origin.scheme, route.origin.host) ||
        !isConsistentRouteClassification(route.executionLocation, route.boundary, route.securityClass))
        throw Violation(Violation::Case::stageRouteUnavailable);
    return route;
}

boost::json::object encodeLanguagePair(const ExternalTranslationLanguagePair& pair)
{
    return {{"source", pair.source.rawValue}, {"target", pair.target.rawValue}};
}

boost::json::object encodeRequestLimits(const ExternalProviderRequestLimits& limits)
{
    return {{"maxSegmentsPerRequest", limits.maxSegmentsPerRequest},
            {"maxUTF8BytesPerRequest", limits.maxUTF8BytesPerRequest}};
}

}  // namespace velmora::providers::external
