// One stage's build against its deadline: what it leases, checks and makes, how every failure maps,
// and that whatever it acquired is given back exactly once, even when the deadline wins.
#include "models/session/session_fixtures.hpp"
#include "models/session/stage_build.hpp"
#include "platform/keychain/login_keyring.hpp"
#include "platform/keychain/unlock_dialog.hpp"
#include "runtime/one_shot.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::models {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using C = SessionEngineResolverError::Case;
using S = ModelStage;
using Transcription = core::TranscriptionEngine;
using Translation = core::TranslationEngine;

class StageBuildTest : public ::testing::Test {
protected:
    StageBuildTest() { world.storeCloudKeys(); }

    StageResolution resolved(S stage, const char* profileID)
    {
        const auto& document = world.document();
        return resolveStage(stage, ModelProfileID{profileID}, selectableProfiles(document), document, world.now,
                            world.direction, *registry);
    }

    StageBuildInputs inputs(StageResolution resolution)
    {
        auto c = world.configuration();
        return {std::move(resolution),
                platform::randomUuid(),
                c.credentialStore,
                c.cloudHostResolver,
                std::make_shared<usage::DiscardingProviderUsageSink>(),
                world.direction,
                authority,
                world.executor,
                c.now};
    }

    template <class Engine>
    StageEngineFactory<Engine> factory()
    {
        return [registry = registry](providers::ResolvedProviderContext context) {
            if constexpr (std::is_same_v<Engine, Transcription>)
                return registry->makeTranscriptionEngine(std::move(context));
            else
                return registry->makeTranslationEngine(std::move(context));
        };
    }

    template <class Engine>
    Awaitable<StageOutcome<Engine>> preflight(StageResolution resolution, runtime::BootClock::duration deadline = 4s)
    {
        return preflightStage<Engine>(inputs(std::move(resolution)), factory<Engine>(), deadline, world.clock);
    }

    template <class Engine>
    StageOutcome<Engine> run(StageResolution resolution)
    {
        return world.main.run(preflight<Engine>(std::move(resolution)));
    }

    // The key of the stage, due for deletion: it goes only once no lease holds it.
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
    std::shared_ptr<providers::ProviderRegistry> registry =
        std::make_shared<providers::ProviderRegistry>(world.registry());
    std::optional<SessionStartModelAuthority> authority;
};

TEST_F(StageBuildTest, AnOnDeviceStageGetsTheDeviceEngineWithoutLeaseOrGate)
{
    const auto outcome = run<Translation>(resolved(S::translation, "builtin.apple.translation-session.v1"));
    ASSERT_TRUE(outcome) << outcome.error().userMessage();
    EXPECT_NE(std::dynamic_pointer_cast<engines::apple::AppleTranslationEngine>(outcome->engine), nullptr);
    EXPECT_EQ(outcome->lease, nullptr);
    EXPECT_FALSE(outcome->snapshot.assignment.credentialLeaseID);
    EXPECT_EQ(world.log->events(), std::vector<std::string>{}) << "no lease asked";
}

TEST_F(StageBuildTest, ALocalServiceStageIsMadeWithoutLeaseOrGate)
{
    const auto resolution = resolved(S::translation, "local");
    const auto outcome = run<Translation>(resolution);
    ASSERT_TRUE(outcome) << outcome.error().userMessage();
    EXPECT_EQ(outcome->snapshot, resolution.snapshot);
    EXPECT_EQ(outcome->lease, nullptr);
    EXPECT_EQ(world.log->events(), std::vector<std::string>{"make translation"});
}

TEST_F(StageBuildTest, ACloudStageLeasesItsCredentialAndCarriesTheLeaseIdentifier)
{
    const auto resolution = resolved(S::transcription, "cloud");
    const auto outcome = run<Transcription>(resolution);
    ASSERT_TRUE(outcome) << outcome.error().userMessage();
    ASSERT_NE(outcome->lease, nullptr);
    EXPECT_EQ(outcome->snapshot, resolution.snapshot.withCredentialLease(outcome->lease->leaseID()));
    EXPECT_EQ(outcome->lease->credentialID(), resolution.cloudCredential->credentialID);
    EXPECT_EQ(world.log->events(), (std::vector<std::string>{"lease transcription", "make transcription"}));
    EXPECT_TRUE(keyOutlivesItsDeletion(S::transcription)) << "the lease is held";

    world.main.run(outcome->retire());
    world.main.run(StageBuildOutput<Transcription>(*outcome).retire());
    EXPECT_EQ(world.log->count("teardown transcription"), 1u);
    EXPECT_EQ(world.log->count("release transcription"), 1u) << "once for every copy";
    EXPECT_FALSE(keyOutlivesItsDeletion(S::transcription)) << "the store ended the lease";
}

