// The commit coordinator as the application builds it, end to end: the availability checker and
// semantic validator over the external transport, against the loopback external-compatible fake
// (a cloud service under a name of the test certificate that the host seam dials at 127.0.0.1, or a
// local service over plain HTTP), the profile store in temporary XDG folders, the consent
// coordinator, and the keychain credential store over the private Secret Service of the test run.
#include "consent/credentials/keychain_credential_store.hpp"
#include "consent/credentials/referenced_credentials.hpp"
#include "consent/lan/lan_http_consent.hpp"
#include "consent/lifecycle/cloud_consent_lifecycle_coordinator.hpp"
#include "models/commit/coordinator/cloud_profile_commit_coordinator.hpp"
#include "models/drafts/profile_draft.hpp"
#include "models/store/model_profile_store.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/files/files.hpp"
#include "platform/keychain/keychain_backend.hpp"
#include "platform/net/test_certificates.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/availability/availability_checker.hpp"
#include "providers/availability/capability_fetch.hpp"
#include "providers/external/fake/external_fake.hpp"
#include "providers/external/transport/transport_client.hpp"
#include "providers/identity/provider_id.hpp"
#include "providers/registry/provider_registry.hpp"
#include "providers/semantic/probe_adapter.hpp"
#include "providers/semantic/semantic_validator.hpp"
#include "providers/semantic/transport_pool.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace velmora::models {

inline void PrintTo(const CloudProfileCommitOutcome& outcome, std::ostream* os) { *os << describe(outcome); }
inline void PrintTo(const LocalAvailabilityCheckOutcome& outcome, std::ostream* os) { *os << describe(outcome); }

namespace {

namespace fs = std::filesystem;
namespace fake = providers::external::testing;
using consent::CloudConsentScope;
using namespace std::chrono_literals;
using CommitOutcome = CloudProfileCommitOutcome;
using LocalOutcome = LocalAvailabilityCheckOutcome;

constexpr auto transcription = ModelStage::transcription;
constexpr auto translation = ModelStage::translation;
constexpr std::string_view cloudHost = "external.velmora.test";

std::string randomHex()
{
    auto text = platform::uuidString(platform::randomUuid());
    std::erase(text, '-');
    return text.substr(0, 12);
}

// The host seam: every name is admitted at the fake's loopback address. `lookupAnswer`, when set, is
// what a lookup of a name answers instead (a name the system resolves to a public address), while
// a connection still reaches the fake.
struct LoopbackDial final : providers::CloudHostAddressLookup, providers::CloudHostResolving {
    runtime::Awaitable<std::vector<providers::ResolvedIPAddress>> addresses(std::string) override
    {
        if (lookupAnswer)
            co_return *lookupAnswer;
        co_return loopback();
    }
    runtime::Awaitable<std::vector<providers::ResolvedIPAddress>> resolve(std::string) override
    {
        co_return loopback();
    }
    static std::vector<providers::ResolvedIPAddress> loopback()
    {
        return {*providers::ResolvedIPAddress::fromLiteral("127.0.0.1")};
    }
    std::optional<std::vector<providers::ResolvedIPAddress>> lookupAnswer;
};

class CommitIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* bus = std::getenv("VELMORA_TEST_SECRET_SERVICE_BUS");
        VELMORA_REQUIRE_SERVICE(
            bus != nullptr && *bus != '\0' ? "" : "no private Secret Service; run the tests through scripts/test.sh");
        busAddress.emplace("DBUS_SESSION_BUS_ADDRESS", bus);
        main.joinBeforeShutdown(workers);
        dataHome.emplace("XDG_DATA_HOME", (root.path() / "data").c_str());
        configHome.emplace("XDG_CONFIG_HOME", (root.path() / "config").c_str());
        const auto folders = files::AppFolders::fromEnvironment();
        ASSERT_TRUE(files::ensureDirectory(folders.config));
        defaults = std::make_unique<defaults::UserDefaults>(folders.defaultsFile());
        const auto catalog = providers::ProviderDescriptorCatalog::builtIn();
        store = std::make_unique<ModelProfileStore>(
            *defaults, catalog, [] { return core::LanguageDirection::defaultDirection(); },
            [this](const ModelProfileDocument& saved) { box.update(saved); });
        store->loadDocument();
        box.update(store->document());

