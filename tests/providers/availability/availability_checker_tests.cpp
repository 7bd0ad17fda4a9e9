// The checker over a scripted fetcher, the real consent coordinator on the test's main thread and
// a manual clock.
#include "consent/lifecycle/lifecycle_fixture.hpp"
#include "models/profile_fixtures.hpp"
#include "platform/keychain/secret_bytes.hpp"
#include "providers/availability/availability_checker.hpp"
#include "providers/availability/capability_fetch.hpp"
#include "runtime/clock.hpp"
#include "runtime/event.hpp"
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace velmora::providers {
namespace {

using consent::testing::uuid;
using models::ModelProfile;
using models::ModelStage;
using Code = ModelProviderFailureCode;

const core::LanguageDirection enToHant{{"en"}, {"zh-Hant"}};

// Answers by its script; records every request.
class ScriptedFetcher final : public ProviderCapabilityFetching {
public:
    using Script = std::function<runtime::Awaitable<external::ProviderCapabilitiesResponse>(ProviderCapabilityRequest)>;

    runtime::Awaitable<external::ProviderCapabilitiesResponse>
    fetchCapabilities(ProviderCapabilityRequest request) override
    {
        Script script;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            script = scripts_.empty() ? fallback : scripts_.front();
            if (!scripts_.empty())
                scripts_.erase(scripts_.begin());
        }
        ++calls;
        auto answering = script(std::move(request));
        co_return co_await std::move(answering);
    }

    void then(Script script)
    {
        std::lock_guard lock(mutex_);
        scripts_.push_back(std::move(script));
    }
    std::vector<ProviderCapabilityRequest> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    Script fallback;
    std::atomic<int> calls{0};

private:
    mutable std::mutex mutex_;
    std::vector<Script> scripts_;
    std::vector<ProviderCapabilityRequest> requests_;
};

// A document that serves the stage's configured model for en -> zh-Hant under the label.
external::ProviderCapabilitiesResponse documentFor(const ModelProfile& profile, ModelStage stage, std::string label)
{
    ProviderCapabilityRequest request;
    request.stage = stage;
    request.configuration = *profile.stageConfiguration(stage);
    request.modelID = request.configuration.modelID;
    auto document = makeSyntheticCapabilities(request, label, "svc",
                                              stage == ModelStage::translation ? "/v1/translate" : "/v1/stream");
    document.stages[0].models[0].languagePairs = {{{"en"}, {"zh-Hant"}}};
    document.stages[0].models[0].languages = {{"en"}};
    return document;
}

ScriptedFetcher::Script answering(external::ProviderCapabilitiesResponse document)
{
    return [document](ProviderCapabilityRequest) -> runtime::Awaitable<external::ProviderCapabilitiesResponse> {
        co_return document;
    };
}

// Answers once `release` is set, and ignores cancellation while it waits.
ScriptedFetcher::Script heldUntil(runtime::Event<void> release, external::ProviderCapabilitiesResponse document)
{
    return
        [release, document](ProviderCapabilityRequest) -> runtime::Awaitable<external::ProviderCapabilitiesResponse> {
            co_await release.waitUncancellable();
            co_return document;
        };
}

// The checker's pool outlives the lifecycle fixture, whose main thread joins it on shutdown.
struct CheckerPool {
    runtime::WorkerPool pool{2};
};

class CheckerTest : private CheckerPool, public consent::testing::LifecycleTest {
protected:
    CheckerTest()
    {
        main.joinBeforeShutdown(pool);
        ProviderAvailabilityCheckerSettings settings;
        settings.executor = pool.executor();
        settings.fetcher = fetcher;
        settings.clock = clock;
        checker = std::make_shared<ProviderAvailabilityChecker>(std::move(settings));
        fetcher->fallback = answering(documentFor(local, ModelStage::translation, "1.0"));
    }

    AvailabilityCheckCompletion check(const ModelProfile& profile, std::int64_t generation,
                                      std::optional<consent::DraftConsentAcceptance> draft = std::nullopt,
                                      AvailabilityAuthorizationLease lease = nullptr,
                                      core::LanguageDirection direction = enToHant)
    {
        return main.run(checker->checkAvailability(profile, ModelStage::translation, generation, std::move(draft),
                                                   std::move(lease), std::move(direction)));
    }

    runtime::Task<AvailabilityCheckCompletion>
    start(const ModelProfile& profile, std::int64_t generation,
          std::optional<consent::DraftConsentAcceptance> draft = std::nullopt,
          AvailabilityAuthorizationLease lease = nullptr)
    {
        return runtime::Task<AvailabilityCheckCompletion>::spawn(
            main.executor(), [this, profile, generation, draft, lease] {
                return checker->checkAvailability(profile, ModelStage::translation, generation, draft, lease, enToHant);
            });
    }

    template <class T>
    T finish(const runtime::Task<T>& task)
    {
        EXPECT_TRUE(main.runUntil([&] { return task.isDone(); }));
        return main.run(task.value());
    }

    std::optional<AvailabilityCheckCompletion> recorded(const ModelProfile& profile)
    {
        return main.run(checker->latestCompletion(profile.id, ModelStage::translation));
    }

    AvailabilityAuthorizationLease lease()
    {
        return credentialStore->draftLease(
            std::make_shared<const platform::keychain::SecretBytes>(platform::keychain::SecretBytes::fromText("sk")),
            ModelStage::translation);
    }

    // The pool the fixture's checker runs on, for a checker a test makes of its own.
    auto workers() { return pool.executor(); }

    // The checker asks the coordinator the fixture made last.
    void useCoordinator() { main.run(checker->setConsentCoordinator(coordinator.get())); }

    // A cloud profile with its stage bound to a fresh intent and an accepted draft.
    consent::DraftConsentAcceptance openIntent(const ModelProfile& profile, unsigned char tag)
    {
        EXPECT_TRUE(coordinator->beginValidationIntent(uuid(tag), profile.id, {ModelStage::translation}));
        auto draft = coordinator->draftAcceptance(
            consent::testing::draftFor(profile, ModelStage::translation, uuid(static_cast<unsigned char>(tag + 1))));
        EXPECT_TRUE(coordinator->draftBelongsToIntent(draft.draftID, uuid(tag)));
        return draft;
    }

    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<ScriptedFetcher> fetcher = std::make_shared<ScriptedFetcher>();
    std::shared_ptr<ProviderAvailabilityChecker> checker;
    ModelProfile local = models::fixtures::localProfile("local");
    ModelProfile cloud = models::fixtures::cloudProfile("cloud");
};

TEST_F(CheckerTest, ALocalStageIsAvailableOverTheFetchedRoute)
{
    local.stageConfigurations.at(ModelStage::translation).capabilityFingerprint.clear();
    const auto first = check(local, 1);
    ASSERT_TRUE(first.status.isAvailable()) << statusName(first.status);
    EXPECT_EQ(first.validatedDirection, enToHant);
    EXPECT_FALSE(first.metadataValidationReceipt.has_value());
    const auto& route = *first.status.route();
    EXPECT_EQ(route.rootAbsolutePath, "/v1/translate");
    EXPECT_EQ(route.securityClass, EndpointSecurityClass::loopbackHTTP);
    EXPECT_EQ(route.boundary, ProcessingBoundary::sameDeviceService);
    EXPECT_EQ(recorded(local), first);

    check(local, 2);
    const auto requests = fetcher->requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& envelope = requests[0].operationEnvelope;
    EXPECT_EQ(envelope.operationKind, ProviderOperationKind::metadataAvailability);
    EXPECT_EQ(envelope.routeFingerprint, "metadata-pending");
    EXPECT_EQ(envelope.rootAbsolutePath, "/v1/capabilities");
    EXPECT_EQ(envelope.absoluteDeadline, clock->now() + std::chrono::seconds(10));
    EXPECT_NE(envelope.operationID, requests[1].operationEnvelope.operationID) << "a new operation per local check";
    EXPECT_EQ(
        requests[0].endpointClassification,
        (EndpointBoundaryClassification{ProcessingBoundary::sameDeviceService, EndpointSecurityClass::loopbackHTTP}));
    EXPECT_EQ(requests[0].authorization, nullptr);
}

// The service answers but does not translate the direction asked: the completion says so and
// carries what the service translates instead.
TEST_F(CheckerTest, ADirectionTheServiceDoesNotServeCarriesWhatItServes)
{
    const auto refused = check(local, 1, std::nullopt, nullptr, {{"en"}, {"es"}});
    EXPECT_EQ(refused.status.failureCode(), Code::capabilityMismatch);
    EXPECT_EQ(refused.offeredDirections, (std::vector<core::LanguageDirection>{enToHant}));
    EXPECT_FALSE(refused.validatedDirection.has_value());
    EXPECT_EQ(recorded(local), refused);
    EXPECT_TRUE(check(local, 2).offeredDirections.empty()) << "an available stage names nothing";
}

// Refusals before anything is asked, one row each; a direction problem comes first of all.
TEST_F(CheckerTest, RefusalsBeforeTheFetch)
{
    using Edit = std::function<void(ModelProfile&, core::LanguageDirection&)>;
    const std::tuple<const char*, Edit, Code> rows[] = {
        {"same language",
         [](auto& p, auto& d) {
             p.isBuiltIn = true;
             d = {{"en-US"}, {"en"}};
         },
         Code::protocolViolation},
        {"malformed tag", [](auto&, auto& d) { d.target = {"zh--"}; }, Code::protocolViolation},
        {"built in", [](auto& p, auto&) { p.isBuiltIn = true; }, Code::serviceUnavailable},
        {"apple engine", [](auto& p, auto&) { p.providerID = ProviderID{"apple.translation-session.v1"}; },
         Code::serviceUnavailable},
        {"no origin", [](auto& p, auto&) { p.endpointOrigin.reset(); }, Code::serviceUnavailable},
        {"no stage", [](auto& p, auto&) { p.stageConfigurations.erase(ModelStage::translation); },
         Code::serviceUnavailable},
        {"origin no longer local",
         [](auto& p, auto&) { p.endpointOrigin = models::fixtures::origin("http://8.8.8.8:80"); },
         Code::boundaryChanged},
        {"stage field says transcription",
         [](auto& p, auto&) { p.stageConfigurations.at(ModelStage::translation).stage = ModelStage::transcription; },
         Code::protocolViolation},
        {"blank model", [](auto& p, auto&) { p.stageConfigurations.at(ModelStage::translation).modelID = " \t"; },
         Code::protocolViolation},
    };
    std::int64_t generation = 0;
    for (const auto& [name, edit, code] : rows) {
        auto profile = local;
        auto direction = enToHant;
        edit(profile, direction);
        const auto completion = check(profile, ++generation, std::nullopt, nullptr, direction);
        EXPECT_EQ(completion.status.failureCode(), code) << name;
        EXPECT_FALSE(completion.validatedDirection.has_value());
    }
    EXPECT_EQ(fetcher->calls, 0);
}

// A local service named by a host name stays local: its name is resolved before anything is sent,
// and an answer that holds a public address ends the check as an address the rules refuse, with
// nothing sent there. An answer of private addresses alone is checked on the local network.
TEST_F(CheckerTest, ALocalServiceWhoseNameResolvesToAPublicAddressIsAskedNothing)
{
    struct Lookup final : CloudHostAddressLookup {
        std::vector<ResolvedIPAddress> answer;
        std::atomic<int> calls{0};
        runtime::Awaitable<std::vector<ResolvedIPAddress>> addresses(std::string) override
        {
            ++calls;
            co_return answer;
        }
    };
    auto lookup = std::make_shared<Lookup>();
    ProviderAvailabilityCheckerSettings settings;
    settings.executor = workers();
    settings.fetcher = fetcher;
    settings.clock = clock;
    settings.hostLookup = lookup;
    checker = std::make_shared<ProviderAvailabilityChecker>(std::move(settings));
    auto named = local;
    named.endpointOrigin = models::fixtures::origin("https://mt.home.example:8443");

    const auto address = [](const char* text) { return *ResolvedIPAddress::fromLiteral(text); };
    const std::tuple<const char*, std::vector<ResolvedIPAddress>, std::optional<Code>> rows[] = {
        {"public", {address("93.184.216.34")}, Code::boundaryChanged},
        {"public IPv6", {address("2606:2800:220:1:248:1893:25c8:1946")}, Code::boundaryChanged},
        {"private, then public", {address("10.0.0.7"), address("93.184.216.34")}, Code::boundaryChanged},
        {"private", {address("10.0.0.7")}, std::nullopt},
    };
    std::int64_t generation = 0;
    for (const auto& [name, answer, code] : rows) {
        SCOPED_TRACE(name);
        lookup->answer = answer;
        const int lookupsBefore = lookup->calls;
        const int fetchesBefore = fetcher->calls;
        const auto completion = check(named, ++generation);
        EXPECT_EQ(lookup->calls, lookupsBefore + 1);
        if (code) {
            EXPECT_EQ(fetcher->calls, fetchesBefore) << "a request went to the public address";
            ASSERT_EQ(completion.status.failureCode(), code) << statusName(completion.status);
            EXPECT_EQ(completion.status.failure()->userMessage, "翻譯的服務位址不符合安全限制，請修改設定。");
            continue;
        }
        EXPECT_TRUE(completion.status.isAvailable()) << statusName(completion.status);
        ASSERT_EQ(fetcher->calls, fetchesBefore + 1);
        EXPECT_EQ(
            fetcher->requests().back().endpointClassification,
            (EndpointBoundaryClassification{ProcessingBoundary::localAreaNetwork, EndpointSecurityClass::lanHTTPS}));
    }
}

TEST_F(CheckerTest, OllamaIsCheckedLikeAnyModelListService)
{
    auto ollama = local;
    ollama.providerID = ProviderID{"ollama.native.v1"};
    fetcher->then(answering(documentFor(ollama, ModelStage::translation, "ollama-native-v1")));
    const auto completion = check(ollama, 1);
    EXPECT_TRUE(completion.status.isAvailable()) << statusName(completion.status);
    EXPECT_EQ(fetcher->requests().at(0).operationEnvelope.rootAbsolutePath, "/api/tags");
}

TEST_F(CheckerTest, AStaleStartContactsNothingAndKeepsTheNewerAttempt)
{
    ASSERT_TRUE(check(local, 5).status.isAvailable());
    const auto stale = check(local, 4);
    EXPECT_EQ(stale.status.failureCode(), Code::cancelled);
    EXPECT_EQ(fetcher->calls, 1);
    EXPECT_EQ(recorded(local)->generation, 5);
    EXPECT_TRUE(check(local, 5).status.isAvailable()) << "an equal generation is not stale";
}

TEST_F(CheckerTest, OfTwoOverlappingChecksOnlyTheNewerCounts)
{
    for (const bool newerFailsAtOnce : {false, true}) {
        SCOPED_TRACE(newerFailsAtOnce);
        local.id = models::ModelProfileID{newerFailsAtOnce ? "b" : "a"};
        local.providerID = ProviderID{"openai-compatible.v1"};
        const runtime::Event<void> release;
        fetcher->then(heldUntil(release, documentFor(local, ModelStage::translation, "openai-compatible-v1")));
        const auto asked = fetcher->requests().size();
        const auto older = start(local, 1);
        ASSERT_TRUE(main.runUntil([&] { return fetcher->requests().size() == asked + 1; }));

        auto newerProfile = local;
        auto direction = enToHant;
        if (newerFailsAtOnce)
            direction.target = {"en"};
        fetcher->then(answering(documentFor(local, ModelStage::translation, "openai-compatible-v1")));
        const auto newer = main.run(
            checker->checkAvailability(newerProfile, ModelStage::translation, 2, std::nullopt, nullptr, direction));
        EXPECT_EQ(newer.status.isAvailable(), !newerFailsAtOnce);
        release.set();
        const auto superseded = finish(older);
        ASSERT_EQ(superseded.status.failureCode(), Code::cancelled);
        EXPECT_EQ(superseded.generation, 1);
        EXPECT_EQ(superseded.status.failure()->providerID, ProviderID{"openai-compatible.v1"})
            << "the superseded answer names the profile's own provider";
        EXPECT_EQ(recorded(local), newer);
    }
}

TEST_F(CheckerTest, ACloudStageNeedsItsCredentialThenItsConsent)
{
    ready(consent::testing::documentWith({}));
    useCoordinator();
    const auto draft = openIntent(cloud, 10);
    EXPECT_EQ(check(cloud, 1).status.failureCode(), Code::credentialUnavailable) << "neither: the credential first";
    EXPECT_EQ(check(cloud, 2, std::nullopt, lease()).status.failureCode(), Code::consentRequired);
    EXPECT_EQ(fetcher->calls, 0);

    fetcher->then(answering(documentFor(cloud, ModelStage::translation, "openai-compatible-v1")));
    const auto passed = check(cloud, 3, draft, lease());
    ASSERT_TRUE(passed.status.isAvailable()) << statusName(passed.status);
    ASSERT_TRUE(passed.metadataValidationReceipt.has_value());
    EXPECT_EQ(passed.metadataValidationReceipt->validationIntentID, uuid(10));
    EXPECT_EQ(passed.metadataValidationReceipt->draftID, draft.draftID);
    const auto request = fetcher->requests().at(0);
    EXPECT_EQ(request.operationEnvelope.operationID, draft.draftID);
    EXPECT_EQ(request.endpointClassification,
              (EndpointBoundaryClassification{ProcessingBoundary::publicCloud, EndpointSecurityClass::cloudHTTPS}));

    EXPECT_EQ(check(cloud, 4, draft, lease()).status.failureCode(), Code::consentRequired)
        << "a draft is consumed by one check only";
    EXPECT_EQ(fetcher->calls, 1);
}

TEST_F(CheckerTest, NoConsentBeforeTheStartupCleanup)
{
    reset(consent::testing::documentWith({}));
    useCoordinator();
    EXPECT_EQ(check(cloud, 1, consent::testing::draftFor(cloud, ModelStage::translation, uuid(2)), lease())
                  .status.failureCode(),
              Code::consentRequired);
    EXPECT_EQ(fetcher->calls, 0);
}

// The intent is retired while the service answers: the coordinator gives no receipt.
TEST_F(CheckerTest, AnAvailableCloudCheckWithoutAReceiptIsCancelled)
{
    ready(consent::testing::documentWith({}));
    useCoordinator();
    const auto draft = openIntent(cloud, 20);
    const runtime::Event<void> release;
    fetcher->then(heldUntil(release, documentFor(cloud, ModelStage::translation, "openai-compatible-v1")));
    const auto task = start(cloud, 1, draft, lease());
    ASSERT_TRUE(main.runUntil([&] { return fetcher->calls == 1; }));
    coordinator->retireValidationIntent(uuid(20));
    release.set();
    const auto completion = finish(task);
    EXPECT_EQ(completion.status.failureCode(), Code::cancelled);
    EXPECT_FALSE(completion.metadataValidationReceipt.has_value());
}

TEST_F(CheckerTest, AServiceThatNeverAnswersTimesOutAtTheDeadline)
{
    const runtime::Event<void> never;
    fetcher->then(heldUntil(never, documentFor(local, ModelStage::translation, "1.0")));
    const auto task = start(local, 1);
    ASSERT_TRUE(main.runUntil([&] { return fetcher->calls == 1 && clock->sleeperCount() >= 2; }));
    clock->advance(std::chrono::seconds(9));
    main.runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(task.isDone());
    clock->advance(std::chrono::seconds(1));
    // The deadline task and the per-fetch executor's own deadline fall due together: either may
    // settle first (the timedOut status, or the shared failure of the timeout category).
    const auto completion = finish(task);
    EXPECT_TRUE(completion.status.isTimedOut() || completion.status.failureCode() == Code::timedOut)
        << statusName(completion.status);
    EXPECT_EQ(recorded(local), completion);

    never.set();  // the late answer changes nothing
    ASSERT_TRUE(main.runUntil([&] { return recorded(local) == completion; }));
}

TEST_F(CheckerTest, TheCallersCancellationEndsTheCheckAtOnce)
{
    const runtime::Event<void> never;
    fetcher->then(heldUntil(never, documentFor(local, ModelStage::translation, "1.0")));
    // The caller reads the answer although it was cancelled.
    const auto task = runtime::Task<AvailabilityCheckCompletion>::spawn(
        main.executor(), [this]() -> runtime::Awaitable<AvailabilityCheckCompletion> {
            co_await boost::asio::this_coro::throw_if_cancelled(false);
            auto checking =
                checker->checkAvailability(local, ModelStage::translation, 1, std::nullopt, nullptr, enToHant);
            co_return co_await std::move(checking);
        });
    ASSERT_TRUE(main.runUntil([&] { return fetcher->calls == 1; }));
    task.cancel();
    const auto completion = finish(task);
    EXPECT_EQ(completion.status.failureCode(), Code::cancelled);
    EXPECT_EQ(clock->now(), runtime::BootClock::time_point{}) << "no deadline passed";
    never.set();
}

TEST_F(CheckerTest, AFetchAskedByACancelledCallerStartsNothing)
{
    const runtime::Event<void> parked;
    const auto task = runtime::Task<CapabilityFetchOutcome>::spawn(
        main.executor(), [this, parked]() -> runtime::Awaitable<CapabilityFetchOutcome> {
            co_await boost::asio::this_coro::throw_if_cancelled(false);
            try {
                co_await parked.wait();
            } catch (const runtime::CancellationError&) {
            }
            ProviderCapabilityRequest request;
            request.origin = *local.endpointOrigin;
            auto fetching = checker->fetchCapabilityEvidence(request, ProviderOperationEnvelope{}, nullptr);
            co_return co_await std::move(fetching);
        });
    main.runUntil([] { return false; }, std::chrono::milliseconds(20));
    task.cancel();
    const auto outcome = finish(task);
    EXPECT_TRUE(std::holds_alternative<CapabilityFetchOutcome::Cancelled>(outcome.value));
    main.runUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(fetcher->calls, 0);
    EXPECT_EQ(clock->sleeperCount(), 0u);
}

}  // namespace
}  // namespace velmora::providers
