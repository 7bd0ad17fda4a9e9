#include "providers/availability/capability_fetch.hpp"

#include "core/language/language_keys.hpp"
#include "core/language/language_tag.hpp"
#include "providers/gemini/gemini_factory.hpp"
#include "providers/gemini/gemini_format.hpp"
#include "providers/gemini/gemini_transport.hpp"
#include "providers/ollama/ollama_transport.hpp"
#include "providers/openai/factories/openai_translation_factories.hpp"
#include "providers/openai/transport/openai_transport.hpp"
#include "providers/openai/wire/rest_formats.hpp"
#include "providers/suggestions/known_model_capability_catalog.hpp"
#include "providers/suggestions/official_model_suggestions.hpp"
#include "providers/failure/transport_failure.hpp"
#include "providers/transport/bounded_http_transport.hpp"
#include "providers/wire/wire_contract.hpp"
#include "providers/wire/wire_contract_error.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace velmora::providers {

namespace {

using models::ModelStage;
using Fetch = ProviderCapabilityFetchFailure::Case;

[[noreturn]] void fail(Fetch failure) { throw ProviderCapabilityFetchFailure(failure); }

bool is(const ProviderID& providerID, std::string_view raw) { return providerID.rawValue == raw; }

constexpr std::size_t maximumOllamaModels = 1000;

std::shared_ptr<ProviderBoundedHTTPTransport> boundedTransport(const ProviderEnvironment& environment)
{
    return std::make_shared<ProviderBoundedHTTPTransport>(
        environment.executor, ProviderBoundedHTTPTransportConfiguration{30, 60}, environment.trust);
}

ProviderWireResponseContext decodingContext(const ProviderCapabilityRequest& request)
{
    auto gate = std::make_shared<ProviderOperationGenerationGate>(request.operationEnvelope.operationGeneration);
    return {request.operationEnvelope, std::move(gate)};
}

bool listsModel(const std::vector<ProviderModelCandidate>& candidates, const std::string& modelID)
{
    return std::ranges::any_of(candidates,
                               [&](const ProviderModelCandidate& candidate) { return candidate.modelID == modelID; });
}

ProviderWireRequest modelListRequest(std::string_view path)
{
    return {ProviderWireRequest::Method::get, std::string(path), std::nullopt};
}

// A model list refused for the key (401, 403) or its quota (429) says so; the transports carry
// those statuses as their status failures. Anything else is thrown on as it is.
std::optional<Fetch> statusFetchFailure(std::int64_t status, const std::optional<ProviderOperationFailure>& carried)
{
    if (status == 401 || status == 403)
        return Fetch::authentication;
    if (status == 429)
        return Fetch::quota;
    if (carried) {
        switch (carried->code) {
        case ModelProviderFailureCode::authentication: return Fetch::authentication;
        case ModelProviderFailureCode::rateLimited:
        case ModelProviderFailureCode::quotaExceeded: return Fetch::quota;
        default: break;
        }
    }
    return std::nullopt;
}

template <class Failure>
[[noreturn]] void rethrowModelListFailure(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Failure& failure) {
        const bool statusLike =
            failure.value() == Failure::Case::httpStatus || failure.value() == Failure::Case::operationFailure;
        if (statusLike)
            if (const auto mapped = statusFetchFailure(failure.statusCode(), failure.carriedFailure()))
                fail(*mapped);
        throw;
    }
}

}  // namespace

const char* ProviderCapabilityFetchFailure::what() const noexcept
{
    switch (value_) {
    case Case::authentication: return "authentication";
    case Case::quota: return "quota";
    case Case::network: return "network";
    case Case::protocolViolation: return "protocolViolation";
    }
    return "protocolViolation";
}

ModelProviderFailureCategory failureCategory(ProviderCapabilityFetchFailure::Case failure)
{
    switch (failure) {
    case Fetch::authentication: return ModelProviderFailureCategory::authentication;
    case Fetch::quota: return ModelProviderFailureCategory::quota;
    case Fetch::network: return ModelProviderFailureCategory::network;
    case Fetch::protocolViolation: break;
    }
    return ModelProviderFailureCategory::protocolViolation;
}

bool supportsCapabilityFetch(const ProviderID& providerID)
{
    return is(providerID, providerIDs::openAIOfficial) || is(providerID, providerIDs::geminiOfficial) ||
        is(providerID, providerIDs::openAICompatible) || is(providerID, providerIDs::externalCompatible) ||
        is(providerID, providerIDs::ollamaNative);
}