// Each failure of a cloud build before its engine exists: the lease, when one was taken, is
// released before the failure leaves, and the store no longer counts it.
TEST_F(StageBuildTest, ACloudBuildThatFailsGivesItsLeaseBack)
{
    const struct Case {
        const char* name;
        std::function<void(World&, StageResolution&)> change;
        C expected;
        bool leased;
    } cases[] = {
        {"no key in the keychain",
         [](World& w, StageResolution&) {
             w.keychain->remove(consent::credentialAccount(
                 fixtures::cloudProfile("cloud").credentialReferences.at(S::transcription).credentialID));
         },
         C::credentialUnavailable, false},
        {"a consent only scoped to a validation",
         [](World&, StageResolution& r) {
             auto scoped = *r.snapshot.assignment.consentRecord;
             scoped.scope = consent::CloudConsentScope::validationScoped;
             r.snapshot.assignment.consentRecord = scoped;
         },
         C::consentRequired, true},
        {"no route", [](World&, StageResolution& r) { r.snapshot.assignment.validatedRoute.reset(); },
         C::consentRequired, true},
        {"a consent revoked since",
         [](World&, StageResolution& r) {
             auto revoked = *r.snapshot.assignment.consentRecord;
             revoked.decision = consent::ConsentDecision::revoked;
             r.snapshot.assignment.consentRecord = revoked;
         },
         C::consentRequired, true},
        {"a host on a private address",
         [](World& w, StageResolution&) { w.lookup->answers["api.example.com"] = {"10.0.0.5"}; },
         C::preflightUnavailable, true},
        {"a host that does not resolve", [](World& w, StageResolution&) { w.lookup->answers.clear(); },
         C::preflightUnavailable, true},
    };
    for (const auto& c : cases) {
        World& w = world;
        w.storeCloudKeys();
        auto resolution = resolved(S::transcription, "cloud");
        c.change(w, resolution);
        const auto before = w.log->events().size();
        const auto outcome = run<Transcription>(resolution);
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error().errorCase(), c.expected) << c.name;
        auto events = w.log->events();
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
        const auto expected = c.leased ? std::vector<std::string>{"lease transcription", "release transcription"}
                                       : std::vector<std::string>{"lease transcription"};
        EXPECT_EQ(events, expected) << c.name;
        if (c.leased) {
            EXPECT_FALSE(keyOutlivesItsDeletion(S::transcription)) << c.name << ": the store still counts the lease";
        }
        w.lookup->answers["api.example.com"] = {"93.184.216.34"};
    }
}