        // The keys sealed in the test's own settings file, under the test run's keyring.
        keychain =
            platform::keychain::makeSealedKeychain(std::make_shared<defaults::UserDefaults>(folders.defaultsFile()),
                                                   platform::keychain::modelProviderService(), 30s);
        credentialStore = std::make_shared<consent::KeychainCredentialStore>(keychain);
        consentCoordinator =
            std::make_unique<consent::CloudConsentLifecycleCoordinator>(*store, credentialStore, catalog, box.reader());

        providers::ProviderEnvironment environment;
        environment.executor = workers.executor();
        environment.cloudResolver = dial;
        environment.hostLookup = dial;
        environment.trust = {platform::net::testing::TestCertificates::get().authorityPem};
        environment.lanHTTPConsentStore = std::make_shared<consent::LANHTTPConsentStore>(*defaults);
        providers::external::ExternalProviderTransportSettings transportSettings;
        transportSettings.executor = workers.executor();
        transportSettings.trust = environment.trust;
        transportSettings.cloudHostResolver = dial;
        transportSettings.hostLookup = dial;
        transportSettings.lanHTTPConsentStore = environment.lanHTTPConsentStore;
        auto transport = std::make_shared<providers::external::ExternalProviderTransportClient>(transportSettings);

        providers::ProviderAvailabilityCheckerSettings checkerSettings;
        checkerSettings.executor = workers.executor();
        checkerSettings.fetcher = std::make_shared<providers::ExternalTransportCapabilityFetcher>(
            transport, providers::CapabilityFetchEnvironment::live(environment));
        checkerSettings.hostLookup = dial;
        checkerSettings.consentCoordinator = consentCoordinator.get();
        checker = std::make_shared<providers::ProviderAvailabilityChecker>(std::move(checkerSettings));

        providers::CloudProviderSemanticValidator::Settings validatorSettings;
        validatorSettings.registry = providers::ProviderRegistry::builtIn();
        validatorSettings.adapter = std::make_shared<providers::DefaultCloudSemanticProbeAdapter>(
            nullptr, nullptr, std::make_shared<providers::OpenAICompatibleTransportPool>(environment), transport);
        validatorSettings.executor = workers.executor();