std::string_view metadataProbePath(const ProviderID& providerID)
{
    if (is(providerID, providerIDs::openAIOfficial) || is(providerID, providerIDs::openAICompatible))
        return "/v1/models";
    if (is(providerID, providerIDs::geminiOfficial))
        return "/v1beta/models";
    if (is(providerID, providerIDs::externalCompatible))
        return "/v1/capabilities";
    if (is(providerID, providerIDs::ollamaNative))
        return ollama::ollamaTagsPath;
    return "/metadata";
}

std::vector<std::string_view> acceptedProtocolVersions(const ProviderID& providerID)
{
    if (is(providerID, providerIDs::openAIOfficial))
        return {"openai-realtime-v1", "openai-responses-v1"};
    if (is(providerID, providerIDs::geminiOfficial))
        return {"gemini-generate-content-v1beta"};
    if (is(providerID, providerIDs::openAICompatible))
        return {"openai-compatible-v1"};
    if (is(providerID, providerIDs::ollamaNative))
        return {ollamaProtocolVersion};
    if (is(providerID, providerIDs::externalCompatible))
        return {external::externalProtocolVersion};
    return {};
}

external::ProviderCapabilitiesResponse makeSyntheticCapabilities(const ProviderCapabilityRequest& request,
                                                                 std::string_view protocolVersion,
                                                                 std::string_view serviceID, std::string_view path)
{
    const bool transcription = request.stage == ModelStage::transcription;
    external::ExternalProviderCapabilityModel model;
    model.modelID = request.modelID;
    model.languages = {request.configuration.sourceLanguage};
    if (!transcription)
        model.languagePairs = {{request.configuration.sourceLanguage,
                                request.configuration.targetLanguage.value_or(core::LanguageTag{"zh-Hant"})}};
    if (transcription)
        model.audio = ExternalASRAudioFormat{16000, 1, "f32le"};
    auto& flags = model.capabilities;
    flags.volatileResults = flags.finalResults = flags.sequenceAcknowledgement = flags.snapshotFinalize =
        flags.finalizeThroughSequence = transcription;
    flags.batch = flags.segmentIdentity = flags.idempotency = !transcription;
    flags.cancellation = true;

    external::ExternalProviderCapabilityStage stage;
    stage.stage = request.stage;
    stage.path = std::string(path);
    stage.models = {std::move(model)};
    external::ProviderCapabilitiesResponse document;
    document.protocolVersion = std::string(protocolVersion);
    document.serviceID = std::string(serviceID);
    document.stages = {std::move(stage)};
    return document;
}

bool languageFit(const external::ExternalProviderCapabilityModel& model, const models::ModelProfile& profile,
                 const core::LanguageTag& source, const core::LanguageTag& target, ModelStage stage)
{
    if (!core::LanguageTag::isWellFormed(source.rawValue) || !core::LanguageTag::isWellFormed(target.rawValue))
        return false;
    const auto sourceKey = core::languageIdentityKey(source.rawValue);
    const auto targetKey = core::languageIdentityKey(target.rawValue);
    if (sourceKey == targetKey)
        return false;
    if (stage == ModelStage::transcription && model.audio != ExternalASRAudioFormat{16000, 1, "f32le"})
        return false;
    const auto& catalog = KnownModelCapabilityCatalog::builtIn();
    if (const auto* known = catalog.knownCapability(profile.providerID, model.modelID, stage))
        return known->supports(source, target, stage);
    if (!is(profile.providerID, providerIDs::externalCompatible)) {
        if (profile.executionLocation != models::ExecutionLocation::localService)
            return true;
        const auto effective = models::effectiveLanguageCapability(profile, stage, catalog);
        return effective && effective->supports(source, target, stage);
    }
    if (stage == ModelStage::transcription)
        return std::ranges::any_of(model.languages, [&](const core::LanguageTag& language) {
            return core::languageIdentityKey(language.rawValue) == sourceKey;
        });
    return std::ranges::any_of(model.languagePairs, [&](const external::ExternalTranslationLanguagePair& pair) {
        return core::languageIdentityKey(pair.source.rawValue) == sourceKey &&
            core::languageIdentityKey(pair.target.rawValue) == targetKey;
    });
}

