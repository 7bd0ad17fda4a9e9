// A cloud save from the editor end to end: the editor model over the real commit coordinator, the
// consent coordinator, the profile store in temporary XDG folders and the keychain credential store
// over the private Secret Service of the test run, against the loopback external-compatible fake
// under a name of the test certificate dialled at 127.0.0.1.
#include "state/presentation/profile_editor/profile_editor_model.hpp"

#include "consent/credentials/keychain_credential_store.hpp"
#include "consent/credentials/referenced_credentials.hpp"
#include "consent/lan/lan_http_consent.hpp"
#include "consent/lifecycle/cloud_consent_lifecycle_coordinator.hpp"
#include "models/commit/coordinator/cloud_profile_commit_coordinator.hpp"
#include "models/store/model_profile_store.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/files/files.hpp"
#include "platform/keychain/deadline_keychain_backend.hpp"
#include "platform/keychain/sealed_keychain_backend.hpp"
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
#include "test_support/earlier_keychain_items.hpp"
#include "test_support/test_keyring.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace velmora::state::editor {
namespace {

namespace fs = std::filesystem;
namespace fake = providers::external::testing;
using consent::CloudConsentScope;
using models::ModelStage;
using namespace std::chrono_literals;

std::string randomHex()
{
    auto text = platform::uuidString(platform::randomUuid());
    std::erase(text, '-');
    return text.substr(0, 12);
}

// Every host name is admitted at the fake's loopback address.
struct LoopbackDial final : providers::CloudHostAddressLookup, providers::CloudHostResolving {
    runtime::Awaitable<std::vector<providers::ResolvedIPAddress>> addresses(std::string) override
    {
        co_return std::vector{*providers::ResolvedIPAddress::fromLiteral("127.0.0.1")};
    }
    runtime::Awaitable<std::vector<providers::ResolvedIPAddress>> resolve(std::string host) override
    {
        return addresses(std::move(host));
    }
};

class ProfileEditorCloudSaveTest : public ::testing::Test {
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
        defaultsFile = folders.defaultsFile();
        defaults = std::make_unique<defaults::UserDefaults>(defaultsFile);
        catalog = providers::ProviderDescriptorCatalog::builtIn();
        store = std::make_unique<models::ModelProfileStore>(
            *defaults, catalog, [this] { return direction; },
            [this](const models::ModelProfileDocument& saved) { box.update(saved); });
        store->loadDocument();
        box.update(store->document());

        // The keys sealed in the test's own settings file under a sealing key of the test's own,
        // which a locked keyring keeps from being made.
        sealingService = fmt::format("{}.test-{}.key-sealing", VELMORA_APP_ID, randomHex());
        keychain = std::make_shared<platform::keychain::DeadlineKeychainBackend>(
            std::make_shared<platform::keychain::SealedKeychainBackend>(
                std::make_shared<defaults::UserDefaults>(folders.defaultsFile()),
                platform::keychain::modelProviderService(),
                platform::keychain::makeSecretServiceKeyring(sealingService)),
            30s);
        credentialStore = std::make_shared<consent::KeychainCredentialStore>(keychain);
        consentCoordinator =
            std::make_unique<consent::CloudConsentLifecycleCoordinator>(*store, credentialStore, catalog, box.reader());

        providers::ProviderEnvironment environment;
        environment.executor = workers.executor();
        auto dial = std::make_shared<LoopbackDial>();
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

        models::CloudProfileCommitCoordinatorParts parts;
        parts.store = store.get();
        parts.credentialStore = credentialStore;
        parts.availabilityChecker = checker;
        parts.registry = catalog;
        parts.semanticValidator =
            std::make_shared<const providers::CloudProviderSemanticValidator>(std::move(validatorSettings));
        parts.consentCoordinator = consentCoordinator.get();
        parts.directionProvider = [this] { return direction; };
        parts.setCheckerConsentCoordinator = [checker = checker](consent::CloudConsentLifecycleCoordinator* c) {
            return checker->setConsentCoordinator(c);
        };
        coordinator = std::make_unique<models::CloudProfileCommitCoordinator>(std::move(parts));
        main.run(consentCoordinator->performStartupCleanup());
    }

    void TearDown() override
    {
        if (!sealingService.empty())
            clearSealingKeyItems(sealingService);
    }