TEST_F(StageBuildTest, AnAuthorityRevokedWhileTheEngineIsMadeTearsItDownThenReleases)
{
    authority.emplace();
    const auto fence = authority->fence;
    world.transcriptionService = [fence,
                                  make = world.checkedTranscription()](providers::ResolvedProviderContext context) {
        fence->revoke();
        return make(std::move(context));
    };
    const auto outcome = run<Transcription>(resolved(S::transcription, "cloud"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().errorCase(), C::selectionInvalid);
    EXPECT_EQ(world.log->events(),
              (std::vector<std::string>{"lease transcription", "make transcription", "teardown transcription",
                                        "release transcription"}));

    const auto before = world.log->events().size();
    const auto again = run<Transcription>(resolved(S::transcription, "cloud"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().errorCase(), C::selectionInvalid) << "revoked before the build";
    EXPECT_EQ(world.log->events().size(), before) << "nothing leased or made";
}

TEST_F(StageBuildTest, ALocalEngineMadeAfterTheAuthorityWentIsRetired)
{
    authority.emplace();
    const auto fence = authority->fence;
    auto log = world.log;
    world.translationService = [fence,
                                log](providers::ResolvedProviderContext) -> Awaitable<std::shared_ptr<Translation>> {
        fence->revoke();
        co_return std::make_shared<ServiceTranslationEngine>(log);
    };
    const auto outcome = run<Translation>(resolved(S::translation, "local"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().errorCase(), C::selectionInvalid);
    EXPECT_EQ(world.log->events(), std::vector<std::string>{"teardown translation"});
}

TEST_F(StageBuildTest, FactoryFailuresMapToTheStageError)
{
    using providers::ModelProviderFailure;
    using Category = providers::ModelProviderFailureCategory;
    const auto cloud = fixtures::cloudProfile("cloud");
    const auto ours = ModelProviderFailure::fromTemplate(Category::quota, S::transcription, cloud.id, cloud.providerID);
    const auto foreign = ModelProviderFailure::fromTemplate(Category::quota, S::transcription, ModelProfileID{"other"},
                                                            cloud.providerID);
    const providers::ProviderFailureModelIdentity identity{S::transcription, cloud.id, cloud.revision, cloud.providerID,
                                                           "asr-model"};
    auto staleIdentity = identity;
    staleIdentity.modelID = "old-model";

    const struct Case {
        const char* name;
        std::function<void()> fail;
        SessionEngineResolverError expected;
        bool revokeFirst = false;
    } cases[] = {
        {"our failure carries our model", [&] { throw ours; },
         SessionEngineResolverError(providers::ProviderStartupFailure(ours, identity))},
        {"another profile's failure carries none", [&] { throw foreign; },
         SessionEngineResolverError(providers::ProviderStartupFailure(foreign, std::nullopt))},
        {"a startup failure gets our identity in place of its own",
         [&] { throw providers::ProviderStartupFailure(ours, staleIdentity); },
         SessionEngineResolverError(providers::ProviderStartupFailure(ours, identity))},
        {"a resolver error passes", [] { throw SessionEngineResolverError::consentRequired(); },
         SessionEngineResolverError::consentRequired()},
        {"anything else", [] { throw std::runtime_error("socket"); },
         SessionEngineResolverError::preflightUnavailable()},
        {"a cancellation", [] { throw runtime::CancellationError(); },
         SessionEngineResolverError::preflightUnavailable()},
        {"any failure once the authority went", [&] { throw ours; }, SessionEngineResolverError::selectionInvalid(),
         true},
    };
    for (const auto& c : cases) {
        authority.emplace();
        const auto fence = authority->fence;
        const bool revoke = c.revokeFirst;
        world.transcriptionService =
            [fail = c.fail, fence,
             revoke](providers::ResolvedProviderContext) -> Awaitable<std::shared_ptr<Transcription>> {
            if (revoke)
                fence->revoke();
            fail();
            co_return nullptr;
        };
        const auto released = world.log->count("release transcription");
        const auto outcome = run<Transcription>(resolved(S::transcription, "cloud"));
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error(), c.expected) << c.name;
        EXPECT_EQ(world.log->count("release transcription"), released + 1) << c.name;
    }
}

// --- The race against the deadline, on a clock moved by hand --------------------------------

class StageRaceTest : public StageBuildTest {
protected:
    // One that can be abandoned gives up when its build is cancelled.
    void holdTranscription(bool abandonable = false)
    {
        if (!abandonable) {
            world.transcriptionService = world.held<Transcription>(parked, proceed);
            return;
        }
        world.transcriptionService =
            [proceed = proceed,
             parked = parked](providers::ResolvedProviderContext context) -> Awaitable<std::shared_ptr<Transcription>> {
            World::checkContext(context, S::transcription);
            parked.complete();
            co_await proceed.wait();
            throw std::logic_error("never let through");
        };
    }
    void waitForFactory()
    {
        world.runUntil([&] { return parked.isCompleted() && world.clock->sleeperCount() == 1; });
        world.main.context().poll();
    }

    runtime::OneShot<void> parked;
    runtime::OneShot<void> proceed;
};

TEST_F(StageRaceTest, ABuildPastTheDeadlineIsRefusedAtTheDeadlineAndItsEngineGivenBack)
{
    holdTranscription();
    auto race = world.start([&] { return preflight<Transcription>(resolved(S::transcription, "cloud")); });
    waitForFactory();
    world.clock->advance(4s - 1ms);
    world.main.context().poll();
    EXPECT_FALSE(race.done());
    world.clock->advance(1ms);
    world.runUntil([&] { return race.done(); });
    const auto outcome = world.main.run(race.task.value());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().errorCase(), C::preflightUnavailable);

    proceed.complete();
    world.runUntil([&] { return world.log->count("release transcription") == 1; });
    world.main.context().poll();
    EXPECT_EQ(world.log->events(),
              (std::vector<std::string>{"lease transcription", "make transcription", "teardown transcription",
                                        "release transcription"}));
    EXPECT_FALSE(keyOutlivesItsDeletion(S::transcription));
}

TEST_F(StageRaceTest, ABuildAbandonedAtTheDeadlineStillReleasesItsLease)
{
    holdTranscription(true);
    auto race = world.start([&] { return preflight<Transcription>(resolved(S::transcription, "cloud")); });
    waitForFactory();
    world.clock->advance(4s);
    world.runUntil([&] { return race.done() && world.log->count("release transcription") == 1; });
    world.main.context().poll();
    EXPECT_EQ(world.log->events(), (std::vector<std::string>{"lease transcription", "release transcription"}));
    EXPECT_FALSE(keyOutlivesItsDeletion(S::transcription));
}

TEST_F(StageRaceTest, AnEarlyOutcomeNeedsNoDeadline)
{
    world.transcriptionService = [](providers::ResolvedProviderContext) -> Awaitable<std::shared_ptr<Transcription>> {
        throw std::runtime_error("refused");
    };
    auto failing = world.start([&] { return preflight<Transcription>(resolved(S::transcription, "local")); });
    world.runUntil([&] { return failing.done(); });
    EXPECT_EQ(world.main.run(failing.task.value()).error().errorCase(), C::preflightUnavailable);

    world.transcriptionService = world.checkedTranscription();
    auto building = world.start([&] { return preflight<Transcription>(resolved(S::transcription, "cloud")); });
    world.runUntil([&] { return building.done(); });
    const auto outcome = world.main.run(building.task.value());
    ASSERT_TRUE(outcome);
    world.clock->advance(1min);
    world.main.context().poll();
    EXPECT_EQ(world.log->count("teardown transcription"), 0u) << "the deadline's late offer changes nothing";
    EXPECT_EQ(world.log->count("release transcription"), 0u);
    world.main.run(outcome->retire());
}

TEST_F(StageRaceTest, ACancelledCallerStillWaitsForTheOutcome)
{
    holdTranscription();
    auto race = world.start([&] { return preflight<Transcription>(resolved(S::transcription, "cloud")); });
    waitForFactory();
    race.task.cancel();
    world.main.context().poll();
    EXPECT_FALSE(race.done());
    world.clock->advance(4s);
    world.runUntil([&] { return race.done(); });
    const auto outcome = world.main.run(race.task.value());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().errorCase(), C::preflightUnavailable);
    proceed.complete();
    world.runUntil([&] { return world.log->count("release transcription") == 1; });
}

