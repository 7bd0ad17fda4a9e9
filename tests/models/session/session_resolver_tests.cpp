// Resolving a caption session into its engine pair, and screen translation into its engine: the
// checks of the start authority, the pair's leases and their retirement, and that a failed start
// leaves nothing held.
#include "models/session/session_fixtures.hpp"
#include "runtime/one_shot.hpp"
#include "test_support/temp_dir.hpp"
#include "usage/session/usage_records_fixture.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace velmora::models {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using C = SessionEngineResolverError::Case;
using S = ModelStage;
using Transcription = core::TranscriptionEngine;
using Translation = core::TranslationEngine;

const platform::Uuid sessionID = tagged(0x5E, 1);

class SessionResolverTest : public ::testing::Test {
protected:
    SessionResolverTest() { world.storeCloudKeys(); }

    SessionEngineResolver resolver() { return SessionEngineResolver(world.configuration()); }
    SessionEnginePair resolve() { return world.main.run(resolver().resolveSession(sessionID)); }
    SessionEngineResolverError refusal() { return errorOf(world.main, resolver().resolveSession(sessionID)); }

    bool keyOutlivesItsDeletion(S stage)
    {
        const auto id = fixtures::cloudProfile("cloud").credentialReferences.at(stage).credentialID;
        world.main.run(world.keychainStore->scheduleDeletion(id));
        try {
            world.main.run(world.keychainStore->flushPendingDeletions());
        } catch (const consent::CredentialStoreError&) {
        }
        return world.hasKey(stage);
    }

    World world;
};

TEST_F(SessionResolverTest, TheDefaultSelectionResolvesToTheOnDeviceEnginesFromTheProfileStore)
{
    TempDir dir;
    defaults::UserDefaults defaults(dir.path() / "defaults.json");
    ModelProfileStore store(defaults, world.registry(), [] { return core::LanguageDirection::defaultDirection(); });
    auto configuration = world.configuration();
    configuration.configurationProvider = std::make_shared<ModelProfileStoreConfiguration>(store);
    SessionEngineResolver resolver(configuration);
    EXPECT_EQ(errorOf(world.main, resolver.resolveSession(sessionID)).errorCase(), C::documentNotReady)
        << "not loaded yet";

    store.loadDocument();
    const auto pair = world.main.run(resolver.resolveSession(sessionID));
    EXPECT_EQ(pair.snapshot.sessionID(), sessionID);
    EXPECT_EQ(pair.snapshot.createdAt(), world.now);
    EXPECT_EQ(pair.snapshot.direction(), core::LanguageDirection::defaultDirection());
    EXPECT_EQ(pair.snapshot.transcription().assignment.profileID.rawValue, "builtin.apple.speech-analyzer.v1");
    EXPECT_EQ(pair.snapshot.translation().assignment.profileID.rawValue, "builtin.apple.translation-session.v1");
    EXPECT_EQ(pair.snapshot.appleOnDeviceStages(), (std::set{S::transcription, S::translation}));
    EXPECT_NE(std::dynamic_pointer_cast<engines::apple::SpeechAnalyzerEngine>(pair.transcription), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<engines::apple::AppleTranslationEngine>(pair.translation), nullptr);
    EXPECT_TRUE(pair.credentialLeases.empty());
    EXPECT_TRUE(pair.credentialRetirement->leases().empty());
    EXPECT_EQ(pair.usageSink, pair.usageCollector);
    EXPECT_EQ(world.main.run(pair.usageCollector->lifecycle()).state,
              usage::SessionProviderUsageCollector::LifecycleCase::inactive);
    EXPECT_FALSE(pair.startAuthority);

    world.main.run(pair.teardownUnstartedEngines());
    world.main.run(pair.credentialRetirement->retireAll());
    EXPECT_TRUE(pair.credentialRetirement->isReleased());
    EXPECT_EQ(world.log->events(), std::vector<std::string>{});

    const auto next = world.main.run(resolver.resolveSession(sessionID));
    EXPECT_NE(next.snapshot.transcription(), pair.snapshot.transcription()) << "a new assignment each time";
}