    // What the application wires for the sheet, over the coordinators of this fixture.
    ProfileEditorServices services()
    {
        ProfileEditorServices s;
        s.main = main.executor();
        s.providerDescriptor = [this](const providers::ProviderID& id) { return catalog.descriptor(id); };
        s.validationCatalog = [this]() -> const providers::ProviderDescriptorCatalog& { return store->descriptors(); };
        s.isCapturing = [] { return false; };
        s.cloudRequestAuthorityReady = [this] { return consentCoordinator->startupCleanupCompleted(); };
        s.hasCommitCoordinator = [] { return true; };
        s.cloudProcessingDisclosure = [this](const models::ProfileDraft& draft, ModelStage stage) {
            return coordinator->cloudProcessingDisclosure(draft, stage);
        };
        s.beginCloudValidationIntent = [this](const models::ModelProfileID& id,
                                              const std::set<ModelStage>& stages) -> std::optional<platform::Uuid> {
            const auto intentID = platform::randomUuid();
            if (!consentCoordinator->beginValidationIntent(intentID, id, stages))
                return std::nullopt;
            intents.push_back(intentID);
            return intentID;
        };
        s.commitCloudProfile = [this](models::ProfileDraft draft, models::CloudStageCommitRequests requests,
                                      platform::Uuid intentID) {
            return coordinator->commitCloudProfile(std::move(draft), std::move(requests), intentID);
        };
        s.completeCloudValidationIntent = [this](const platform::Uuid& intentID) {
            consentCoordinator->abandonValidationIntent(intentID);
        };
        s.releaseCloudValidationConsents = [this](const platform::Uuid& intentID) {
            consentCoordinator->retireValidationIntent(intentID);
        };
        s.languageDirection = [this] { return direction; };
        s.useLanguageDirection = [this](const core::LanguageDirection& used) { direction = used; };
        s.selectModelProfile = [this](const models::ModelProfileID& id, ModelStage stage) {
            selected.emplace_back(id, stage);
        };
        return s;
    }

    const models::ModelProfileDocument& document() const { return *store->document().document(); }

    std::vector<consent::CloudProcessingConsent> consents(const models::ModelProfileID& id,
                                                          CloudConsentScope scope) const
    {
        std::vector<consent::CloudProcessingConsent> found;
        for (const auto& record : document().consentRecords)
            if (record.profileID == id && record.scope == scope)
                found.push_back(record);
        return found;
    }

    // The sheet as the person fills it for a new translation-only cloud profile on the fake, the
    // disclosure accepted and `key` typed.
    std::shared_ptr<ProfileEditorModel> translationOnlyDraft(const fake::ExternalFakeService& service,
                                                             const std::string& key)
    {
        auto model = ProfileEditorModel::make(services(), models::ProfileDraft::makeNew());
        model->selectProvider(providers::ProviderID{std::string(providers::providerIDs::externalCompatible)});
        model->selectExecutionLocation(models::ExecutionLocation::cloudService);
        model->setDisplayName("雲端翻譯");
        model->setEndpointOriginText(fmt::format("https://external.velmora.test:{}", service.port()));
        model->setStageEnabled(ModelStage::transcription, false);
        model->setStageEnabled(ModelStage::translation, true);
        model->setModelID(ModelStage::translation, std::string(fake::fakeTranslationModel));
        EXPECT_EQ(model->enabledStages(), std::vector{ModelStage::translation});
        EXPECT_EQ(model->saveValidationMessages(), std::vector<std::string>{});
        EXPECT_TRUE(model->disclosure(ModelStage::translation).has_value());
        model->setDisclosureAccepted(ModelStage::translation, true);
        EXPECT_TRUE(model->isDisclosureAccepted(ModelStage::translation));
        auto credential = model->credentialDraft(ModelStage::translation);
        EXPECT_EQ(credential.selection, consent::CloudCredentialSelection::replace)
            << "a new profile has no key to keep";
        credential.setSecretText(key);
        model->setCredentialDraft(ModelStage::translation, credential);
        return model;
    }

    // "儲存", then the commit to its end.
    void save(ProfileEditorModel& model)
    {
        model.save();
        ASSERT_TRUE(model.isCommitting());
        ASSERT_TRUE(model.commitTask().has_value());
        const auto task = *model.commitTask();
        ASSERT_TRUE(main.runUntil([&] { return task.isDone(); }, 60s));
        EXPECT_FALSE(model.isCommitting());
    }

    std::vector<std::string> keychainAccounts() const
    {
        auto accounts = keychain->listAccounts().value_or(std::vector<std::string>{"<list failed>"});
        std::ranges::sort(accounts);
        return accounts;
    }

