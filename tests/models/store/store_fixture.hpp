// A profile store over real user defaults in a temporary folder, on a test main thread, with a
// settable clock and direction and a switch that makes writes to the defaults fail.
#pragma once

#include "models/profile_fixtures.hpp"
#include "models/store/model_profile_store.hpp"
#include "platform/files/files.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::models::testing {

inline platform::Uuid uuid(unsigned char tag)
{
    platform::Uuid id{};
    id.data[0] = 0x42;
    id.data[15] = tag;
    return id;
}

// A completed check of the stage with the route the provider's policy admits for the profile.
inline AvailabilityRecord checkedRecord(const ModelProfile& profile, ModelStage stage, AvailabilityStatus status,
                                        std::optional<core::LanguageDirection> direction = std::nullopt)
{
    const auto& configuration = *profile.stageConfiguration(stage);
    AvailabilityRecord record;
    record.profileID = profile.id;
    record.profileRevision = profile.revision;
    record.stage = stage;
    record.generation = 1;
    record.status = status;
    record.capabilityFingerprint = configuration.capabilityFingerprint;
    record.checkedAt = Date{400};
    record.validatedDirection = std::move(direction);
    if (status == AvailabilityStatus::available) {
        const auto descriptors = providers::ProviderDescriptorCatalog::builtIn();
        const auto policy = *descriptors.descriptor(profile.providerID)->stageRuntimeRoutePolicy(stage);
        providers::ValidatedProviderRoute route;
        route.origin = *profile.endpointOrigin;
        if (const auto* fixed = std::get_if<providers::ProviderRuntimePathPolicy::Fixed>(&policy.pathPolicy.value))
            route.rootAbsolutePath = fixed->path;
        else
            route.rootAbsolutePath = "/v1/" + std::string(toString(stage));
        route.stage = stage;
        route.modelID = configuration.modelID;
        route.protocolVersion = policy.protocolVersion;
        route.capabilityFingerprint = configuration.capabilityFingerprint;
        route.providerID = profile.providerID;
        route.executionLocation = profile.executionLocation;
        const bool cloud = profile.executionLocation == ExecutionLocation::cloudService;
        route.boundary =
            cloud ? providers::ProcessingBoundary::publicCloud : providers::ProcessingBoundary::sameDeviceService;
        route.securityClass =
            cloud ? providers::EndpointSecurityClass::cloudHTTPS : providers::EndpointSecurityClass::loopbackHTTP;
        route.validatedAt = Date{400};
        record.validatedRoute = route;
    }
    return record;
}

// An active, accepted consent with full provenance that authorizes the profile's stage from t=300.
inline consent::CloudProcessingConsent activeConsent(const ModelProfile& profile, ModelStage stage, unsigned char tag)
{
    consent::CloudProcessingConsent record;
    record.id = uuid(tag);
    record.profileID = profile.id;
    record.profileRevision = profile.revision;
    record.providerID = profile.providerID;
    record.endpointOrigin = *profile.endpointOrigin;
    record.stage = stage;
    const auto& configuration = *profile.stageConfiguration(stage);
    record.modelID = configuration.modelID;
    record.configurationFingerprint = consent::CloudStageConfigurationFingerprint::of(configuration);
    record.dataClasses = consent::requiredDataClasses(stage);
    record.disclosureVersion = "v1";
    record.scope = consent::CloudConsentScope::active;
    record.decision = consent::ConsentDecision::accepted;
    record.acceptedAt = Date{100};
    record.validationConsentCommittedAt = Date{200};
    record.consentCommittedAt = Date{300};
    record.validationIntentID = uuid(static_cast<unsigned char>(tag + 100));
    record.semanticProbeOperationID = uuid(static_cast<unsigned char>(tag + 150));
    return record;
}

inline consent::CloudProcessingConsent validationConsent(const ModelProfile& profile, ModelStage stage,
                                                         unsigned char tag)
{
    auto record = activeConsent(profile, stage, tag);
    record.scope = consent::CloudConsentScope::validationScoped;
    return record;
}