TEST_F(SessionResolverTest, ACloudStageLeasesItsCredentialForTheSession)
{
    select(world.document(), "cloud", "builtin.apple.translation-session.v1");
    const auto pair = resolve();
    ASSERT_EQ(pair.credentialLeases.size(), 1u);
    const auto& lease = pair.credentialLeases.at(S::transcription);
    EXPECT_EQ(pair.snapshot.transcription().assignment.credentialLeaseID, lease->leaseID());
    EXPECT_EQ(pair.credentialRetirement->leases(), pair.credentialLeases) << "the same lease objects";
    EXPECT_EQ(pair.snapshot.appleOnDeviceStages(), std::set{S::translation});
    EXPECT_TRUE(keyOutlivesItsDeletion(S::transcription));

    world.main.run(pair.teardownUnstartedEngines());
    EXPECT_EQ(world.log->count("teardown transcription"), 1u);
    const auto copy = pair;
    world.main.run(pair.credentialRetirement->retireAll());
    world.main.run(copy.credentialRetirement->retireAll());
    EXPECT_EQ(world.log->count("release transcription"), 1u);
    EXPECT_FALSE(keyOutlivesItsDeletion(S::transcription));
}

TEST_F(SessionResolverTest, TheDocumentMustBeReadyAndValid)
{
    const std::pair<const char*, ModelProfileDocumentState> states[] = {
        {"not loaded", ModelProfileDocumentState::notLoaded()},
        {"corrupt", ModelProfileDocumentState::corrupt()},
        {"newer", ModelProfileDocumentState::unsupportedNewer(9)},
    };
    for (const auto& [name, state] : states) {
        world.documents->state = state;
        EXPECT_EQ(refusal().errorCase(), C::documentNotReady) << name;
    }
    world.documents->state = ModelProfileDocumentState::ready(serviceDocument());
    select(world.document(), "missing", "cloud");
    EXPECT_EQ(refusal().errorCase(), C::selectionInvalid);
    EXPECT_EQ(world.log->events(), std::vector<std::string>{}) << "no stage resolved or built";
}

