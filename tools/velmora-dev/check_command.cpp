// velmora-dev check: the availability check of a profile's stages as the application runs it, with
// the one checker, the capability fetch per protocol and, for a cloud stage, the consent steps of
// a commit in a temporary profile store. A cloud stage only prints what would be sent unless
// --accept is given. The key is read from the variable the profile names and never printed.

#include "consent/credentials/keychain_credential_store.hpp"
#include "consent/credentials/referenced_credentials.hpp"
#include "consent/evidence/capability_consent_evidence.hpp"
#include "consent/lan/lan_http_consent.hpp"
#include "consent/lifecycle/cloud_consent_lifecycle_coordinator.hpp"
#include "models/store/model_profile_store.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/files/files.hpp"
#include "platform/json/json.hpp"
#include "platform/keychain/in_memory_keychain_backend.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/availability/availability_checker.hpp"
#include "providers/availability/capability_fetch.hpp"
#include "providers/descriptors/descriptor_catalog.hpp"
#include "providers/descriptors/provider_descriptor.hpp"
#include "providers/gemini/gemini_factory.hpp"
#include "providers/openai/factories/openai_translation_factories.hpp"
#include "providers/openai/transport/openai_transport.hpp"
#include "providers/semantic/semantic_validator.hpp"
#include "runtime/main_thread.hpp"
#include "tools/velmora-dev/argument_values.hpp"
#include "tools/velmora-dev/dev_semantic_validator.hpp"
#include "tools/velmora-dev/provider_profile.hpp"
#include "tools/velmora-dev/stop_signals.hpp"
#include "tools/velmora-dev/subcommand.hpp"
#include "tools/velmora-dev/terminal_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace velmora::dev {

namespace {

namespace fs = std::filesystem;
using models::ExecutionLocation;
using models::ModelStage;
using namespace providers;

// Passes every fetch on and keeps what the last one answered, for printing.
struct RecordingFetcher final : ProviderCapabilityFetching {
    std::shared_ptr<ProviderCapabilityFetching> inner;
    std::mutex mutex;
    std::optional<external::ProviderCapabilitiesResponse> document;
    std::string error;