        CloudProfileCommitCoordinatorParts parts;
        parts.store = store.get();
        parts.credentialStore = credentialStore;
        parts.availabilityChecker = checker;
        parts.registry = catalog;
        parts.semanticValidator =
            std::make_shared<const providers::CloudProviderSemanticValidator>(std::move(validatorSettings));
        parts.consentCoordinator = consentCoordinator.get();
        parts.directionProvider = [] { return core::LanguageDirection::defaultDirection(); };
        parts.setCheckerConsentCoordinator = [checker = checker](consent::CloudConsentLifecycleCoordinator* c) {
            return checker->setConsentCoordinator(c);
        };
        coordinator = std::make_unique<CloudProfileCommitCoordinator>(std::move(parts));
        main.run(consentCoordinator->performStartupCleanup());
    }

    std::shared_ptr<const platform::keychain::SecretBytes> newKey()
    {
        keys.push_back("sk-velmora-" + randomHex());
        return std::make_shared<const platform::keychain::SecretBytes>(
            platform::keychain::SecretBytes::fromText(keys.back()));
    }

    // Both stages of the fake's models at `origin`.
    ProfileDraft newDraft(const std::string& id, ExecutionLocation location, const std::string& origin) const
    {
        const auto* descriptor = store->descriptors().descriptor(
            providers::ProviderID{std::string(providers::providerIDs::externalCompatible)});
        auto draft = ProfileDraft::makeNew().applyingProvider(*descriptor);
        draft.profileID = ModelProfileID{id};
        draft.displayName = id;
        draft.executionLocation = location;
        draft.endpointOriginText = origin;
        for (const auto stage : {transcription, translation}) {
            if (!draft.stageConfigurations.contains(stage))
                draft.setStage(stage, true);
        }
        draft.stageConfigurations.at(transcription).modelID = fake::fakeTranscriptionModel;
        draft.stageConfigurations.at(translation).modelID = fake::fakeTranslationModel;
        return draft;
    }

    static std::string cloudOrigin(const fake::ExternalFakeService& service)
    {
        return fmt::format("https://{}:{}", cloudHost, service.port());
    }

    // Accepts each stage's disclosure as the editor shows it and begins the intent, then commits.
    CommitOutcome commit(const ProfileDraft& draft, std::map<ModelStage, CloudCredentialInput> credentials)
    {
        CloudStageCommitRequests requests;
        std::set<ModelStage> stages;
        for (const auto& [stage, credential] : credentials) {
            const auto disclosure = coordinator->cloudProcessingDisclosure(draft, stage);
            EXPECT_TRUE(disclosure.has_value());
            if (!disclosure)
                return CommitOutcome::rejected();
            const auto& identity = disclosure->identity;
            consent::DraftConsentAcceptance accepted;
            accepted.draftID = platform::randomUuid();
            accepted.profileID = identity.profileID;
            accepted.proposedRevision = identity.proposedRevision;
            accepted.providerID = identity.providerID;
            accepted.endpointOrigin = identity.endpointOrigin;
            accepted.stage = stage;
            accepted.modelID = draft.stageConfigurations.at(stage).modelID;
            accepted.configurationFingerprint = identity.configurationFingerprint;
            accepted.metadataClasses = identity.metadataClasses;
            accepted.contentDataClasses = identity.contentDataClasses;
            accepted.disclosureVersion = identity.disclosureVersion;
            accepted.draftConsentAcceptedAt = Date::now();
            requests[stage] = {stage, credential, accepted};
            stages.insert(stage);
        }
        const auto intentID = platform::randomUuid();
        EXPECT_TRUE(consentCoordinator->beginValidationIntent(intentID, draft.profileID, stages));
        auto outcome = main.run(coordinator->commitCloudProfile(draft, requests, intentID));
        EXPECT_FALSE(consentCoordinator->isValidationIntentCurrent(intentID)) << "every exit retires the intent";
        return outcome;
    }

    const ModelProfileDocument& document() const { return *store->document().document(); }

    std::vector<consent::CloudProcessingConsent> consents(const ModelProfileID& id, CloudConsentScope scope) const
    {
        std::vector<consent::CloudProcessingConsent> found;
        for (const auto& record : document().consentRecords)
            if (record.profileID == id && record.scope == scope)
                found.push_back(record);
        return found;
    }

    std::vector<AvailabilityRecord> records(const ModelProfileID& id) const
    {
        std::vector<AvailabilityRecord> found;
        for (const auto& record : document().availabilityRecords)
            if (record.profileID == id)
                found.push_back(record);
        std::ranges::sort(found, {}, [](const AvailabilityRecord& record) { return record.stage; });
        return found;
    }

    std::vector<std::string> keychainAccounts() const
    {
        auto accounts = keychain->listAccounts().value_or(std::vector<std::string>{"<list failed>"});
        std::ranges::sort(accounts);
        return accounts;
    }

    static std::vector<std::string> accountsOf(const ModelProfile& profile)
    {
        std::vector<std::string> accounts;
        for (const auto& [stage, reference] : profile.credentialReferences)
            accounts.push_back(consent::credentialAccount(reference.credentialID));
        std::ranges::sort(accounts);
        return accounts;
    }

    // No key handed to the coordinator shows in a log line or in any file under the XDG folders.
    void expectNoKeyWritten()
    {
        const auto logged = log.text();
        std::vector<std::pair<fs::path, std::string>> written;
        for (const auto& entry : fs::recursive_directory_iterator(root.path()))
            if (entry.is_regular_file()) {
                std::ifstream in(entry.path(), std::ios::binary);
                written.emplace_back(entry.path(), std::string(std::istreambuf_iterator<char>(in), {}));
            }
        EXPECT_FALSE(written.empty()) << "the profile document is written under the XDG folders";
        for (const auto& key : keys) {
            EXPECT_EQ(logged.find(key), std::string::npos) << "a key was logged";
            for (const auto& [path, bytes] : written)
                EXPECT_EQ(bytes.find(key), std::string::npos) << "a key was written to " << path;
        }
    }

    LogCapture log;
    runtime::WorkerPool workers{2};
    runtime::TestMainThread main;
    TempDir root;
    std::optional<ScopedEnv> busAddress;
    std::optional<ScopedEnv> dataHome;
    std::optional<ScopedEnv> configHome;
    std::unique_ptr<defaults::UserDefaults> defaults;
    consent::ReferencedCredentialsBox box;
    std::unique_ptr<ModelProfileStore> store;
    std::shared_ptr<platform::keychain::KeychainItemBackend> keychain;
    std::shared_ptr<consent::KeychainCredentialStore> credentialStore;
    std::unique_ptr<consent::CloudConsentLifecycleCoordinator> consentCoordinator;
    std::shared_ptr<LoopbackDial> dial = std::make_shared<LoopbackDial>();
    std::shared_ptr<providers::ProviderAvailabilityChecker> checker;
    std::unique_ptr<CloudProfileCommitCoordinator> coordinator;
    std::vector<std::string> keys;
};