// A key the keychain is still reading (the keyring shows its unlock dialog) holds the deadline: the
// start waits for the person's answer, up to the keyring's own bound, and the build then has its
// deadline anew. The keyring's answer says what went wrong: locked, missing, or nothing at all.
TEST_F(StageRaceTest, AKeyTheKeyringHoldsBackWaitsForThePersonsAnswer)
{
    using platform::keychain::KeychainBackendError;
    using Cause = platform::keychain::KeychainFailureCause;
    const KeychainBackendError locked{KeychainBackendError::Kind::failed, "secret-error", 2};
    const struct Case {
        const char* name;
        std::optional<KeychainBackendError> answer;  // nothing: the read goes through
        bool answersInTime;
        std::optional<C> expected;  // nothing: the stage is built
        std::optional<Cause> cause;
    } cases[] = {
        {"unlocked in the dialog", std::nullopt, true, std::nullopt, std::nullopt},
        {"the dialog cancelled", locked, true, C::credentialUnavailable, Cause::lockedOrUnresponsive},
        {"no answer", std::nullopt, false, C::credentialUnavailable, Cause::lockedOrUnresponsive},
        // 停止字幕 or the quit while the dialog is open: the start ends at once, the dialog stays.
        {"the wait ended by the person", std::nullopt, false, C::credentialUnavailable, Cause::lockedOrUnresponsive},
        // The quit as soon as the dialog shows, before the start's own deadline.
        {"the quit before the deadline", std::nullopt, false, C::credentialUnavailable, Cause::lockedOrUnresponsive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> answered;
        auto answering = answered.get_future().share();
        std::atomic<bool> asked = false;
        std::atomic<bool> answeredLate = false;
        world.keychain->setCallHook([&, answering](platform::keychain::KeychainOperation operation,
                                                   std::string_view) -> std::optional<KeychainBackendError> {
            if (operation != platform::keychain::KeychainOperation::read)
                return std::nullopt;
            asked = true;
            answering.wait();
            answeredLate = !c.answersInTime;
            return c.answer;
        });
        const bool endedByPerson = std::string_view(c.name) == "the wait ended by the person";
        auto waits = std::make_shared<KeyringWaits>();
        std::vector<bool> told;
        std::mutex toldMutex;
        auto race = world.start([&] {
            auto stage = inputs(resolved(S::transcription, "cloud"));
            stage.keyringWaits = waits;
            stage.keyringWaiting = [&](bool waiting, KeyringWaitKind kind) {
                std::lock_guard lock(toldMutex);
                EXPECT_EQ(kind, KeyringWaitKind::unlockDialog) << "nothing here makes a keyring";
                told.push_back(waiting);
            };
            return preflightStage<Transcription>(std::move(stage), factory<Transcription>(), 4s, world.clock);
        });
        world.runUntil([&] { return asked.load() && world.clock->sleeperCount() == 1; });
        const bool endedEarly = std::string_view(c.name) == "the quit before the deadline";
        if (endedEarly) {
            EXPECT_TRUE(waits->endAll());
        } else {
            world.clock->advance(4s);
            world.runUntil([&] { return world.clock->sleeperCount() == 1; });
            world.main.context().poll();
            EXPECT_FALSE(race.done()) << "the deadline ran out while the keyring waited for the person";
        }
        if (c.answersInTime) {
            answered.set_value();
        } else if (endedByPerson) {
            EXPECT_TRUE(waits->endAll());
        } else if (!endedEarly) {
            world.clock->advance(keyringWaitBound);
        }
        world.runUntil([&] { return race.done(); });
        const auto outcome = world.main.run(race.task.value());
        if (!c.answersInTime) {
            // The read the start gave up on ends later, its lease unclaimed (it ends itself).
            answered.set_value();
            world.runUntil([&] { return answeredLate.load(); });
        }
        world.keychain->setCallHook({});
        const auto toldNow = [&] {
            std::lock_guard lock(toldMutex);
            return told;
        };
        // The end is told as the deadline's task ends, which may come after the outcome.
        if (endedEarly) {
            EXPECT_EQ(toldNow(), std::vector<bool>{}) << "a wait told before the deadline";
        } else {
            world.runUntil([&] { return toldNow().size() >= 2; });
            EXPECT_EQ(toldNow(), (std::vector<bool>{true, false})) << "the wait was not told as begun and ended";
        }
        EXPECT_FALSE(waits->endAll()) << "a wait left behind once over";
        if (!c.expected) {
            ASSERT_TRUE(outcome);
            world.main.run(outcome->retire());
            continue;
        }
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().errorCase(), *c.expected);
        EXPECT_EQ(outcome.error().credentialCause(), c.cause);
    }
}