    runtime::Awaitable<external::ProviderCapabilitiesResponse>
    fetchCapabilities(ProviderCapabilityRequest request) override
    {
        try {
            auto fetching = inner->fetchCapabilities(std::move(request));
            auto answer = co_await std::move(fetching);
            std::lock_guard lock(mutex);
            document = answer;
            co_return answer;
        } catch (const std::exception& failure) {
            std::lock_guard lock(mutex);
            error = failure.what();
            throw;
        }
    }
};

std::string flagList(const external::ExternalProviderModelCapabilities& flags)
{
    std::vector<std::string_view> set;
    const std::pair<bool, std::string_view> all[] = {{flags.volatileResults, "volatileResults"},
                                                     {flags.finalResults, "finalResults"},
                                                     {flags.sequenceAcknowledgement, "sequenceAcknowledgement"},
                                                     {flags.snapshotFinalize, "snapshotFinalize"},
                                                     {flags.finalizeThroughSequence, "finalizeThroughSequence"},
                                                     {flags.batch, "batch"},
                                                     {flags.segmentIdentity, "segmentIdentity"},
                                                     {flags.idempotency, "idempotency"},
                                                     {flags.cancellation, "cancellation"}};
    for (const auto& [on, name] : all)
        if (on)
            set.push_back(name);
    return fmt::format("{}", fmt::join(set, " "));
}

void printDocument(const external::ProviderCapabilitiesResponse& document, ModelStage stage, const std::string& modelID)
{
    fmt::print("  document: label {}, service {}\n", escapedControls(document.protocolVersion),
               escapedControls(document.serviceID.value_or("-")));
    for (const auto& entry : document.stages) {
        if (entry.stage != stage)
            continue;
        fmt::print("    path {}\n", escapedControls(entry.path));
        for (const auto& model : entry.models)
            if (model.modelID == modelID)
                fmt::print("    model {}: flags {}; fingerprint {}\n", escapedControls(model.modelID),
                           flagList(model.capabilities),
                           document.capabilityFingerprint(stage, model.modelID).value_or("none"));
    }
}

void printStatus(const AvailabilityCheckCompletion& completion, const core::LanguageDirection& checked)
{
    if (const auto* route = completion.status.route()) {
        fmt::print("  status: available, route {}{} (protocol {}, fingerprint {})\n", route->origin.url(),
                   route->rootAbsolutePath, route->protocolVersion, route->capabilityFingerprint);
        fmt::print("  route fingerprint: {}\n", route->routeFingerprint());
        if (completion.metadataValidationReceipt)
            fmt::print("  receipt: intent {}, draft {}\n",
                       platform::uuidString(completion.metadataValidationReceipt->validationIntentID),
                       platform::uuidString(completion.metadataValidationReceipt->draftID));
    } else if (const auto* failure = completion.status.failure()) {
        fmt::print("  status: unavailable, {}: {}\n", toString(failure->code), failure->userMessage);
        if (failure->code == ModelProviderFailureCode::capabilityMismatch) {
            const bool transcription = completion.stage == models::ModelStage::transcription;
            const auto named = [&](const core::LanguageDirection& direction) {
                return transcription ? direction.source.rawValue
                                     : direction.source.rawValue + " -> " + direction.target.rawValue;
            };
            std::string offered;
            for (const auto& direction : completion.offeredDirections)
                offered += (offered.empty() ? "" : ", ") + named(direction);
            fmt::print("  not offered: {}; offered instead: {}\n", named(checked), offered.empty() ? "none" : offered);
        }
    } else {
        fmt::print("  status: timedOut\n");
    }
}

void printRecord(const ProviderStageCapabilityRecord& record)
{
    fmt::print("  record: {}, probe kind {}, protocol {}, capability fingerprint {}\n",
               boost::json::serialize(boost::json::value_from(record.status)),
               boost::json::serialize(boost::json::value_from(record.semanticProbeKind)), record.protocolVersion,
               record.capabilityFingerprint.value_or("none"));
    fmt::print("    pair {} -> {}, limits {} segments / {} bytes, verified at {:.3f}\n",
               record.languagePair.source.rawValue,
               record.languagePair.target ? record.languagePair.target->rawValue : std::string("-"),
               record.limits.maxSegmentsPerRequest, record.limits.maxUTF8BytesPerRequest,
               record.verifiedAt ? record.verifiedAt->secondsSinceReference : 0.0);
}

// The steps a commit takes after a passed availability check: the validation-scoped consent, a
// fresh content scope and the semantic gate of this one validation, then the probe.
struct ProbeSetting {
    const CloudStageSemanticValidating* validator = nullptr;
    consent::CloudConsentLifecycleCoordinator* coordinator = nullptr;
    std::shared_ptr<consent::ProviderAuthorizationLease> lease;
    std::string disclosureVersion;
    platform::Uuid intentID{};
};

runtime::Awaitable<bool> runProbe(const ProbeSetting& setting, const models::ModelProfile& profile, ModelStage stage,
                                  const AvailabilityCheckCompletion& completion,
                                  const core::LanguageDirection& direction)
{
    const auto* route = completion.status.route();
    const auto probeOperationID = platform::randomUuid();
    const auto consentID = platform::randomUuid();
    auto& coordinator = *setting.coordinator;
    coordinator.persistValidationConsents(profile, stage, setting.disclosureVersion, setting.intentID, probeOperationID,
                                          completion.metadataValidationReceipt, Date::now(), consentID);
    const auto identity = coordinator.authorizeSemanticProbe(consentID, profile, stage, setting.disclosureVersion,
                                                             setting.intentID, probeOperationID, Date::now());
    if (!identity) {
        fmt::print("  semantic probe: the consent ledger refused the probe ({})\n", static_cast<int>(identity.error()));
        co_return false;
    }
    fmt::print("  consent: validation record {} written, probe operation {}\n", platform::uuidString(consentID),
               platform::uuidString(probeOperationID));
    const SemanticValidationContentIdentity content{setting.intentID,   probeOperationID,          profile.revision,
                                                    profile.providerID, route->routeFingerprint(), stage};
    auto scope = std::make_shared<SemanticValidationContentScope>();
    const auto generation = scope->activate(content);
    consent::ProviderConsentEgressGate::Parameters gate;
    gate.phase = consent::ProviderConsentEgressGate::Phase::semanticContent;
    gate.evidence = consent::CapabilityConsentEvidence::fromSemanticValidationConsent(*identity);
    gate.profileID = profile.id;
    gate.profileRevision = profile.revision;
    gate.providerID = profile.providerID;
    gate.stage = stage;
    gate.modelID = route->modelID;
    gate.routeFingerprint = route->capabilityFingerprint;
    gate.expectedOperationID = probeOperationID;
    gate.expectedLogicalRequestID = setting.intentID;
    gate.authorityFence = coordinator.currentEgressFence(setting.intentID);
    CloudStageSemanticValidationRequest request{profile,
                                                stage,
                                                *route,
                                                setting.lease,
                                                *identity,
                                                content,
                                                SemanticValidationContentRegistration(content, generation, scope),
                                                consent::ProviderConsentEgressGate(std::move(gate)),
                                                direction};
    fmt::print("  semantic probe: {} (synthetic content of scope generation {})\n",
               stage == ModelStage::translation ? "the two sample sentences" : "the probe tone", generation);
    auto validating = setting.validator->validate(std::move(request));
    const auto answer = co_await std::move(validating);
    if (!answer) {
        fmt::print("  probe failure: {}: {}\n", toString(answer.error().code), answer.error().userMessage);
        co_return false;
    }
    printRecord(*answer);
    co_return true;
}

struct CheckRun {
    DevProfile file;
    std::optional<ModelStage> onlyStage;
    bool accept = false;
    core::LanguageDirection direction;
};

runtime::Awaitable<int> check(CheckRun run, fs::path folder, runtime::Executor workers)
{
    const auto& file = run.file;
    defaults::UserDefaults defaults(folder / "defaults.json");
    const auto [environment, openAIOrigin, geminiOrigin] =
        profileEnvironment(&file, workers, std::make_shared<consent::LANHTTPConsentStore>(defaults));
    auto externalClient = externalClientOf(environment);
    auto recording = std::make_shared<RecordingFetcher>();
    recording->inner = std::make_shared<ExternalTransportCapabilityFetcher>(
        externalClient, CapabilityFetchEnvironment{environment, openAIOrigin, geminiOrigin});

    // A temporary profile store with the consent ledger of a commit over it.
    const auto catalog = ProviderDescriptorCatalog::builtIn();
    models::ModelProfileStore store(defaults, catalog, [direction = run.direction] { return direction; });
    store.loadDocument();
    consent::ReferencedCredentialsBox box;
    box.update(store.document());
    auto credentials = std::make_shared<consent::KeychainCredentialStore>(
        std::make_shared<platform::keychain::InMemoryKeychainBackend>());
    consent::CloudConsentLifecycleCoordinator coordinator(store, credentials, catalog, box.reader());

    ProviderAvailabilityCheckerSettings settings;
    settings.executor = workers;
    settings.fetcher = recording;
    settings.hostLookup = environment.hostLookup;
    settings.consentCoordinator = &coordinator;
    ProviderAvailabilityChecker checker(std::move(settings));

    const auto validator = makeDevSemanticValidator(environment, openAIOrigin, geminiOrigin, externalClient, workers);

    models::ModelProfile profile;
    profile.id = models::ModelProfileID{"velmora-dev-check"};
    profile.revision = 1;
    profile.displayName = "velmora-dev check";
    profile.providerID = ProviderID{file.provider};
    profile.executionLocation = file.executionLocation;
    if (file.provider == providerIDs::openAIOfficial)
        profile.endpointOrigin = openAIOrigin;
    else if (file.provider == providerIDs::geminiOfficial)
        profile.endpointOrigin = geminiOrigin;
    else if (file.origin)
        if (auto origin = ValidatedProviderOrigin::fromURL(*file.origin))
            profile.endpointOrigin = *origin;
    for (const auto& [name, model] : file.models) {
        const auto stage = json::enumFromString<ModelStage>(name);
        if (!stage || (run.onlyStage && *stage != *run.onlyStage))
            continue;
        models::StageConfiguration configuration{*stage, model, run.direction.source, std::nullopt,
                                                 "",     "",    std::nullopt};
        if (*stage == ModelStage::translation)
            configuration.targetLanguage = run.direction.target;
        profile.stageConfigurations[*stage] = configuration;
    }
    if (profile.stageConfigurations.empty())
        throw std::runtime_error("the profile names no model for the stage");

    const bool cloud = profile.executionLocation == ExecutionLocation::cloudService;
    if (cloud) {
        auto cleaning = coordinator.performStartupCleanup();
        co_await std::move(cleaning);
    }
    int status = 0;
    std::int64_t generation = 0;
    for (const auto& [stage, configuration] : profile.stageConfigurations) {
        fmt::print("stage {} (model {}, {} -> {})\n", json::enumToString(stage), escapedControls(configuration.modelID),
                   escapedShortened(run.direction.source.rawValue, 64),
                   escapedShortened(run.direction.target.rawValue, 64));
        if (!profile.endpointOrigin) {
            fmt::print("  origin: none usable in the profile\n");
            status = 1;
            continue;
        }
        const auto& origin = *profile.endpointOrigin;
        const auto validated = ProviderEndpointValidator::validateOrigin(origin.url(), profile.executionLocation);
        fmt::print("  origin: {} {}\n", origin.url(),
                   validated ? std::string("passes the endpoint rules")
                             : "refused: " + std::string(toString(validated.error())));
        if (cloud)
            fmt::print("  classification: publicCloud cloudHTTPS (by its text; the transport vets the name)\n");
        else if (auto local = EndpointBoundaryClassification::classifyLocalService(origin.scheme, origin.host))
            fmt::print("  classification: {} {}\n", toString(local->boundary), toString(local->securityClass));
        fmt::print("  request: GET {}{}\n", origin.url(), metadataProbePath(profile.providerID));

        std::optional<consent::DraftConsentAcceptance> draft;
        std::shared_ptr<consent::ProviderAuthorizationLease> lease;
        ProbeSetting probe{validator.get(), &coordinator};
        if (!file.keyEnvironmentVariable.empty() && cloud) {
            const char* key = std::getenv(file.keyEnvironmentVariable.c_str());
            if (key == nullptr || *key == '\0')
                throw std::runtime_error("the key variable " + file.keyEnvironmentVariable + " is not set");
            lease = credentials->draftLease(
                std::make_shared<const platform::keychain::SecretBytes>(platform::keychain::SecretBytes::fromText(key)),
                stage);
        }
        if (cloud) {
            fmt::print("  would send: the provider, model and stage, with the key from ${}, to {}\n",
                       file.keyEnvironmentVariable.empty() ? "(none)" : file.keyEnvironmentVariable, origin.url());
            fmt::print("  then the semantic probe: {}\n",
                       stage == ModelStage::translation ? "two fixed sample sentences to translate"
                                                        : "0.1 s of a synthetic 440 Hz tone to transcribe");
            if (!run.accept) {
                fmt::print("  stopped: nothing was sent (--accept takes the consent steps and asks the service)\n");
                continue;
            }
            const auto* descriptor = catalog.descriptor(profile.providerID);
            const auto intentID = platform::randomUuid();
            if (!coordinator.beginValidationIntent(intentID, profile.id, {stage}))
                throw std::runtime_error("the consent ledger refused a validation intent");
            consent::DraftConsentAcceptance accepted;
            accepted.draftID = platform::randomUuid();
            accepted.profileID = profile.id;
            accepted.proposedRevision = profile.revision;
            accepted.providerID = profile.providerID;
            accepted.endpointOrigin = origin;
            accepted.stage = stage;
            accepted.modelID = configuration.modelID;
            accepted.configurationFingerprint = consent::CloudStageConfigurationFingerprint::of(configuration);
            accepted.metadataClasses = consent::allMetadataClasses();
            accepted.contentDataClasses = consent::requiredDataClasses(stage);
            accepted.disclosureVersion =
                descriptor && descriptor->privacyDisclosureVersion ? *descriptor->privacyDisclosureVersion : "";
            accepted.draftConsentAcceptedAt = Date::now();
            draft = coordinator.draftAcceptance(accepted);
            probe.lease = lease;
            probe.disclosureVersion = accepted.disclosureVersion;
            probe.intentID = intentID;
            coordinator.draftBelongsToIntent(draft->draftID, intentID);
            fmt::print("  consent: temporary profile store {}, intent {}, draft {} accepted (disclosure {})\n",
                       (folder / "defaults.json").string(), platform::uuidString(intentID),
                       platform::uuidString(draft->draftID), accepted.disclosureVersion);
        }
        {
            std::lock_guard lock(recording->mutex);
            recording->document.reset();
            recording->error.clear();
        }
        auto checking = checker.checkAvailability(profile, stage, ++generation, draft, lease, run.direction);
        const auto completion = co_await std::move(checking);
        {
            std::lock_guard lock(recording->mutex);
            if (recording->document)
                printDocument(*recording->document, stage, configuration.modelID);
            else if (!recording->error.empty())
                fmt::print("  fetch failure: {}\n", recording->error);
        }
        printStatus(completion, run.direction);
        if (!completion.status.isAvailable())
            status = 1;
        else if (cloud) {
            auto probing = runProbe(probe, profile, stage, completion, run.direction);
            if (!co_await std::move(probing))
                status = 1;
        }
    }
    co_return status;
}

}  // namespace