// New keys commit at revision 1; a replaced key stays while a session leases it; a re-check probes
// both stages again.
TEST_F(CommitIntegrationTest, ACloudProfileCommitsReplacesAKeyUnderALeaseAndIsRechecked)
{
    fake::ExternalFakeService service("probe-answer", true);
    const ModelProfileID id{"cloud"};
    const auto first = commit(
        newDraft(id.rawValue, ExecutionLocation::cloudService, cloudOrigin(service)),
        {{transcription, CloudCredentialInput::set(newKey())}, {translation, CloudCredentialInput::set(newKey())}});
    ASSERT_EQ(first.kind, CommitOutcome::Case::committed) << describe(first);
    const auto& saved = *first.profile;
    EXPECT_EQ(saved.revision, 1);
    EXPECT_EQ(consents(id, CloudConsentScope::active).size(), 2u);
    EXPECT_TRUE(consents(id, CloudConsentScope::validationScoped).empty());
    EXPECT_EQ(keychainAccounts(), accountsOf(saved)) << "exactly the two new keys";
    const auto committedRecords = records(id);
    ASSERT_EQ(committedRecords.size(), 2u);
    for (const auto& record : committedRecords) {
        EXPECT_EQ(record.status, AvailabilityStatus::available);
        EXPECT_EQ(record.capabilityFingerprint, saved.stageConfigurations.at(record.stage).capabilityFingerprint)
            << "the configuration carries the fingerprint the service announced";
    }

    const auto old = saved.credentialReferences.at(transcription);
    const auto session = main.run(credentialStore->lease(old, transcription));
    const auto second =
        commit(ProfileDraft::editing(saved),
               {{transcription, CloudCredentialInput::set(newKey())}, {translation, CloudCredentialInput::keep()}});
    ASSERT_EQ(second.kind, CommitOutcome::Case::committed) << describe(second);
    EXPECT_EQ(second.profile->revision, 2);
    EXPECT_EQ(second.profile->credentialReferences.at(translation), saved.credentialReferences.at(translation));
    auto expected = accountsOf(*second.profile);
    expected.push_back(consent::credentialAccount(old.credentialID));
    std::ranges::sort(expected);
    EXPECT_EQ(keychainAccounts(), expected) << "the leased old key stays beside the new one";
    main.run(session->release());
    EXPECT_EQ(keychainAccounts(), accountsOf(*second.profile)) << "the lease's end deletes the old key";

    const auto secondRecords = records(id);
    ASSERT_EQ(secondRecords.size(), 2u);
    const auto recheck = main.run(coordinator->recheckCloudProfile(*second.profile, std::nullopt, {}));
    EXPECT_EQ(recheck.kind, LocalOutcome::Case::committed) << describe(recheck);
    const auto recheckedRecords = records(id);
    ASSERT_EQ(recheckedRecords.size(), 2u);
    for (const auto& record : recheckedRecords) {
        EXPECT_EQ(record.status, AvailabilityStatus::available);
        EXPECT_EQ(record.profileRevision, 2);
        EXPECT_GT(record.generation, secondRecords.back().generation) << "a new check wrote it";
    }
    EXPECT_TRUE(consents(id, CloudConsentScope::validationScoped).empty());
    EXPECT_EQ(consents(id, CloudConsentScope::active).size(), 2u);
    expectNoKeyWritten();
}

// The default mode answers the translation probe with the source sentences behind a prefix.
TEST_F(CommitIntegrationTest, AnEchoedTranslationProbeFailsTheCommitAndLeavesNothing)
{
    fake::ExternalFakeService service("translate", true);
    const ModelProfileID id{"echo"};
    const auto outcome = commit(
        newDraft(id.rawValue, ExecutionLocation::cloudService, cloudOrigin(service)),
        {{transcription, CloudCredentialInput::set(newKey())}, {translation, CloudCredentialInput::set(newKey())}});
    EXPECT_EQ(outcome,
              CommitOutcome::availabilityFailed(translation, providers::ModelProviderFailureCode::protocolViolation));
    EXPECT_FALSE(store->profile(id).has_value());
    EXPECT_EQ(keychainAccounts(), std::vector<std::string>{}) << "no key reached the keychain";
    EXPECT_TRUE(consents(id, CloudConsentScope::validationScoped).empty());
    EXPECT_TRUE(consents(id, CloudConsentScope::active).empty());
    expectNoKeyWritten();
}