std::vector<core::LanguageDirection> offeredDirections(const external::ExternalProviderCapabilityModel& model,
                                                       const models::ModelProfile& profile,
                                                       const core::LanguageTag& target, ModelStage stage)
{
    std::vector<core::LanguageDirection> offered;
    std::set<std::pair<std::string, std::string>> seen;
    const auto add = [&](const core::LanguageTag& source, const core::LanguageTag& into) {
        if (!core::LanguageTag::isWellFormed(source.rawValue) || !core::LanguageTag::isWellFormed(into.rawValue))
            return;
        auto keys = std::pair{core::languageIdentityKey(source.rawValue), core::languageIdentityKey(into.rawValue)};
        if ((stage == ModelStage::translation && keys.first == keys.second) || !seen.insert(std::move(keys)).second)
            return;
        offered.push_back({source, into});
    };
    const auto fromCapability = [&](const models::ModelLanguageCapability& capability) {
        using C = models::ModelLanguageCapability;
        if (const auto* sources = std::get_if<C::EnumeratedSources>(&capability.value)) {
            if (stage == ModelStage::transcription)
                for (const auto& source : sources->tags)
                    add(source, target);
        } else if (const auto* pairs = std::get_if<C::EnumeratedPairs>(&capability.value)) {
            if (stage == ModelStage::translation)
                for (const auto& pair : pairs->pairs)
                    add(pair.source, pair.target);
        }
    };
    // The same order of rules as the language fit.
    const auto& catalog = KnownModelCapabilityCatalog::builtIn();
    if (const auto* known = catalog.knownCapability(profile.providerID, model.modelID, stage)) {
        fromCapability(*known);
    } else if (!is(profile.providerID, providerIDs::externalCompatible)) {
        if (profile.executionLocation == models::ExecutionLocation::localService)
            if (const auto effective = models::effectiveLanguageCapability(profile, stage, catalog))
                fromCapability(*effective);
    } else if (stage == ModelStage::transcription) {
        for (const auto& language : model.languages)
            add(language, target);
    } else {
        for (const auto& pair : model.languagePairs)
            add(pair.source, pair.target);
    }
    return offered;
}

bool isConsistentClassification(const EndpointBoundaryClassification& classification)
{
    using enum EndpointSecurityClass;
    switch (classification.securityClass) {
    case appleOnDevice: return true;
    case loopbackHTTP:
    case loopbackHTTPS: return classification.boundary >= ProcessingBoundary::sameDeviceService;
    case lanHTTP:
    case lanHTTPS: return classification.boundary >= ProcessingBoundary::localAreaNetwork;
    case cloudHTTPS: return classification.boundary == ProcessingBoundary::publicCloud;
    }
    return false;
}

[[noreturn]] static void malformed()
{
    throw ProviderWireContractError(ProviderWireContractError::Case::malformedPayload);
}

