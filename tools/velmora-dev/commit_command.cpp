// velmora-dev commit / recheck: a profile file committed through the profile commit coordinator as
// the application runs it, into the profile store of a folder of the developer's choice, and a
// saved profile of that folder re-checked. Keys live under the developer keychain service (the
// application's service followed by ".dev"), never the application's; the key is read from the
// variable the profile names and never printed.

#include "consent/credentials/keychain_credential_store.hpp"
#include "consent/credentials/referenced_credentials.hpp"
#include "consent/lan/lan_http_consent.hpp"
#include "consent/lifecycle/cloud_consent_lifecycle_coordinator.hpp"
#include "models/commit/coordinator/cloud_profile_commit_coordinator.hpp"
#include "models/drafts/profile_draft.hpp"
#include "models/store/model_profile_store.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/json/json.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/availability/availability_checker.hpp"
#include "providers/availability/capability_fetch.hpp"
#include "providers/descriptors/descriptor_catalog.hpp"
#include "providers/gemini/gemini_factory.hpp"
#include "providers/openai/factories/openai_translation_factories.hpp"
#include "runtime/main_thread.hpp"
#include "tools/velmora-dev/argument_values.hpp"
#include "tools/velmora-dev/dev_commit_services.hpp"
#include "tools/velmora-dev/dev_semantic_validator.hpp"
#include "tools/velmora-dev/provider_profile.hpp"
#include "tools/velmora-dev/subcommand.hpp"
#include "tools/velmora-dev/terminal_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

namespace velmora::dev {

namespace {

namespace fs = std::filesystem;
using models::ExecutionLocation;
using models::ModelStage;
using namespace providers;

const models::ModelProfileID devProfileID{"velmora-dev-commit"};

void printStatus(const ProviderAvailabilityStatus& status)
{
    if (const auto* route = status.route())
        fmt::print("  availability: available, route {}{} (protocol {}, fingerprint {})\n", route->origin.url(),
                   route->rootAbsolutePath, route->protocolVersion, route->capabilityFingerprint);
    else if (const auto* failure = status.failure())
        fmt::print("  availability: unavailable, {}\n", toString(failure->code));
    else
        fmt::print("  availability: timedOut\n");
}

// Prints each check as the coordinator starts and ends it.
struct PrintingChecker final : ModelProviderAvailabilityChecking {
    std::shared_ptr<ProviderAvailabilityChecker> inner;

    runtime::Awaitable<AvailabilityCheckCompletion>
    checkAvailability(models::ModelProfile profile, ModelStage stage, std::int64_t generation,
                      std::optional<consent::DraftConsentAcceptance> draftConsent,
                      AvailabilityAuthorizationLease authorization, core::LanguageDirection direction) override
    {
        const char* lease = authorization == nullptr ? "none"
            : dynamic_cast<const consent::DraftCredentialLease*>(authorization.get()) != nullptr
            ? "draft (key in memory)"
            : "keychain";
        fmt::print("stage {}: generation {}, lease {}\n", json::enumToString(stage), generation, lease);
        auto checking = inner->checkAvailability(std::move(profile), stage, generation, std::move(draftConsent),
                                                 std::move(authorization), std::move(direction));
        auto completion = co_await std::move(checking);
        printStatus(completion.status);
        co_return completion;
    }
};

// Prints the validation-scoped consent each probe runs under and how its record compares with
// what the commit checks it against.
struct PrintingValidator final : CloudStageSemanticValidating {
    std::shared_ptr<const CloudStageSemanticValidating> inner;