// The wait is told as soon as the keyring shows its unlock dialog for the key, not at the deadline,
// and it is told once; a key the keyring gives without asking is never told as a wait, nor is a
// dialog that shows for another call once the key is read.
TEST_F(StageRaceTest, TheWaitIsToldAsSoonAsTheKeyringShowsItsUnlockDialog)
{
    using platform::keychain::AskingToUnlock;
    const struct Case {
        const char* name;
        bool asks;  // the read holds the unlock dialog until answered
        bool openBefore;  // another call's dialog is open already as the start reads
        bool pastTheDeadline;  // the person answers only after the start's deadline
        bool stopped;  // 停止字幕 while the dialog shows, before the deadline
        bool dialogAfterTheRead;  // another call's dialog once the key was read
        std::vector<bool> told;
        std::optional<C> expected;  // nothing: the stage is built
    } cases[] = {
        {"unlocked in the dialog before the deadline", true, false, false, false, false, {true, false}, std::nullopt},
        {"unlocked past the deadline: told once", true, false, true, false, false, {true, false}, std::nullopt},
        {"a dialog already open as the start reads", false, true, false, false, false, {true, false}, std::nullopt},
        {"stopped while the dialog shows", true, false, false, true, false, {true, false}, C::credentialUnavailable},
        {"the key given without asking", false, false, false, false, false, {}, std::nullopt},
        {"another call's dialog once the key was read", false, false, false, false, true, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> answered;
        auto answering = answered.get_future().share();
        std::atomic<bool> asked = false;
        std::atomic<bool> returned = false;
        const bool holds = c.asks || c.openBefore;
        std::optional<AskingToUnlock> before;
        if (c.openBefore)
            before.emplace();
        world.keychain->setCallHook(
            [&, answering](platform::keychain::KeychainOperation operation,
                           std::string_view) -> std::optional<platform::keychain::KeychainBackendError> {
                if (operation != platform::keychain::KeychainOperation::read || !holds)
                    return std::nullopt;
                std::optional<AskingToUnlock> dialog;
                if (c.asks)
                    dialog.emplace();
                asked = true;
                answering.wait();
                dialog.reset();
                returned = true;
                return std::nullopt;
            });
        auto waits = std::make_shared<KeyringWaits>();
        std::vector<bool> told;
        std::mutex toldMutex;
        const auto toldNow = [&] {
            std::lock_guard lock(toldMutex);
            return told;
        };
        auto race = world.start([&] {
            auto stage = inputs(resolved(S::transcription, "cloud"));
            stage.keyringWaits = waits;
            stage.keyringWaiting = [&](bool waiting, KeyringWaitKind kind) {
                std::lock_guard lock(toldMutex);
                EXPECT_EQ(kind, KeyringWaitKind::unlockDialog) << "nothing here makes a keyring";
                told.push_back(waiting);
            };
            return preflightStage<Transcription>(std::move(stage), factory<Transcription>(), 4s, world.clock);
        });
        if (holds) {
            // On the clock moved by hand, the deadline has not passed: the dialog alone told it.
            world.runUntil([&] { return asked.load() && !toldNow().empty(); });
            EXPECT_EQ(toldNow(), std::vector<bool>{true}) << "the dialog was not told before the deadline";
            if (c.pastTheDeadline) {
                world.clock->advance(4s);
                world.runUntil([&] { return world.clock->sleeperCount() == 1; });
                world.main.context().poll();
                EXPECT_EQ(toldNow(), std::vector<bool>{true}) << "the deadline told the wait again";
            }
            if (c.stopped)
                EXPECT_TRUE(waits->endAll());
            else
                answered.set_value();
        }
        world.runUntil([&] { return race.done(); });
        const auto outcome = world.main.run(race.task.value());
        if (c.stopped)
            answered.set_value();
        // The read given up on ends later, its dialog closed with it.
        if (holds)
            world.runUntil([&] { return returned.load(); });
        before.reset();
        if (c.dialogAfterTheRead) {
            const AskingToUnlock later;
        }
        world.keychain->setCallHook({});
        world.runUntil([&] { return toldNow().size() >= c.told.size(); });
        world.main.context().poll();
        EXPECT_EQ(toldNow(), c.told);
        if (!c.expected) {
            ASSERT_TRUE(outcome);
            world.main.run(outcome->retire());
            continue;
        }
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().errorCase(), *c.expected);
    }
}