TEST_F(SessionResolverTest, TheStartAuthorityMustNameWhatIsResolved)
{
    select(world.document(), "local", "cloud");
    const auto resolution = [&](S stage, const char* profile) {
        const auto& d = world.document();
        return resolveStage(stage, ModelProfileID{profile}, selectableProfiles(d), d, world.now, world.direction,
                            world.registry())
            .snapshot.assignment;
    };
    const auto grant = [&] {
        SessionStartModelAuthority authority;
        authority.direction = core::LanguageDirection::defaultDirection();
        authority.transcription = SessionStartStageIdentity::of(resolution(S::transcription, "local"));
        authority.translation = SessionStartStageIdentity::of(resolution(S::translation, "cloud"));
        return authority;
    };
    const struct Case {
        const char* name;
        std::function<void(SessionStartModelAuthority&)> change;
        std::optional<C> expected;
    } cases[] = {
        {"as granted", [](auto&) {}, std::nullopt},
        {"no identities constrain nothing",
         [](auto& a) {
             a.transcription.reset();
             a.translation.reset();
         },
         std::nullopt},
        {"revoked", [](auto& a) { a.fence->revoke(); }, C::selectionInvalid},
        {"another target", [](auto& a) { a.direction.target = core::LanguageTag{"ja"}; }, C::selectionInvalid},
        {"the same source written otherwise", [](auto& a) { a.direction.source = core::LanguageTag{"en-US"}; },
         C::selectionInvalid},
        {"another translation revision", [](auto& a) { a.translation->profileRevision = 2; }, C::selectionInvalid},
        {"another transcription model", [](auto& a) { a.transcription->modelID = "asr-2"; }, C::selectionInvalid},
    };
    for (const auto& c : cases) {
        auto authority = grant();
        c.change(authority);
        world.authority = authority;
        std::optional<C> got;
        try {
            const auto pair = resolve();
            ASSERT_TRUE(pair.startAuthority) << c.name;
            EXPECT_EQ(pair.startAuthority->fence, authority.fence) << c.name;
            world.main.run(pair.teardownUnstartedEngines());
            world.main.run(pair.credentialRetirement->retireAll());
        } catch (const SessionEngineResolverError& error) {
            got = error.errorCase();
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST_F(SessionResolverTest, ARevokedAuthorityStopsBeforeTheDocumentIsRead)
{
    struct CountingBox final : SessionModelConfigurationProviding {
        mutable int reads = 0;
        ModelProfileDocumentState currentDocument() const override
        {
            ++reads;
            return ModelProfileDocumentState::ready(serviceDocument());
        }
    };
    auto box = std::make_shared<CountingBox>();
    auto configuration = world.configuration();
    configuration.configurationProvider = box;
    world.authority.emplace();
    world.authority->fence->revoke();
    EXPECT_EQ(errorOf(world.main, SessionEngineResolver(configuration).resolveSession(sessionID)).errorCase(),
              C::selectionInvalid);
    EXPECT_EQ(box->reads, 0);
}

TEST_F(SessionResolverTest, TheTranscriptionRefusalComesFirst)
{
    select(world.document(), "local", "cloud");
    std::erase_if(world.document().availabilityRecords, [](const AvailabilityRecord& r) {
        return r.profileID.rawValue == "local" && r.stage == S::transcription;
    });
    world.document().consentRecords.clear();
    EXPECT_EQ(refusal().errorCase(), C::profileUnavailable);
}

// Failed builds: the failure reported is the primary one, and the stage that was built is given
// back before it is reported.
TEST_F(SessionResolverTest, AFailedStartGivesBackWhatTheOtherStageBuilt)
{
    using Category = providers::ModelProviderFailureCategory;
    const auto cloud = fixtures::cloudProfile("cloud");
    const auto quota =
        providers::ModelProviderFailure::fromTemplate(Category::quota, S::translation, cloud.id, cloud.providerID);
    const auto failing = [](std::function<void()> fail) {
        return [fail](providers::ResolvedProviderContext) -> Awaitable<std::shared_ptr<Translation>> {
            fail();
            co_return nullptr;
        };
    };
    const auto failingTranscription = [](std::function<void()> fail) {
        return [fail](providers::ResolvedProviderContext) -> Awaitable<std::shared_ptr<Transcription>> {
            fail();
            co_return nullptr;
        };
    };

    // A preflight failure of transcription loses to the translation's provider failure.
    select(world.document(), "local", "cloud");
    world.transcriptionService = failingTranscription([] { throw std::runtime_error("refused"); });
    world.translationService = failing([&] { throw quota; });
    auto error = refusal();
    ASSERT_EQ(error.errorCase(), C::providerFailure);
    EXPECT_EQ(error.providerStartupFailure()->failure, quota);
    ASSERT_TRUE(error.providerStartupFailure()->modelIdentity);
    EXPECT_EQ(error.providerStartupFailure()->modelIdentity->modelID, "mt-model");
    EXPECT_EQ(world.log->count("release translation"), 1u);

    // Equal ranks: the transcription's.
    world.transcriptionService = failingTranscription([] { throw SessionEngineResolverError::consentRequired(); });
    world.keychain->remove(consent::credentialAccount(cloud.credentialReferences.at(S::translation).credentialID));
    EXPECT_EQ(refusal().errorCase(), C::consentRequired);

    // The translation was built with a lease: torn down and released before the error leaves.
    world.storeCloudKeys();
    world.translationService = world.checkedTranslation();
    const auto before = world.log->events().size();
    EXPECT_EQ(refusal().errorCase(), C::consentRequired);
    auto events = world.log->events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(events,
              (std::vector<std::string>{"lease translation", "make translation", "teardown translation",
                                        "release translation"}));
    EXPECT_FALSE(keyOutlivesItsDeletion(S::translation));
}

TEST_F(SessionResolverTest, BothBuiltThenRevokedRetiresBothTranscriptionFirst)
{
    select(world.document(), "cloud", "cloud");
    world.authority.emplace();
    world.authority->direction = world.direction;
    const auto fence = world.authority->fence;
    runtime::OneShot<void> proceed;
    bool parked = false;
    // The translation finishes last and the revocation lands just after its own last check.
    world.translationService =
        [&, make = world.checkedTranslation()](
            providers::ResolvedProviderContext context) -> Awaitable<std::shared_ptr<Translation>> {
        parked = true;
        co_await proceed.waitUncancellable();
        boost::asio::post(world.main.executor(), [fence] { fence->revoke(); });
        auto making = make(std::move(context));
        co_return co_await std::move(making);
    };
    auto start = world.start([&] { return resolver().resolveSession(sessionID); });
    world.runUntil([&] { return parked && world.log->count("make transcription") == 1; });
    world.main.context().poll();
    proceed.complete();
    world.runUntil([&] { return start.done(); });
    EXPECT_EQ(errorOf(world.main, start.task.value()).errorCase(), C::selectionInvalid);
    auto events = world.log->events();
    events.erase(events.begin(), events.end() - 4);
    EXPECT_EQ(events,
              (std::vector<std::string>{"teardown transcription", "release transcription", "teardown translation",
                                        "release translation"}));
}

TEST_F(SessionResolverTest, TwoCloudStagesHoldTwoLeasesUntilRetired)
{
    select(world.document(), "cloud", "cloud");
    const auto pair = resolve();
    ASSERT_EQ(pair.credentialLeases.size(), 2u);
    EXPECT_EQ(pair.snapshot.translation().assignment.credentialLeaseID,
              pair.credentialLeases.at(S::translation)->leaseID());
    EXPECT_TRUE(pair.snapshot.appleOnDeviceStages().empty());
    // Released by someone else first: retirement completes and the store ends it once.
    world.main.run(pair.credentialLeases.at(S::translation)->release());
    world.main.run(pair.credentialRetirement->retireAll());
    EXPECT_EQ(world.log->count("release transcription"), 1u);
    EXPECT_FALSE(keyOutlivesItsDeletion(S::transcription));
    EXPECT_FALSE(keyOutlivesItsDeletion(S::translation));
}

TEST_F(SessionResolverTest, ACancelledStartStillEndsAtTheDeadlineAndGivesBackTheLateEngine)
{
    select(world.document(), "cloud", "local");
    runtime::OneShot<void> parked, proceed;
    world.transcriptionService = world.held<Transcription>(parked, proceed);
    auto start = world.start([&] { return resolver().resolveSession(sessionID); });
    world.runUntil([&] {
        return parked.isCompleted() && world.clock->sleeperCount() == 2 && world.log->count("make translation") == 1;
    });
    start.task.cancel();
    world.main.context().poll();
    EXPECT_FALSE(start.done()) << "the quick stage waits for the slow one";
    world.clock->advance(4s);
    world.runUntil([&] { return start.done(); });
    EXPECT_EQ(errorOf(world.main, start.task.value()).errorCase(), C::preflightUnavailable);
    EXPECT_EQ(world.log->count("teardown translation"), 1u) << "the built stage is given back";

    proceed.complete();
    world.runUntil([&] { return world.log->count("release transcription") == 1; });
    world.main.context().poll();
    EXPECT_EQ(world.log->count("teardown transcription"), 1u);
    EXPECT_EQ(world.log->count("release transcription"), 1u);
    EXPECT_FALSE(keyOutlivesItsDeletion(S::transcription));
}

// An engine reports usage through the callback made from its context's sink: for a caption
// session that is the pair's collector, and the record lands in the stage's summary.
TEST_F(SessionResolverTest, UsageForwardedFromAnEngineReachesTheSessionSummary)
{
    select(world.document(), "builtin.apple.speech-analyzer.v1", "cloud");
    std::shared_ptr<usage::ProviderUsageSink> sink;
    world.translationService = [&sink, make = world.checkedTranslation()](providers::ResolvedProviderContext context) {
        sink = context.usageSink;
        return make(std::move(context));
    };
    const auto pair = resolve();
    ASSERT_EQ(sink, pair.usageSink);
    world.main.run(pair.usageCollector->beginSession(3));

    const auto& assignment = pair.snapshot.translation().assignment;
    auto fields = usage::testing::recordFields();
    fields.sessionID = sessionID;
    fields.assignmentID = assignment.assignmentID;
    fields.profileID = assignment.profileID;
    fields.profileRevision = assignment.profileRevision;
    fields.providerID = assignment.providerID;
    fields.modelID = assignment.modelID;
    fields.routeFingerprint = assignment.capabilityFingerprint;
    const auto report = providers::forwardUsageRecord(sink);
    world.main.run(report(usage::testing::recordOf(fields)));
    const auto nowhere = providers::forwardUsageRecord(nullptr);
    world.main.run(nowhere(usage::testing::recordOf(fields)));

    const auto summaries = world.main.run(pair.usageCollector->currentSummaries());
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[1].assignmentID, assignment.assignmentID);
    ASSERT_EQ(summaries[1].entries.size(), 1u);
    EXPECT_EQ(summaries[1].entries[0].fields().value, fields.value);
    world.main.run(pair.credentialRetirement->retireAll());
}

// The builds, their deadlines and the retirement on a worker pool, as in the application.
TEST_F(SessionResolverTest, ResolvesAndRetiresOnAWorkerPool)
{
    runtime::WorkerPool pool(3);
    world.executor = pool.executor();
    world.clock = std::make_shared<runtime::ManualClock>();
    select(world.document(), "cloud", "cloud");
    for (int round = 0; round < 3; ++round) {
        const auto pair = resolve();
        ASSERT_EQ(pair.credentialLeases.size(), 2u);
        auto first =
            runtime::Task<void>::spawn(pool.executor(), [&] { return pair.credentialRetirement->retireAll(); });
        auto second =
            runtime::Task<void>::spawn(pool.executor(), [&] { return pair.credentialRetirement->retireAll(); });
        world.main.run(first.value());
        world.main.run(second.value());
        world.main.run(pair.credentialRetirement->retireAll());
    }
    EXPECT_EQ(world.log->count("release transcription"), 3u);
    EXPECT_EQ(world.log->count("release translation"), 3u);
    pool.join();
}

// --- Screen translation --------------------------------------------------------------------

class ScreenTranslationTest : public SessionResolverTest {
protected:
    Awaitable<PreparedTranslationEngine> prepare(bool screenConsent)
    {
        return resolver().resolveTranslationStage(sessionID, world.direction, screenConsent);
    }
};

TEST_F(ScreenTranslationTest, OnDeviceAndLocalEnginesNeedNoScreenConsent)
{
    for (const char* profile : {"builtin.apple.translation-session.v1", "local"}) {
        select(world.document(), "builtin.apple.speech-analyzer.v1", profile);
        const auto prepared = world.main.run(prepare(false));
        EXPECT_EQ(prepared.snapshot.assignment.profileID.rawValue, profile);
        EXPECT_FALSE(prepared.snapshot.assignment.consentRecord);
        EXPECT_FALSE(prepared.snapshot.assignment.credentialLeaseID);
        world.main.run(prepared.retire());
    }
    EXPECT_EQ(world.log->events(), (std::vector<std::string>{"make translation", "teardown translation"}));
}

TEST_F(ScreenTranslationTest, ACloudEngineNeedsScreenConsentAndHoldsItsLeaseUntilRetired)
{
    select(world.document(), "builtin.apple.speech-analyzer.v1", "cloud");
    EXPECT_EQ(errorOf(world.main, prepare(false)).errorCase(), C::screenContentConsentRequired);
    EXPECT_EQ(world.log->events(), std::vector<std::string>{}) << "no lease asked";

    // The start authority of caption sessions plays no part.
    world.authority.emplace();
    world.authority->fence->revoke();
    std::shared_ptr<usage::ProviderUsageSink> sink;
    world.translationService = [&sink, make = world.checkedTranslation()](providers::ResolvedProviderContext context) {
        sink = context.usageSink;
        return make(std::move(context));
    };
    const auto prepared = world.main.run(prepare(true));
    ASSERT_TRUE(prepared.snapshot.assignment.credentialLeaseID);
    EXPECT_NE(std::dynamic_pointer_cast<usage::DiscardingProviderUsageSink>(sink), nullptr) << "usage is not collected";
    EXPECT_TRUE(keyOutlivesItsDeletion(S::translation));
    const auto copy = prepared;
    world.main.run(copy.retire());
    world.main.run(prepared.retire());
    EXPECT_EQ(world.log->count("release translation"), 1u);
    EXPECT_EQ(world.log->count("teardown translation"), 1u);
    EXPECT_FALSE(keyOutlivesItsDeletion(S::translation));
}

TEST_F(ScreenTranslationTest, RefusesBeforeBuildingAndGivesBackALateEngine)
{
    world.documents->state = ModelProfileDocumentState::notLoaded();
    EXPECT_EQ(errorOf(world.main, prepare(true)).errorCase(), C::documentNotReady);
    world.documents->state = ModelProfileDocumentState::ready(serviceDocument());
    select(world.document(), "builtin.apple.speech-analyzer.v1", "missing");
    EXPECT_EQ(errorOf(world.main, prepare(true)).errorCase(), C::selectionInvalid);

    select(world.document(), "builtin.apple.speech-analyzer.v1", "cloud");
    runtime::OneShot<void> parked, proceed;
    world.translationService = world.held<Translation>(parked, proceed);
    auto start = world.start([&] { return prepare(true); });
    world.runUntil([&] { return parked.isCompleted() && world.clock->sleeperCount() == 1; });
    world.clock->advance(4s);
    world.runUntil([&] { return start.done(); });
    EXPECT_EQ(errorOf(world.main, start.task.value()).errorCase(), C::preflightUnavailable);
    proceed.complete();
    world.runUntil([&] { return world.log->count("release translation") == 1; });
    world.main.context().poll();
    EXPECT_EQ(world.log->count("teardown translation"), 1u);
    EXPECT_EQ(world.log->count("release translation"), 1u);
}

}  // namespace
}  // namespace velmora::models