    LogCapture log;
    runtime::WorkerPool workers{2};
    runtime::TestMainThread main;
    TempDir root;
    std::optional<ScopedEnv> busAddress;
    std::optional<ScopedEnv> dataHome;
    std::optional<ScopedEnv> configHome;
    fs::path defaultsFile;
    std::unique_ptr<defaults::UserDefaults> defaults;
    providers::ProviderDescriptorCatalog catalog;
    consent::ReferencedCredentialsBox box;
    std::unique_ptr<models::ModelProfileStore> store;
    std::string sealingService;
    std::shared_ptr<platform::keychain::KeychainItemBackend> keychain;
    std::shared_ptr<consent::KeychainCredentialStore> credentialStore;
    std::unique_ptr<consent::CloudConsentLifecycleCoordinator> consentCoordinator;
    std::shared_ptr<providers::ProviderAvailabilityChecker> checker;
    std::unique_ptr<models::CloudProfileCommitCoordinator> coordinator;
    std::vector<platform::Uuid> intents;
    // The direction the application uses: what every check reads and the sheet may change.
    core::LanguageDirection direction = core::LanguageDirection::defaultDirection();
    std::vector<std::pair<models::ModelProfileID, ModelStage>> selected;
};

// The user's path through the sheet: provider, cloud, origin, translation only, the fake's model,
// the disclosure accepted, a key typed, "儲存". The profile is stored with its active consent and
// one new keychain item; the typed key is in no log line and no file.
TEST_F(ProfileEditorCloudSaveTest, ATranslationOnlyCloudProfileIsSavedWithItsConsentAndOneKeychainItem)
{
    fake::ExternalFakeService service("probe-answer", true);
    ASSERT_EQ(keychainAccounts(), std::vector<std::string>{});

    // Surrounding spaces belong to the key: it is stored as typed.
    const auto typedKey = " sk-velmora-" + randomHex() + " ";
    auto model = translationOnlyDraft(service, typedKey);
    save(*model);

    EXPECT_EQ(model->validationMessages(), std::vector<std::string>{});
    EXPECT_TRUE(model->isDismissed()) << "a committed save closes the sheet";
    EXPECT_FALSE(model->validationIntentID().has_value());
    ASSERT_EQ(intents.size(), 1u);
    EXPECT_FALSE(consentCoordinator->isValidationIntentCurrent(intents.front())) << "the intent is retired";

    const auto id = model->draft().profileID;
    const auto saved = store->profile(id);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->displayName, "雲端翻譯");
    EXPECT_EQ(saved->revision, 1);
    EXPECT_EQ(saved->executionLocation, models::ExecutionLocation::cloudService);
    EXPECT_FALSE(saved->stageConfigurations.contains(ModelStage::transcription));
    ASSERT_TRUE(saved->stageConfigurations.contains(ModelStage::translation));
    EXPECT_EQ(saved->stageConfigurations.at(ModelStage::translation).modelID, fake::fakeTranslationModel);

    const auto active = consents(id, CloudConsentScope::active);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active.front().stage, ModelStage::translation);
    EXPECT_EQ(active.front().profileRevision, 1);
    EXPECT_EQ(active.front().decision, consent::ConsentDecision::accepted);
    EXPECT_TRUE(consents(id, CloudConsentScope::validationScoped).empty());

    ASSERT_EQ(saved->credentialReferences.size(), 1u);
    const auto& reference = saved->credentialReferences.at(ModelStage::translation);
    EXPECT_EQ(keychainAccounts(), std::vector{consent::credentialAccount(reference.credentialID)})
        << "exactly one new keychain item";
    const auto stored = keychain->read(consent::credentialAccount(reference.credentialID));
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ((*stored)->text(), typedKey) << "the key is stored untrimmed";

    // The key typed in the sheet reaches no log line, the defaults file or any other file.
    model->clearSecrets();
    ASSERT_TRUE(fs::exists(defaultsFile));
    const auto trimmed = typedKey.substr(1, typedKey.size() - 2);
    EXPECT_EQ(log.text().find(trimmed), std::string::npos) << "the key was logged";
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root.path()))
        if (entry.is_regular_file()) {
            ++files;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes(std::istreambuf_iterator<char>(in), {});
            EXPECT_EQ(bytes.find(trimmed), std::string::npos) << "the key was written to " << entry.path();
        }
    EXPECT_GE(files, 1u);
}

