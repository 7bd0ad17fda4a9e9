// The startup cleanup over the defaults file an earlier run left behind, its keys sealed under the
// sealing key of the test script's private Secret Service.
#include "consent/credentials/keychain_credential_store.hpp"
#include "consent/credentials/referenced_credentials.hpp"
#include "consent/lifecycle/cloud_consent_lifecycle_coordinator.hpp"
#include "models/profile_fixtures.hpp"
#include "models/store/model_profile_store.hpp"
#include "platform/keychain/keychain_backend.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/service.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace velmora::consent {
namespace {

using namespace std::chrono_literals;
using models::ModelStage;
using platform::keychain::SecretBytes;

class SecretServiceStartupCleanupTest : public testing::Test {
protected:
    void SetUp() override
    {
        const char* bus = std::getenv("VELMORA_TEST_SECRET_SERVICE_BUS");
        if (bus == nullptr || *bus == '\0') {
            VELMORA_REQUIRE_SERVICE("no Secret Service: scripts/services.d/30-secret-service.sh did not start one");
        }
        setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
        // The keys sealed in the settings file of the test's own, as a run keeps them.
        keychain = platform::keychain::makeSealedKeychain(
            std::make_shared<defaults::UserDefaults>(dir.path() / "defaults.json"),
            platform::keychain::modelProviderService(), 30s);
    }

    std::vector<std::string> accounts()
    {
        auto listed = keychain->listAccounts().value_or(std::vector<std::string>{"<listing failed>"});
        std::ranges::sort(listed);
        return listed;
    }

    runtime::TestMainThread main;
    TempDir dir;
    std::shared_ptr<platform::keychain::KeychainItemBackend> keychain;
};

TEST_F(SecretServiceStartupCleanupTest, RemovesTheLeftoverRecordAndTheOrphanedKeyAndKeepsTheReferencedOne)
{
    // What an earlier run left: a saved cloud profile whose transcription key is stored, a
    // validation consent of a validation cut off before its commit, and a key no profile names.
    const auto defaultsFile = dir.path() / "defaults.json";
    auto profile = models::fixtures::cloudProfile("c1");
    const auto referenced = profile.credentialReferences.at(ModelStage::transcription).credentialID;
    models::CredentialID orphan;
    orphan.rawValue = platform::randomUuid();
    {
        auto document = models::ModelProfileDocument::fresh(Date{1000});
        document.profiles = {profile};
        CloudProcessingConsent leftover;
        leftover.id = platform::randomUuid();
        leftover.profileID = profile.id;
        leftover.profileRevision = profile.revision;
        leftover.providerID = profile.providerID;
        leftover.endpointOrigin = *profile.endpointOrigin;
        leftover.stage = ModelStage::transcription;
        const auto& configuration = *profile.stageConfiguration(ModelStage::transcription);
        leftover.modelID = configuration.modelID;
        leftover.configurationFingerprint = CloudStageConfigurationFingerprint::of(configuration);
        leftover.dataClasses = requiredDataClasses(ModelStage::transcription);
        leftover.disclosureVersion = "v1";
        leftover.scope = CloudConsentScope::validationScoped;
        leftover.acceptedAt = Date{100};
        leftover.consentCommittedAt = Date{200};
        leftover.validationConsentCommittedAt = Date{200};
        leftover.validationIntentID = platform::randomUuid();
        leftover.semanticProbeOperationID = platform::randomUuid();
        document.consentRecords = {leftover};
        defaults::UserDefaults earlier(defaultsFile);
        ASSERT_TRUE(defaults::DefaultsEntry(earlier, models::ModelProfileStore::defaultsKey)
                        .write(defaults::Data{boost::json::serialize(boost::json::value_from(document))}));
    }
    ASSERT_TRUE(keychain->store(credentialAccount(referenced), SecretBytes::fromText("sk-referenced")));
    ASSERT_TRUE(keychain->store(credentialAccount(orphan), SecretBytes::fromText("sk-orphan")));

    // This run, wired as the composition root wires it.
    defaults::UserDefaults userDefaults(defaultsFile);
    ReferencedCredentialsBox box;
    models::ModelProfileStore store(
        userDefaults, providers::ProviderDescriptorCatalog::builtIn(),
        [] { return core::LanguageDirection::defaultDirection(); },
        [&box](const models::ModelProfileDocument& saved) { box.update(saved); });
    store.loadDocument();
    box.update(store.document());
    ASSERT_TRUE(store.document().isReady());
    auto credentialStore = std::make_shared<KeychainCredentialStore>(keychain);
    CloudConsentLifecycleCoordinator coordinator(store, credentialStore,
                                                 providers::ProviderDescriptorCatalog::builtIn(), box.reader());

    main.run(coordinator.performStartupCleanup());
    EXPECT_TRUE(coordinator.startupCleanupCompleted());
    EXPECT_EQ(accounts(), std::vector{credentialAccount(referenced)});

    // The file itself no longer holds the record, as the next run reads it.
    const defaults::UserDefaults next(defaultsFile);
    const auto stored = defaults::readEntry(next, models::ModelProfileStore::defaultsKey).value();
    ASSERT_TRUE(stored.has_value());
    const auto document = boost::json::value_to<models::ModelProfileDocument>(json::parse(stored->bytes));
    EXPECT_TRUE(document.consentRecords.empty());
    EXPECT_EQ(document.profiles, std::vector{profile});
}

}  // namespace
}  // namespace velmora::consent