    runtime::Awaitable<CloudStageSemanticValidationResult>
    validate(CloudStageSemanticValidationRequest request) const override
    {
        const auto& consent = request.validationConsent;
        fmt::print("  validation consent: {} stage {}, profile revision {}, disclosure {}, intent {}, probe {}\n",
                   consent.providerID.rawValue, json::enumToString(consent.stage), consent.profileRevision,
                   consent.disclosureVersion, platform::uuidString(consent.validationIntentID),
                   platform::uuidString(consent.semanticProbeOperationID));
        const auto profileID = request.profile.id;
        const auto stage = request.stage;
        const auto route = request.route;
        const auto yes = [](bool value) { return value ? "matches" : "DIFFERS"; };
        auto validating = inner->validate(std::move(request));
        auto result = co_await std::move(validating);
        if (result) {
            fmt::print("  record checks: status {}, profile {}, stage {}, route {}, fingerprint {}\n",
                       json::enumToString(result->status), yes(result->profileID == profileID),
                       yes(result->stage == stage), yes(result->route == route),
                       yes(result->capabilityFingerprint == route.capabilityFingerprint));
        }
        co_return result;
    }
};

void printProfile(const models::ModelProfileStore& store, const models::ModelProfileID& id)
{
    const auto profile = store.profile(id);
    if (!profile) {
        fmt::print("stored: no profile {}\n", id.rawValue);
        return;
    }
    fmt::print("stored: profile {} revision {} ({})\n", profile->id.rawValue, profile->revision,
               json::enumToString(profile->executionLocation));
    for (const auto& [stage, configuration] : profile->stageConfigurations)
        fmt::print("  configuration {}: model {}, protocol {}, fingerprint {}\n", json::enumToString(stage),
                   escapedControls(configuration.modelID), escapedControls(configuration.protocolVersion),
                   escapedControls(configuration.capabilityFingerprint));
    for (const auto& [stage, reference] : profile->credentialReferences)
        fmt::print("  credential {}: account {}, stored {}\n", json::enumToString(stage),
                   consent::credentialAccount(reference.credentialID), reference.hasCredential);
    const auto* document = store.document().document();
    if (document == nullptr)
        return;
    for (const auto& record : document->availabilityRecords)
        if (record.profileID == id)
            fmt::print("  availability record {} revision {}: {} generation {}{}\n", json::enumToString(record.stage),
                       record.profileRevision, json::enumToString(record.status), record.generation,
                       record.safeDiagnosticCode ? ", code " + *record.safeDiagnosticCode : std::string());
    for (const auto& record : document->consentRecords)
        if (record.profileID == id)
            fmt::print("  consent record {}: {} revision {}, {}\n", json::enumToString(record.stage),
                       record.scope == consent::CloudConsentScope::active ? "active" : "validationScoped",
                       record.profileRevision,
                       record.decision == consent::ConsentDecision::accepted ? "accepted" : "revoked");
}

struct Services {
    std::shared_ptr<defaults::UserDefaults> defaults;
    std::unique_ptr<models::ModelProfileStore> store;
    consent::ReferencedCredentialsBox box;
    DevCommitServices commit;
};

// The services of the application over the folder's store, the developer keychain service and,
// for a TLS fake, the dial of the profile file.
std::unique_ptr<Services> makeServices(const fs::path& folder, const std::optional<DevProfile>& file,
                                       core::LanguageDirection direction, runtime::Executor workers)
{
    auto services = std::make_unique<Services>();
    services->defaults = std::make_shared<defaults::UserDefaults>(folder / "defaults.json");
    const auto catalog = ProviderDescriptorCatalog::builtIn();
    auto* box = &services->box;
    services->store = std::make_unique<models::ModelProfileStore>(
        *services->defaults, catalog, [direction] { return direction; },
        [box](const models::ModelProfileDocument& saved) { box->update(saved); });
    services->store->loadDocument();
    if (services->store->loadStatus() == models::ModelProfileLoadStatus::corrupt)
        fmt::print("profile document: unreadable, left as stored until the defaults are restored\n");
    box->update(services->store->document());
    services->commit =
        makeDevCommitServices({.store = *services->store,
                               .referencedCredentials = box->reader(),
                               .lanConsents = std::make_shared<consent::LANHTTPConsentStore>(*services->defaults),
                               .file = file ? &*file : nullptr,
                               .direction = [direction] { return direction; },
                               .workers = workers,
                               .printChecks = true,
                               .settings = services->defaults});
    return services;
}

}  // namespace

DevCommitServices makeDevCommitServices(DevCommitSettings settings)
{
    DevCommitServices services;
    const auto [environment, openAIOrigin, geminiOrigin] =
        profileEnvironment(settings.file, settings.workers, settings.lanConsents);
    auto externalClient = externalClientOf(environment);
    const auto catalog = ProviderDescriptorCatalog::builtIn();
    services.credentials = std::make_shared<consent::KeychainCredentialStore>(platform::keychain::makeSealedKeychain(
        std::move(settings.settings), platform::keychain::modelProviderService() + ".dev"));
    services.consent = std::make_shared<consent::CloudConsentLifecycleCoordinator>(
        settings.store, services.credentials, catalog, std::move(settings.referencedCredentials));
    ProviderAvailabilityCheckerSettings checkerSettings;
    checkerSettings.executor = settings.workers;
    checkerSettings.fetcher = std::make_shared<ExternalTransportCapabilityFetcher>(
        externalClient, CapabilityFetchEnvironment{environment, openAIOrigin, geminiOrigin});
    checkerSettings.hostLookup = environment.hostLookup;
    checkerSettings.consentCoordinator = services.consent.get();
    services.checker = std::make_shared<ProviderAvailabilityChecker>(std::move(checkerSettings));

    models::CloudProfileCommitCoordinatorParts parts;
    parts.store = &settings.store;
    parts.credentialStore = services.credentials;
    parts.registry = catalog;
    auto validator =
        makeDevSemanticValidator(environment, openAIOrigin, geminiOrigin, externalClient, settings.workers);
    if (settings.printChecks) {
        auto printing = std::make_shared<PrintingChecker>();
        printing->inner = services.checker;
        parts.availabilityChecker = printing;
        auto printingValidator = std::make_shared<PrintingValidator>();
        printingValidator->inner = std::move(validator);
        parts.semanticValidator = printingValidator;
    } else {
        parts.availabilityChecker = services.checker;
        parts.semanticValidator = std::move(validator);
    }
    parts.consentCoordinator = services.consent.get();
    parts.directionProvider = std::move(settings.direction);
    parts.setCheckerConsentCoordinator = [checker = services.checker](consent::CloudConsentLifecycleCoordinator* c) {
        return checker->setConsentCoordinator(c);
    };
    services.coordinator = std::make_shared<models::CloudProfileCommitCoordinator>(std::move(parts));
    return services;
}

models::ProfileDraft draftOf(const DevProfile& file, const models::ModelProfileStore& store,
                             const models::ModelProfileID& profileID, const std::string& displayName)
{
    const auto stored = store.profile(profileID);
    const auto* descriptor = store.descriptors().descriptor(ProviderID{file.provider});
    if (descriptor == nullptr)
        throw std::runtime_error("the profile file names an unknown provider");
    auto draft = stored ? models::ProfileDraft::editing(*stored) : models::ProfileDraft::makeNew();
    if (!stored || stored->providerID != descriptor->providerID)
        draft = draft.applyingProvider(*descriptor);
    draft.profileID = profileID;
    draft.displayName = displayName;
    draft.executionLocation = file.executionLocation;
    if (file.origin)
        draft.endpointOriginText = *file.origin;
    std::set<ModelStage> named;
    for (const auto& [name, model] : file.models)
        if (const auto stage = json::enumFromString<ModelStage>(name))
            named.insert(*stage);
    // The provider's defaults for each stage the file names, with the file's model.
    for (const auto stage : {ModelStage::transcription, ModelStage::translation}) {
        if (!named.contains(stage)) {
            draft.setStage(stage, false);
            continue;
        }
        if (!draft.stageConfigurations.contains(stage))
            draft.setStage(stage, true);
        draft.stageConfigurations.at(stage).modelID = file.models.at(std::string(json::enumToString(stage)));
    }
    return draft;
}

namespace {

struct CommitRun {
    DevProfile file;
    fs::path folder;
    bool accept = false;
    core::LanguageDirection direction;
};

runtime::Awaitable<int> commit(CommitRun run, runtime::Executor workers)
{
    auto services = makeServices(run.folder, run.file, run.direction, workers);
    auto& store = *services->store;
    auto& coordinator = *services->commit.coordinator;
    // Keys an earlier run left behind go first, from the developer service only.
    auto cleaning = services->commit.consent->performStartupCleanup();
    co_await std::move(cleaning);
    auto draft = draftOf(run.file, store, devProfileID, "velmora-dev commit");
    for (const auto& issue : draft.validationIssues(store.descriptors()))
        fmt::print("draft: {}\n", json::enumToString(issue.code));

    if (draft.executionLocation != ExecutionLocation::cloudService) {
        try {
            store.commit(draft);
        } catch (const std::exception& refused) {
            fmt::print("saved: refused ({})\n", refused.what());
            co_return 1;
        }
        fmt::print("saved: revision {}\n", store.profile(devProfileID)->revision);
        auto checking = coordinator.checkLocalServiceAndCommit(devProfileID, {});
        const auto outcome = co_await std::move(checking);
        fmt::print("outcome: {}\n", models::describe(outcome));
        printProfile(store, devProfileID);
        co_return outcome.kind == models::LocalAvailabilityCheckOutcome::Case::committed ? 0 : 1;
    }

    models::CloudStageCommitRequests requests;
    std::set<ModelStage> stages;
    const auto stored = store.profile(devProfileID);
    for (const auto& [stage, configuration] : draft.stageConfigurations) {
        const auto disclosure = coordinator.cloudProcessingDisclosure(draft, stage);
        if (!disclosure) {
            fmt::print("stage {}: no disclosure (unknown provider or no usable origin)\n", json::enumToString(stage));
            co_return 1;
        }
        fmt::print("disclosure {}: {} model {} at {}:{} (version {})\n", json::enumToString(stage),
                   disclosure->providerDisplayName, disclosure->modelID, disclosure->endpointHost,
                   disclosure->endpointPort, disclosure->disclosureVersion);
        fmt::print("  sent once accepted: {}\n", disclosure->metadataClassesText());
        fmt::print("  sent once subtitles start: {}\n", disclosure->contentDataClassesText());
        const auto& identity = disclosure->identity;
        consent::DraftConsentAcceptance accepted;
        accepted.draftID = platform::randomUuid();
        accepted.profileID = identity.profileID;
        accepted.proposedRevision = identity.proposedRevision;
        accepted.providerID = identity.providerID;
        accepted.endpointOrigin = identity.endpointOrigin;
        accepted.stage = stage;
        accepted.modelID = configuration.modelID;
        accepted.configurationFingerprint = identity.configurationFingerprint;
        accepted.metadataClasses = identity.metadataClasses;
        accepted.contentDataClasses = identity.contentDataClasses;
        accepted.disclosureVersion = identity.disclosureVersion;
        accepted.draftConsentAcceptedAt = Date::now();
        auto credential = models::CloudCredentialInput::keep();
        if (const char* key = run.file.keyEnvironmentVariable.empty()
                ? nullptr
                : std::getenv(run.file.keyEnvironmentVariable.c_str());
            key != nullptr && *key != '\0')
            credential = models::CloudCredentialInput::set(std::make_shared<const platform::keychain::SecretBytes>(
                platform::keychain::SecretBytes::fromText(key)));
        fmt::print("  key: {}\n",
                   credential.isKeep() ? "the stored one" : "new, from $" + run.file.keyEnvironmentVariable);
        requests[stage] = {stage, credential, accepted};
        stages.insert(stage);
    }
    if (!run.accept) {
        fmt::print("stopped: nothing was sent (--accept accepts the disclosures and commits)\n");
        co_return 0;
    }
    const auto intentID = platform::randomUuid();
    if (!services->commit.consent->beginValidationIntent(intentID, devProfileID, stages)) {
        fmt::print("outcome: the consent ledger refused a validation intent\n");
        co_return 1;
    }
    auto committing = coordinator.commitCloudProfile(draft, requests, intentID);
    const auto outcome = co_await std::move(committing);
    if (outcome.profile) {
        // Accounts the commit wrote: those the stored profile did not reference before.
        for (const auto& [stage, reference] : outcome.profile->credentialReferences) {
            const bool before = stored && stored->credentialReferences.contains(stage) &&
                stored->credentialReferences.at(stage).credentialID == reference.credentialID;
            if (!before && reference.hasCredential)
                fmt::print("staged keychain account {}: {}\n", json::enumToString(stage),
                           consent::credentialAccount(reference.credentialID));
        }
    }
    fmt::print("outcome: {}\n", models::describe(outcome));
    if (outcome.profile && stored) {
        std::vector<models::CredentialReference> released;
        for (const auto& [stage, reference] : stored->credentialReferences)
            released.push_back(reference);
        auto releasing = coordinator.releaseCredentials(std::move(released));
        co_await std::move(releasing);
    }
    printProfile(store, devProfileID);
    co_return outcome.kind == models::CloudProfileCommitOutcome::Case::committed ? 0 : 1;
}

struct RecheckRun {
    fs::path folder;
    models::ModelProfileID id;
    std::optional<ModelStage> stage;
    // A fake's profile file, read only for its dial address and certificate authority.
    std::optional<DevProfile> dial;
};

runtime::Awaitable<int> recheck(RecheckRun run, runtime::Executor workers)
{
    auto services = makeServices(run.folder, run.dial, core::LanguageDirection::defaultDirection(), workers);
    auto cleaning = services->commit.consent->performStartupCleanup();
    co_await std::move(cleaning);
    const auto profile = services->store->profile(run.id);
    if (!profile || profile->isBuiltIn || profile->executionLocation == ExecutionLocation::appleOnDevice) {
        fmt::print("outcome: rejected (no saved service profile {})\n", run.id.rawValue);
        co_return 1;
    }
    std::optional<std::set<ModelStage>> stages;
    if (run.stage)
        stages = std::set{*run.stage};
    models::LocalAvailabilityCheckOutcome outcome;
    if (profile->executionLocation == ExecutionLocation::localService) {
        auto checking = services->commit.coordinator->recheckLocalProfile(*profile, stages, {});
        outcome = co_await std::move(checking);
    } else {
        auto checking = services->commit.coordinator->recheckCloudProfile(*profile, stages, {});
        outcome = co_await std::move(checking);
    }
    fmt::print("outcome: {}\n", models::describe(outcome));
    printProfile(*services->store, run.id);
    co_return outcome.kind == models::LocalAvailabilityCheckOutcome::Case::committed ? 0 : 1;
}

template <class Body>
int runOnMain(Body body, std::string_view name)
{
    try {
        runtime::WorkerPool workers(2);
        boost::asio::io_context io;
        runtime::MainThread::bind(io.get_executor());
        int status = 1;
        std::exception_ptr error;
        boost::asio::co_spawn(io, body(workers.executor()), [&](std::exception_ptr thrown, int answered) {
            error = thrown;
            status = answered;
        });
        io.run();
        runtime::MainThread::unbind();
        workers.stop();
        workers.join();
        if (error)
            std::rethrow_exception(error);
        return status;
    } catch (const std::exception& failure) {
        fmt::print(stderr, "velmora-dev {}: {}\n", name, escapedControls(failure.what()));
        return 1;
    }
}

}  // namespace

int runCommit(std::span<const std::string> arguments)
{
    CommitRun run;
    std::optional<std::string> profilePath;
    std::optional<std::string> folder;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (argument == "--profile" && hasValue)
            profilePath = arguments[++i];
        else if (argument == "--config" && hasValue)
            folder = arguments[++i];
        else if (argument == "--accept")
            run.accept = true;
        else
            return printUsage("commit");
    }
    if (!profilePath || !folder)
        return printUsage("commit");
    try {
        run.file = readProfile(*profilePath);
    } catch (const std::exception& failure) {
        fmt::print(stderr, "velmora-dev commit: {}\n", escapedControls(failure.what()));
        return 1;
    }
    run.direction = {{run.file.source}, {run.file.target}};
    run.folder = *folder;
    std::error_code ignored;
    fs::create_directories(run.folder, ignored);
    return runOnMain([run](runtime::Executor workers) { return commit(run, workers); }, "commit");
}

int runRecheck(std::span<const std::string> arguments)
{
    RecheckRun run;
    std::optional<std::string> folder;
    std::optional<std::string> id;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (argument == "--config" && hasValue)
            folder = arguments[++i];
        else if (argument == "--profile" && hasValue) {
            try {
                run.dial = readProfile(arguments[++i]);
            } catch (const std::exception& failure) {
                fmt::print(stderr, "velmora-dev recheck: {}\n", escapedControls(failure.what()));
                return 1;
            }
        } else if (argument == "--stage" && hasValue) {
            run.stage = stageArgument("recheck", arguments[++i]);
            if (!run.stage)
                return usageError;
        } else if (!id && !argument.starts_with("--"))
            id = argument;
        else
            return printUsage("recheck");
    }
    if (!folder || !id)
        return printUsage("recheck");
    run.folder = *folder;
    run.id = models::ModelProfileID{*id};
    return runOnMain([run](runtime::Executor workers) { return recheck(run, workers); }, "recheck");
}

}  // namespace velmora::dev