// From English → Spanish, a cloud service that translates English into Traditional Chinese only:
// the save is refused, naming what it serves, and offers 「改用英文 → 繁體中文並儲存」. When that save
// fails (the service gone, the key refused, the consent withdrawn), the person is left in English →
// Spanish, told why, with nothing saved or selected; when it passes, the direction is used.
TEST_F(ProfileEditorCloudSaveTest, ASaveInTheOfferedDirectionUsesItOnlyOnceItPassed)
{
    const core::LanguageDirection enEs{{"en"}, {"es"}};
    const core::LanguageDirection enHant = core::LanguageDirection::defaultDirection();
    const struct Case {
        const char* name;
        const char* secondMode;  // the service the second save reaches; nothing: it is gone
        bool withdrawConsent;
        const char* told;  // in the editor's message
    } cases[] = {
        {"the service is gone", nullptr, false, "connectionFailure"},
        {"the key is refused", "unauthorized", false, "authentication"},
        {"the consent is withdrawn", "probe-answer", true, "同意"},
        {"it passes", "probe-answer", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        direction = enEs;
        selected.clear();
        auto service = std::make_unique<fake::ExternalFakeService>("probe-answer", true);
        const auto port = service->port();
        auto model = translationOnlyDraft(*service, "sk-velmora-" + randomHex());
        save(*model);
        ASSERT_FALSE(model->isDismissed());
        ASSERT_FALSE(model->validationMessages().empty());
        EXPECT_NE(model->validationMessages()[0].find("服務不提供英文 → 西班牙文"), std::string::npos)
            << model->validationMessages()[0];
        ASSERT_FALSE(model->directionChoices().empty());
        EXPECT_EQ(model->directionChoices()[0].title, "改用英文 → 繁體中文並儲存");
        EXPECT_FALSE(store->profile(model->draft().profileID)) << "a refused save saves nothing";

        service.reset();
        if (c.secondMode)
            service = std::make_unique<fake::ExternalFakeService>(c.secondMode, true, port);
        if (c.withdrawConsent)
            model->setDisclosureAccepted(ModelStage::translation, false);
        const auto choice = model->directionChoices()[0];
        model->saveInDirection(choice);
        if (const auto task = model->commitTask()) {
            ASSERT_TRUE(main.runUntil([&] { return task->isDone(); }, 60s));
        }
        if (!c.told) {
            EXPECT_TRUE(model->isDismissed());
            EXPECT_EQ(direction, enHant);
            EXPECT_TRUE(store->profile(model->draft().profileID));
            EXPECT_EQ(selected.size(), 1u);
            continue;
        }
        EXPECT_EQ(direction, enEs) << "the direction the person had";
        EXPECT_FALSE(model->isDismissed());
        EXPECT_FALSE(store->profile(model->draft().profileID));
        EXPECT_TRUE(selected.empty());
        ASSERT_FALSE(model->validationMessages().empty());
        EXPECT_NE(model->validationMessages()[0].find(c.told), std::string::npos) << model->validationMessages()[0];
    }
}

// "儲存" while the keyring is locked says so and what to do, keeps the sheet and stores nothing;
// once the person unlocks the keyring, the same "儲存" goes through.
TEST_F(ProfileEditorCloudSaveTest, ASaveOnALockedKeyringSaysSoAndGoesThroughOnceUnlocked)
{
    fake::ExternalFakeService service("probe-answer", true);
    TestKeyring keyring;
    ASSERT_TRUE(keyring.made()) << keyring.error();
    ASSERT_TRUE(keyring.becomeDefault()) << keyring.error();
    ASSERT_TRUE(keyring.lock()) << keyring.error();
    auto model = translationOnlyDraft(service, "sk-velmora-" + randomHex());
    const auto id = model->draft().profileID;

    save(*model);
    EXPECT_EQ(model->validationMessages(),
              std::vector<std::string>{
                  "系統金鑰圈已鎖定或沒有回應，無法儲存雲端模型設定。原有設定未變更，請解鎖金鑰圈後再試。"});
    EXPECT_FALSE(model->isDismissed());
    EXPECT_FALSE(store->profile(id).has_value());
    EXPECT_TRUE(consents(id, CloudConsentScope::validationScoped).empty());

    ASSERT_TRUE(keyring.unlock()) << keyring.error();
    EXPECT_EQ(keychainAccounts(), std::vector<std::string>{}) << "nothing of the refused save is kept";
    save(*model);
    EXPECT_EQ(model->validationMessages(), std::vector<std::string>{});
    EXPECT_TRUE(model->isDismissed());
    const auto saved = store->profile(id);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(
        keychainAccounts(),
        std::vector{consent::credentialAccount(saved->credentialReferences.at(ModelStage::translation).credentialID)});
}

}  // namespace
}  // namespace velmora::state::editor