inline std::string documentBytes(const ModelProfileDocument& document)
{
    return boost::json::serialize(boost::json::value_from(document));
}

class StoreTest : public ::testing::Test {
protected:
    StoreTest() { reopenDefaults(); }

    std::filesystem::path defaultsFile() const { return dir.path() / "defaults.json"; }

    // Reads the defaults file again, as a new process would; the store over the old ones goes.
    void reopenDefaults()
    {
        store.reset();
        changes.reset();
        defaults = std::make_unique<defaults::UserDefaults>(
            defaultsFile(),
            defaults::UserDefaults::Options{.writer = [this](const std::filesystem::path& path, std::string_view bytes)
                                                -> std::expected<void, std::error_code> {
                if (failWrites)
                    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
                ++writes;
                return files::writeFileAtomically(path, bytes, 0600);
            }});
    }

    void storeValue(defaults::Value value)
    {
        ASSERT_TRUE(defaults->set(ModelProfileStore::defaultsKey.name, std::move(value)));
    }
    void storeDocument(const ModelProfileDocument& document) { storeValue(defaults::Data{documentBytes(document)}); }

    std::string fileBytes() const { return files::readFile(defaultsFile()).value_or(""); }

    ModelProfileStore& open()
    {
        store = std::make_unique<ModelProfileStore>(
            *defaults, providers::ProviderDescriptorCatalog::builtIn(), [this] { return direction; },
            [this](const ModelProfileDocument& written) {
                persisted.push_back(written);
                publishedWhenWritten.push_back(store->document().document() != nullptr
                                                   ? std::optional(*store->document().document())
                                                   : std::nullopt);
            },
            [this] { return now; });
        changes.emplace(store->takeChanges());
        return *store;
    }

    ModelProfileStore& load()
    {
        open().loadDocument();
        return *store;
    }

    // A ready store holding the document.
    ModelProfileStore& loadWith(const ModelProfileDocument& document)
    {
        storeDocument(document);
        load();
        EXPECT_TRUE(store->document().isReady());
        return *store;
    }

    // Every state published, in order; closes the store.
    std::vector<ModelProfileDocumentState> publishedUntilClosed()
    {
        std::vector<ModelProfileDocumentState> states;
        if (!changes)
            return states;
        // The stream is never finished while the store lives: take what is buffered, then stop.
        store.reset();
        while (auto state = main.run(changes->next()))
            states.push_back(std::move(*state));
        changes.reset();
        return states;
    }

    const ModelProfileDocument& readyDocument() const { return *store->document().document(); }

    template <class F>
    void expectStoreError(ModelProfileStoreError expected, F&& operation)
    {
        try {
            operation();
            ADD_FAILURE() << "expected " << toString(expected);
        } catch (const ModelProfileStoreException& error) {
            EXPECT_EQ(error.error(), expected) << toString(error.error());
        }
    }

    runtime::TestMainThread main;
    TempDir dir;
    std::unique_ptr<defaults::UserDefaults> defaults;
    bool failWrites = false;
    int writes = 0;
    core::LanguageDirection direction = core::LanguageDirection::defaultDirection();
    Date now{5000};
    std::unique_ptr<ModelProfileStore> store;
    std::optional<runtime::AsyncStream<ModelProfileDocumentState>> changes;
    std::vector<ModelProfileDocument> persisted;
    std::vector<std::optional<ModelProfileDocument>> publishedWhenWritten;
};

inline ModelProfileDocument documentWith(std::vector<ModelProfile> profiles,
                                         std::int64_t version = currentProfileDocumentSchemaVersion)
{
    auto document = ModelProfileDocument::fresh(Date{1000});
    document.schemaVersion = version;
    document.profiles = std::move(profiles);
    return document;
}

}  // namespace velmora::models::testing