// A start whose key read waits behind a save that the keyring's dialog making the login's keyring
// holds (nothing is locked: the person is choosing a password) waits with that dialog past its own
// bound for a locked keyring; once the dialog is finished the read goes through, and a dialog left
// open past the dialog's bound is told as open, never as a locked keyring.
TEST_F(StageRaceTest, AStartWaitsWithTheDialogThatMakesTheKeyring)
{
    using platform::keychain::KeychainBackendError;
    using Cause = platform::keychain::KeychainFailureCause;
    for (const bool finished : {true, false}) {
        SCOPED_TRACE(finished ? "the dialog finished" : "the dialog left open");
        std::promise<void> answered;
        auto answering = answered.get_future().share();
        std::atomic<bool> asked = false;
        std::atomic<bool> returned = false;
        world.keychain->setCallHook([&, answering](platform::keychain::KeychainOperation operation,
                                                   std::string_view) -> std::optional<KeychainBackendError> {
            if (operation != platform::keychain::KeychainOperation::read)
                return std::nullopt;
            asked = true;
            answering.wait();
            returned = true;
            return std::nullopt;
        });
        auto dialog = std::make_optional<platform::keychain::MakingAKeyring>();
        // The wait is told as one for the dialog that makes the keyring: nothing is locked.
        std::mutex toldMutex;
        std::vector<std::pair<bool, KeyringWaitKind>> told;
        auto race = world.start([&] {
            auto stage = inputs(resolved(S::transcription, "cloud"));
            stage.keyringWaiting = [&](bool waiting, KeyringWaitKind kind) {
                std::lock_guard lock(toldMutex);
                told.emplace_back(waiting, kind);
            };
            return preflightStage<Transcription>(std::move(stage), factory<Transcription>(), 4s, world.clock);
        });
        world.runUntil([&] { return asked.load() && world.clock->sleeperCount() == 1; });
        world.clock->advance(4s);
        world.runUntil([&] { return world.clock->sleeperCount() == 1; });
        // Past the bound a locked keyring is given: the dialog is still open, the start waits on.
        world.clock->advance(keyringWaitBound);
        world.runUntil([&] { return world.clock->sleeperCount() == 1; });
        world.main.context().poll();
        EXPECT_FALSE(race.done()) << "the start gave up while the keyring's dialog was open";
        {
            std::lock_guard lock(toldMutex);
            EXPECT_EQ(told, (std::vector{std::pair{true, KeyringWaitKind::keyringBeingMade}}));
        }
        if (finished) {
            dialog.reset();
            answered.set_value();
        } else {
            world.clock->advance(keyringDialogWaitBound);
        }
        world.runUntil([&] { return race.done(); });
        const auto outcome = world.main.run(race.task.value());
        if (!finished) {
            answered.set_value();
            world.runUntil([&] { return returned.load(); });
        }
        world.keychain->setCallHook({});
        {
            std::lock_guard lock(toldMutex);
            EXPECT_EQ(told,
                      (std::vector{std::pair{true, KeyringWaitKind::keyringBeingMade},
                                   std::pair{false, KeyringWaitKind::keyringBeingMade}}));
        }
        if (finished) {
            ASSERT_TRUE(outcome);
            world.main.run(outcome->retire());
            continue;
        }
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().errorCase(), C::credentialUnavailable);
        EXPECT_EQ(outcome.error().credentialCause(), Cause::keyringBeingMade);
    }
}