// A local service on loopback over plain HTTP: checked and committed with its routes; once the
// service is gone a re-check records the failure of the first stage, and a check-and-commit
// replaces every stage's records with its one failure.
TEST_F(CommitIntegrationTest, ALocalServiceCommitsTheNextRevisionAndIsUnavailableOnceStopped)
{
    std::optional<fake::ExternalFakeService> service(std::in_place, "translate", false);
    const ModelProfileID id{"local"};
    const auto saved = store->commit(
        newDraft(id.rawValue, ExecutionLocation::localService, fmt::format("http://127.0.0.1:{}", service->port())));
    const auto committed = main.run(coordinator->checkLocalServiceAndCommit(id, {}));
    ASSERT_EQ(committed.kind, LocalOutcome::Case::committed) << describe(committed);
    EXPECT_EQ(committed.profile->revision, saved.revision + 1);
    const auto committedRecords = records(id);
    ASSERT_EQ(committedRecords.size(), 2u);
    for (const auto& record : committedRecords) {
        EXPECT_EQ(record.status, AvailabilityStatus::available);
        EXPECT_EQ(record.profileRevision, committed.profile->revision);
        EXPECT_EQ(record.capabilityFingerprint,
                  committed.profile->stageConfigurations.at(record.stage).capabilityFingerprint);
    }

    service.reset();
    const auto rechecked = main.run(coordinator->recheckLocalProfile(*committed.profile, std::nullopt, {}));
    EXPECT_EQ(rechecked,
              LocalOutcome::unavailable(transcription, providers::ModelProviderFailureCode::connectionFailure))
        << "the first stage fails and the re-check ends there";
    auto afterRecheck = records(id);
    ASSERT_EQ(afterRecheck.size(), 2u);
    EXPECT_EQ(afterRecheck[0].status, AvailabilityStatus::unavailable);
    EXPECT_EQ(afterRecheck[0].safeDiagnosticCode, "connectionFailure");
    EXPECT_EQ(afterRecheck[1], committedRecords[1]) << "the stage never checked keeps its record";

    const auto again = main.run(coordinator->checkLocalServiceAndCommit(id, {}));
    EXPECT_EQ(again.kind, LocalOutcome::Case::unavailable) << describe(again);
    const auto afterCheck = records(id);
    ASSERT_EQ(afterCheck.size(), 1u) << "one failure record for the profile";
    EXPECT_EQ(afterCheck[0].status, AvailabilityStatus::unavailable);
    EXPECT_EQ(store->profile(id)->revision, committed.profile->revision);
    expectNoKeyWritten();
}

// A local service named by a host name that resolves to a public address is asked nothing, however
// the connection would go (here the seam would still reach the fake): the check ends as an address
// the rules refuse, not as a concurrent edit, and the saved profile is left as it was.
TEST_F(CommitIntegrationTest, ALocalServiceWhoseNameResolvesToAPublicAddressIsSentNothing)
{
    fake::ExternalFakeService service("translate", true);
    dial->lookupAnswer = std::vector{*providers::ResolvedIPAddress::fromLiteral("93.184.216.34")};
    const ModelProfileID id{"named-local"};
    const auto saved = store->commit(newDraft(id.rawValue, ExecutionLocation::localService, cloudOrigin(service)));
    const auto checked = main.run(coordinator->checkLocalServiceAndCommit(id, {}));
    EXPECT_EQ(checked, LocalOutcome::unavailable(transcription, providers::ModelProviderFailureCode::boundaryChanged));
    EXPECT_EQ(service.connections(), 0);
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(store->profile(id)->revision, saved.revision);

    const auto rechecked = main.run(coordinator->recheckLocalProfile(*store->profile(id), std::nullopt, {}));
    EXPECT_EQ(rechecked,
              LocalOutcome::unavailable(transcription, providers::ModelProviderFailureCode::boundaryChanged));
    EXPECT_EQ(service.connections(), 0);
}

}  // namespace
}  // namespace velmora::models