std::vector<OllamaModelEntry> decodeOllamaModelList(std::string_view body)
{
    const auto document = decodeProviderJSONObject(body);
    const auto* models = document.object().if_contains("models");
    if (models == nullptr || !models->is_array() || models->get_array().size() > maximumOllamaModels)
        malformed();
    std::vector<OllamaModelEntry> entries;
    entries.reserve(models->get_array().size());
    std::unordered_set<std::string> seen;
    for (const auto& value : models->get_array()) {
        if (!value.is_object())
            malformed();
        const auto& object = value.get_object();
        OllamaModelEntry entry;
        entry.name = requiredWireString(object, "name");
        if (!isValidModelIdentifier(entry.name, maximumModelIdentifierBytes) || !seen.insert(entry.name).second)
            malformed();
        if (const auto* model = object.if_contains("model"); model != nullptr && !model->is_null()) {
            if (!model->is_string())
                malformed();
            entry.model = std::string(model->get_string());
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool ollamaEntryMatches(const OllamaModelEntry& entry, std::string_view modelID)
{
    const auto names = [&](std::string_view wanted) {
        return entry.name == wanted || (entry.model && *entry.model == wanted);
    };
    if (names(modelID))
        return true;
    return modelID.find(':') == std::string_view::npos && names(std::string(modelID) + ":latest");
}

CapabilityFetchEnvironment CapabilityFetchEnvironment::live(ProviderEnvironment environment)
{
    return {std::move(environment), openai::publicOpenAIProviderOrigin(), gemini::publicGeminiProviderOrigin()};
}

ExternalTransportCapabilityFetcher::ExternalTransportCapabilityFetcher(
    std::shared_ptr<external::ExternalProviderTransport> transport, CapabilityFetchEnvironment environment)
    : transport_(std::move(transport)), environment_(std::move(environment))
{
}

runtime::Awaitable<external::ProviderCapabilitiesResponse>
ExternalTransportCapabilityFetcher::fetchCapabilities(ProviderCapabilityRequest request)
{
    const auto& provider = request.providerID;
    if (is(provider, providerIDs::openAIOfficial)) {
        auto fetching = fetchOpenAI(std::move(request));
        co_return co_await std::move(fetching);
    }
    if (is(provider, providerIDs::geminiOfficial)) {
        auto fetching = fetchGemini(std::move(request));
        co_return co_await std::move(fetching);
    }
    if (is(provider, providerIDs::openAICompatible)) {
        auto fetching = fetchCompatible(std::move(request));
        co_return co_await std::move(fetching);
    }
    if (is(provider, providerIDs::externalCompatible)) {
        auto fetching = fetchExternal(std::move(request));
        co_return co_await std::move(fetching);
    }
    if (is(provider, providerIDs::ollamaNative)) {
        auto fetching = fetchOllama(std::move(request));
        co_return co_await std::move(fetching);
    }
    fail(Fetch::protocolViolation);
}

runtime::Awaitable<external::ProviderCapabilitiesResponse>
ExternalTransportCapabilityFetcher::fetchOpenAI(ProviderCapabilityRequest request) const
{
    if (request.origin != environment_.openAIOrigin)
        fail(Fetch::protocolViolation);
    const auto& environment = environment_.environment;
    openai::OpenAITransportSettings settings;
    settings.executor = environment.executor;
    settings.origin = environment_.openAIOrigin;
    settings.configuration = {30, 60, 1048576, 1048576, 65536, 128};
    settings.trust = environment.trust;
    settings.httpTransport = boundedTransport(environment);
    settings.resolver = environment.cloudResolver;
    settings.wallClock = environment.wallClock;
    const openai::OpenAITransport transport(std::move(settings));

    std::string body;
    try {
        auto performing = transport.perform(modelListRequest(openai::modelsPath), request.authorization, nullptr);
        body = co_await std::move(performing);
    } catch (...) {
        rethrowModelListFailure<OpenAIFamilyTransportFailure>(std::current_exception());
    }
    const auto candidates = openai::decodeModelListResponse(body, request.providerID, decodingContext(request));
    const bool listed = listsModel(candidates, request.modelID);
    if (!listed && !officialModelSuggestion(request.providerID, request.stage, request.modelID))
        fail(Fetch::protocolViolation);
    const bool transcription = request.stage == ModelStage::transcription;
    co_return makeSyntheticCapabilities(request, transcription ? "openai-realtime-v1" : "openai-responses-v1",
                                        "openai-official", transcription ? "/v1/realtime" : "/v1/responses");
}

runtime::Awaitable<external::ProviderCapabilitiesResponse>
ExternalTransportCapabilityFetcher::fetchGemini(ProviderCapabilityRequest request) const
{
    if (request.origin != environment_.geminiOrigin || request.stage != ModelStage::translation)
        fail(Fetch::protocolViolation);
    const auto& environment = environment_.environment;
    gemini::GeminiTransportSettings settings;
    settings.origin = environment_.geminiOrigin;
    settings.configuration = {30, 60, 1048576, 1048576};
    settings.httpTransport = boundedTransport(environment);
    settings.resolver = environment.cloudResolver;
    const gemini::GeminiTransport transport(std::move(settings));

    std::string body;
    try {
        auto performing = transport.perform(modelListRequest(gemini::geminiModelsPath), request.authorization, nullptr);
        body = co_await std::move(performing);
    } catch (...) {
        rethrowModelListFailure<gemini::GeminiTransportFailure>(std::current_exception());
    }
    const auto candidates = gemini::decodeGeminiModelList(body, decodingContext(request));
    const bool listed = listsModel(candidates, request.modelID);
    if (!listed)
        fail(Fetch::protocolViolation);
    co_return makeSyntheticCapabilities(request, "gemini-generate-content-v1beta", "google-gemini-official",
                                        "/v1beta/models/" + request.modelID + ":generateContent");
}

runtime::Awaitable<external::ProviderCapabilitiesResponse>
ExternalTransportCapabilityFetcher::fetchCompatible(ProviderCapabilityRequest request) const
{
    const auto& environment = environment_.environment;
    openai::OpenAITransportSettings settings;
    settings.executor = environment.executor;
    settings.origin = request.origin;
    settings.configuration = {30, 60, 1048576, 1048576, 65536, 256};
    settings.trust = environment.trust;
    settings.httpTransport = boundedTransport(environment);
    settings.hostLookup = environment.hostLookup;
    settings.expectedExecutionLocation = request.executionLocation;
    settings.lanHTTPConsentStore = environment.lanHTTPConsentStore;
    settings.lanHTTPPolicyVersion = "1";
    settings.wallClock = environment.wallClock;
    const openai::OpenAICompatibleTransport transport(std::move(settings));

    std::string body;
    try {
        auto performing = transport.perform(modelListRequest(openai::modelsPath), request.authorization, nullptr);
        body = co_await std::move(performing);
    } catch (...) {
        rethrowModelListFailure<OpenAIFamilyTransportFailure>(std::current_exception());
    }
    const auto candidates = openai::decodeModelListResponse(body, request.providerID, decodingContext(request));
    const bool listed = listsModel(candidates, request.modelID);
    if (!listed)
        fail(Fetch::protocolViolation);
    const bool transcription = request.stage == ModelStage::transcription;
    co_return makeSyntheticCapabilities(request, "openai-compatible-v1", "openai-compatible",
                                        transcription ? "/v1/realtime" : "/v1/chat/completions");
}

runtime::Awaitable<external::ProviderCapabilitiesResponse>
ExternalTransportCapabilityFetcher::fetchOllama(ProviderCapabilityRequest request) const
{
    // Ollama serves translation only; nothing is asked for a transcription stage.
    if (request.stage != ModelStage::translation || !request.endpointClassification)
        fail(Fetch::protocolViolation);
    const auto& environment = environment_.environment;
    ollama::OllamaTransportSettings settings;
    settings.httpTransport = std::make_shared<ollama::BoundedOllamaHTTPTransport>(boundedTransport(environment));
    settings.hostLookup = environment.hostLookup;
    settings.lanHTTPConsentStore = environment.lanHTTPConsentStore;
    settings.lanHTTPPolicyVersion = "1";
    settings.wallClock = environment.wallClock;
    const ollama::OllamaTransport transport(std::move(settings));

    // The route of the list request itself, under the fetch's classification.
    ValidatedProviderRoute route;
    route.origin = request.origin;
    route.rootAbsolutePath = std::string(ollama::ollamaTagsPath);
    route.stage = request.stage;
    route.modelID = request.modelID;
    route.protocolVersion = std::string(ollamaProtocolVersion);
    route.capabilityFingerprint = std::string(metadataPendingFingerprint);
    route.providerID = request.providerID;
    route.executionLocation = request.executionLocation;
    route.boundary = request.endpointClassification->boundary;
    route.securityClass = request.endpointClassification->securityClass;
    route.validatedAt = environment.wallClock();

    std::string body;
    try {
        auto performing =
            transport.perform(modelListRequest(ollama::ollamaTagsPath), route, request.authorization, nullptr);
        body = co_await std::move(performing);
    } catch (...) {
        rethrowModelListFailure<ollama::OllamaTransportFailure>(std::current_exception());
    }
    const auto entries = decodeOllamaModelList(body);
    const bool listed = std::ranges::any_of(
        entries, [&](const OllamaModelEntry& entry) { return ollamaEntryMatches(entry, request.modelID); });
    if (!listed)
        fail(Fetch::protocolViolation);
    co_return makeSyntheticCapabilities(request, ollamaProtocolVersion, "ollama-native", ollama::ollamaChatPath);
}

runtime::Awaitable<external::ProviderCapabilitiesResponse>
ExternalTransportCapabilityFetcher::fetchExternal(ProviderCapabilityRequest request) const
{
    if (!request.endpointClassification || !isConsistentClassification(*request.endpointClassification))
        throw ExternalProviderTransportFailure(ExternalProviderTransportFailure::Case::invalidRoute);
    const auto securityClass = request.endpointClassification->securityClass;
    auto validating = transport_->validateRoute(request.origin, securityClass);
    co_await std::move(validating);
    auto fetching = transport_->fetchCapabilities(request.origin, securityClass, request.authorization);
    co_return co_await std::move(fetching);
}

}  // namespace velmora::providers