// The build and its deadline run where the inputs say; when that executor goes away with both
// tasks unrun, nothing is left to offer an outcome, and the caller must not wait for ever.
TEST_F(StageRaceTest, TasksDroppedWithTheirExecutorLeaveTheStageUnavailable)
{
    std::optional<boost::asio::io_context> elsewhere(std::in_place);
    auto stage = inputs(resolved(S::transcription, "cloud"));
    stage.executor = elsewhere->get_executor();
    auto preflight = StagePreflight<Transcription>::start(std::move(stage), factory<Transcription>(), 4s, world.clock);
    elsewhere.reset();
    auto race = world.start([&] { return preflight.outcome(); });
    world.runUntil([&] { return race.done(); });
    const auto outcome = world.main.run(race.task.value());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().errorCase(), C::preflightUnavailable);
    EXPECT_TRUE(world.log->events().empty());
}

TEST_F(StageBuildTest, RetiringTearsDownOnlyEnginesThatCanAndAlwaysReleases)
{
    const auto resolution = resolved(S::transcription, "cloud");
    auto lease = world.main.run(world.credentials->lease(*resolution.cloudCredential, S::transcription));
    StageBuildOutput<Translation> output;
    output.snapshot = resolution.snapshot.withCredentialLease(lease->leaseID());
    output.engine = world.main.run(registry->makeTranslationEngine(
        {resolved(S::translation, "builtin.apple.translation-session.v1").snapshot, nullptr, nullptr,
         std::make_shared<usage::DiscardingProviderUsageSink>(), world.direction}));
    output.lease = lease;
    output.executor = world.executor;
    const auto copy = output;
    world.main.run(output.retire());
    world.main.run(copy.retire());
    EXPECT_EQ(world.log->events(), (std::vector<std::string>{"lease transcription", "release transcription"}));
}

}  // namespace
}  // namespace velmora::models