int runCheck(std::span<const std::string> arguments)
{
    CheckRun run;
    std::optional<std::string> profilePath;
    std::optional<std::string> from;
    std::optional<std::string> to;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (argument == "--profile" && hasValue)
            profilePath = arguments[++i];
        else if (argument == "--stage" && hasValue) {
            run.onlyStage = stageArgument("check", arguments[++i]);
            if (!run.onlyStage)
                return usageError;
        } else if ((argument == "--from" || argument == "--to") && hasValue) {
            auto tag = languageTagArgument("check", argument, arguments[++i]);
            if (!tag)
                return usageError;
            (argument == "--from" ? from : to) = std::move(tag);
        } else if (argument == "--accept")
            run.accept = true;
        else
            return printUsage("check");
    }
    if (!profilePath)
        return printUsage("check");
    try {
        run.file = readProfile(*profilePath);
        run.direction = {{from.value_or(run.file.source)}, {to.value_or(run.file.target)}};
        // Interrupted, the check's work is dropped with its loop and the folder goes as at any end.
        const StopSignalClaim claim;
        const auto made = files::TemporaryFolder::make("velmora-dev-check");
        if (!made)
            throw std::runtime_error(fmt::format("cannot make a temporary folder: {}", made.error().message()));
        const auto& folder = made->path();
        runtime::WorkerPool workers(2);
        boost::asio::io_context io;
        const StopSignalClaim stopLoop([&io](int) { io.stop(); });
        runtime::MainThread::bind(io.get_executor());
        int status = 1;
        std::exception_ptr error;
        boost::asio::co_spawn(io, check(run, folder, workers.executor()), [&](std::exception_ptr thrown, int answered) {
            error = thrown;
            status = answered;
        });
        io.run();
        runtime::MainThread::unbind();
        workers.stop();
        workers.join();
        throwIfStopSignal();
        if (error)
            std::rethrow_exception(error);
        return status;
    } catch (const StopSignalReceived&) {
        throw;
    } catch (const std::exception& failure) {
        fmt::print(stderr, "velmora-dev check: {}\n", escapedControls(failure.what()));
        return 1;
    }
}

}  // namespace velmora::dev
