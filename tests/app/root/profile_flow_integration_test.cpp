// The application state as the composition root builds it, over temporary XDG folders, the private
// Secret Service of the test run and the loopback Ollama fake: a local Ollama profile is committed,
// checked, selected for translation, revalidated once when the direction changes and left alone
// when the direction comes back to one it passed for.
#include "app/root/composition_root.hpp"
#include "models/commit/coordinator/cloud_profile_commit_coordinator.hpp"
#include "platform/keychain/keychain_backend.hpp"
#include "providers/identity/provider_id.hpp"
#include "providers/ollama/fake/ollama_fake.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using models::AvailabilityStatus;
using models::ModelStage;
using Outcome = models::LocalAvailabilityCheckOutcome;
namespace fake = providers::ollama::testing;

const core::LanguageDirection enZhHant{{"en"}, {"zh-Hant"}};
const core::LanguageDirection enJa{{"en"}, {"ja"}};

class ProfileFlowIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* bus = std::getenv("VELMORA_TEST_SECRET_SERVICE_BUS");
        VELMORA_REQUIRE_SERVICE(
            bus != nullptr && *bus != '\0' ? "" : "no private Secret Service; run the tests through scripts/test.sh");
        busAddress.emplace("DBUS_SESSION_BUS_ADDRESS", bus);
        dataHome.emplace("XDG_DATA_HOME", (dir.path() / "data").c_str());
        configHome.emplace("XDG_CONFIG_HOME", (dir.path() / "config").c_str());
        main.joinBeforeShutdown(workers);
        main.joinBeforeShutdown([this] {
            queries.stop();
            queries.join();
        });

        // The keys sealed in the test's own settings file, as the application keeps them.
        keychain = platform::keychain::makeSealedKeychain(
            std::make_shared<defaults::UserDefaults>(files::AppFolders::fromEnvironment().defaultsFile()),
            platform::keychain::modelProviderService(), 30s);

        CompositionRoot::Options options;
        options.main = main.executor();
        options.workers = workers.executor();
        options.queries = queries.get_executor();
        options.folders = files::AppFolders::fromEnvironment();
        options.keychainBackend = keychain;
        root = CompositionRoot::build(std::move(options));
    }

    void TearDown() override
    {
        root.reset();
        (void)main.runUntil([] { return false; }, 50ms);
    }

    state::AppState& state() { return *root->appState(); }
    state::AppStateModel& model() { return state().model(); }
    models::ModelProfileStore& store() { return root->profiles(); }

    // Ollama at the fake's address, translating with the fake's model whatever the languages.
    models::ProfileDraft ollamaDraft() const
    {
        const auto* descriptor = root->profiles().descriptors().descriptor(
            providers::ProviderID{std::string(providers::providerIDs::ollamaNative)});
        auto draft = models::ProfileDraft::makeNew().applyingProvider(*descriptor);
        draft.profileID = models::ModelProfileID{"ollama.flow"};
        draft.displayName = "Ollama";
        draft.endpointOriginText = fmt::format("http://127.0.0.1:{}", ollama.port());
        draft.setStage(ModelStage::transcription, false);
        draft.setStage(ModelStage::translation, true);
        draft.stageConfigurations.at(ModelStage::translation).modelID = fake::fakeModel;
        draft.setLanguageCapabilityEditingMode(models::ProfileDraft::LanguageCapabilityEditingMode::universal,
                                               ModelStage::translation);
        return draft;
    }

    std::optional<AvailabilityStatus> translationStatus(const models::ModelProfileID& id)
    {
        const auto profile = store().profile(id);
        return profile ? std::optional(store().availabilityStatus(*profile, ModelStage::translation)) : std::nullopt;
    }

    TempDir dir;
    std::optional<ScopedEnv> busAddress;
    std::optional<ScopedEnv> dataHome;
    std::optional<ScopedEnv> configHome;
    runtime::WorkerPool workers{2};
    boost::asio::thread_pool queries{1};
    runtime::TestMainThread main;
    std::shared_ptr<platform::keychain::KeychainItemBackend> keychain;
    fake::OllamaFakeService ollama;
    std::unique_ptr<CompositionRoot> root;
};

TEST_F(ProfileFlowIntegrationTest, ALocalProfileIsCheckedSelectedAndRevalidatedOncePerDirection)
{
    ASSERT_TRUE(main.runUntil([&] { return store().document().isReady() && model().cloudRequestAuthorityReady(); }));
    ASSERT_EQ(model().languageDirection(), enZhHant);
    ASSERT_TRUE(root->commitCoordinatorService());
    EXPECT_EQ(state().commitCoordinator(), root->commitCoordinatorService());

    // Commit, then the editor's local full check: a new revision with an available record.
    const auto committed = state().profileBridges().commitProfileDraft(ollamaDraft());
    const auto id = committed.id;
    EXPECT_EQ(translationStatus(id), AvailabilityStatus::unchecked);
    const auto outcome = main.run(state().availabilityChecks().checkLocalProfile(id, committed.revision, 0, true));
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->kind, Outcome::Case::committed) << models::describe(*outcome);
    EXPECT_GT(store().profile(id)->revision, committed.revision);
    EXPECT_EQ(translationStatus(id), AvailabilityStatus::available);
    const auto requestsAfterCheck = ollama.requests().size();
    EXPECT_GT(requestsAfterCheck, 0u);

    state().modelSelection().selectModelProfile(id, ModelStage::translation);
    ASSERT_TRUE(main.runUntil([&] {
        return store().document().document()->stageSelections.translationProfileID == id;
    })) << model().statusMessage().value_or("");
    EXPECT_EQ(model().revalidationAttemptCountForTesting(), 0);

    // A new direction revalidates the selected profile once, through the coordinator's re-check.
    state().language()->setLanguageDirection({"en"}, {"ja"});
    ASSERT_EQ(model().languageDirection(), enJa);
    ASSERT_TRUE(main.runUntil([&] {
        return model().revalidationAttemptCountForTesting() == 1 && model().availabilityCheckRuns().empty() &&
            translationStatus(id) == AvailabilityStatus::available;
    })) << model().statusMessage().value_or("");
    EXPECT_GT(ollama.requests().size(), requestsAfterCheck);
    EXPECT_EQ(store().document().document()->stageSelections.translationProfileID, id);

    // Back to the first direction: the record stands and nothing runs.
    const auto requestsBefore = ollama.requests().size();
    state().language()->setLanguageDirection({"en"}, {"zh-Hant"});
    (void)main.runUntil([] { return false; }, 300ms);
    EXPECT_EQ(model().revalidationAttemptCountForTesting(), 1);
    EXPECT_TRUE(model().availabilityCheckRuns().empty());
    EXPECT_EQ(ollama.requests().size(), requestsBefore);
    EXPECT_EQ(translationStatus(id), AvailabilityStatus::available);
}

}  // namespace
}  // namespace velmora::app
