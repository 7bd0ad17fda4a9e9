// Caption sessions end to end with provider engines: the real pipeline captures the test script's
// Pulse sinks while the registry's factories make the engine pair against a loopback fake. The
// OpenAI-compatible pair runs against the fake's server-VAD realtime service; the external-compatible
// pair against its fake recogniser, with the transcription run's fence watched.
#include "capture/producers/producer_factory.hpp"
#include "capture/service/system_capture_service.hpp"
#include "core/preferences/preferences.hpp"
#include "models/session/prepared_stage_resolver.hpp"
#include "pipeline/live/live_caption_session.hpp"
#include "platform/audio/pulse_connection.hpp"
#include "providers/external/fake/external_fake.hpp"
#include "providers/external/protocol/capabilities.hpp"
#include "providers/external/streaming/streaming_factory.hpp"
#include "providers/external/translation/translation_factory.hpp"
#include "providers/openai/factories/openai_transcription_factories.hpp"
#include "providers/openai/factories/openai_translation_factories.hpp"
#include "providers/openai/fake/openai_fake.hpp"
#include "test_support/fixtures.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"
#include "tests/platform/audio/pulse_test_support.hpp"

#include <boost/endian/conversion.hpp>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace velmora::pipeline {
namespace {

using models::ExecutionLocation;
using models::ModelStage;
using providers::ResolvedProviderContext;

const std::string speechFile = (fixturesDir() / "speech" / "hello-park.wav").string();

// paplay into a sink on a thread of its own, joined at the end of the scope.
class SpeechPlayer {
public:
    explicit SpeechPlayer(const std::string& sink)
        : thread_([sink] { (void)std::system(("paplay --device=" + sink + " '" + speechFile + "'").c_str()); })
    {
    }
    ~SpeechPlayer() { thread_.join(); }

private:
    std::thread thread_;
};

// Everything the store showed, as it arrived: the store empties a session's segments when it
// stops, and a volatile line lasts only until its final.
class StoreRecorder {
public:
    struct Final {
        std::string text;
        std::int64_t sourceEpoch = 0;
        std::optional<std::string> translation;
    };

    explicit StoreRecorder(CaptionStore& store) : store_(store) { track(); }
    ~StoreRecorder() { store_.observation().cancel(token_); }

    std::vector<std::string> volatiles;
    std::map<std::string, Final> finals;  // by segment id
    std::vector<std::string> finalOrder;

    std::vector<Final> inOrder() const
    {
        std::vector<Final> all;
        for (const auto& id : finalOrder)
            all.push_back(finals.at(id));
        return all;
    }

    bool hasTranslatedFinal(const std::function<bool(const Final&)>& wanted) const
    {
        for (const auto& [id, final] : finals)
            if (final.translation && wanted(final))
                return true;
        return false;
    }

private:
    void track()
    {
        using Property = CaptionStore::Property;
        token_ = store_.observation().trackNextChange({Property::currentVolatile, Property::sessions}, [this] {
            record();
            track();
        });
    }

    void record()
    {
        if (const auto& line = store_.currentVolatile())
            if (volatiles.empty() || volatiles.back() != line->sourceText)
                volatiles.push_back(line->sourceText);
        const auto session = store_.activeSession();
        if (!session)
            return;
        for (const auto& segment : session->segments) {
            if (segment.state == core::SegmentState::volatile_)
                continue;
            const auto id = platform::uuidString(segment.id);
            auto [entry, added] = finals.try_emplace(id, Final{segment.sourceText, segment.sourceEpoch, std::nullopt});
            if (added)
                finalOrder.push_back(id);
            if (const auto* done = std::get_if<core::TranslationStatus::Completed>(&segment.translationStatus.value))
                entry->second.translation = done->text;
        }
    }

    CaptionStore& store_;
    runtime::ObservationRegistrar<CaptionStore::Property>::Token token_ = 0;
};

// A session over system audio and the virtual microphone with the given engines.
struct ProviderSession {
    explicit ProviderSession(std::function<std::shared_ptr<models::SessionEngineResolving>(runtime::Executor)> make)
    {
        main.joinBeforeShutdown(workers);
        capture::SystemCaptureService::Configuration configuration;
        configuration.makeProducer = [connection = connection](core::AudioSource source) {
            return capture::makeDefaultProducer(source, connection);
        };
        captureService = capture::SystemCaptureService::make(workers.executor(), clock, std::move(configuration));
        live = std::make_unique<LiveCaptionSession>(LiveCaptionSession::Options{
            main.executor(), workers.executor(), defaults, captureService, {}, clock, {}, make(workers.executor())});
        recorder.emplace(live->store());
    }
    ~ProviderSession()
    {
        recorder.reset();
        live.reset();
    }

    bool waitFor(const std::function<bool()>& done) { return main.runUntil(done, std::chrono::seconds(30)); }

    std::vector<usage::SessionUsageSummary> usage() { return main.run(live->pipeline().usageSummaries()); }

    LogCapture logs;
    TempDir folder;
    std::shared_ptr<defaults::UserDefaults> defaults =
        std::make_shared<defaults::UserDefaults>(folder.path() / "defaults.json");
    runtime::TestMainThread main;
    runtime::WorkerPool workers{2};
    std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::SystemClock>();
    std::shared_ptr<audio::SharedPulseConnection> connection = std::make_shared<audio::SharedPulseConnection>();
    std::shared_ptr<capture::SystemCaptureService> captureService;
    std::unique_ptr<LiveCaptionSession> live;
    std::optional<StoreRecorder> recorder;
};

// The assignment and route every context shares; the caller fills in the route's specifics.
ResolvedProviderContext stageContext(ModelStage stage, providers::ValidatedProviderRoute route)
{
    ResolvedProviderContext context;
    auto& assignment = context.snapshot.assignment;
    assignment.assignmentID = platform::randomUuid();
    assignment.stage = stage;
    assignment.profileID = models::ModelProfileID{"end-to-end"};
    assignment.profileRevision = 1;
    assignment.providerID = route.providerID;
    assignment.modelID = route.modelID;
    assignment.executionLocation = ExecutionLocation::localService;
    assignment.capabilityFingerprint = route.capabilityFingerprint;
    assignment.validatedRoute = std::move(route);
    context.snapshot.safeDisplayName = "end-to-end";
    context.direction = {{"en"}, {"zh-Hant"}};
    return context;
}

ResolvedProviderContext compatibleContext(ModelStage stage, std::uint16_t port)
{
    const bool translation = stage == ModelStage::translation;
    providers::ValidatedProviderRoute route;
    route.origin = *providers::ValidatedProviderOrigin::fromStored("http", "127.0.0.1", port);
    route.rootAbsolutePath = translation ? "/v1/chat/completions" : "/v1/realtime";
    route.stage = stage;
    route.modelID = translation ? std::string(providers::openai::testing::fakeTranslationModel) : "fake-transcribe-1";
    route.protocolVersion = "openai-compatible-v1";
    route.capabilityFingerprint = "end-to-end";
    route.providerID = providers::ProviderID{std::string(providers::providerIDs::openAICompatible)};
    route.executionLocation = ExecutionLocation::localService;
    route.boundary = providers::ProcessingBoundary::sameDeviceService;
    route.securityClass = providers::EndpointSecurityClass::loopbackHTTP;
    route.validatedAt = Date::now();
    return stageContext(stage, std::move(route));
}

ResolvedProviderContext externalContext(ModelStage stage, std::uint16_t port)
{
    namespace fake = providers::external::testing;
    const auto document = providers::external::decodeProviderCapabilities(fake::fakeCapabilities("translate"));
    const std::string model(stage == ModelStage::translation ? fake::fakeTranslationModel
                                                             : fake::fakeTranscriptionModel);
    const auto origin = *providers::ValidatedProviderOrigin::fromStored("http", "127.0.0.1", port);
    return stageContext(stage,
                        document.validatedRoute(stage, model, origin, *document.capabilityFingerprint(stage, model),
                                                ExecutionLocation::localService, std::nullopt));
}

bool translatedOf(const StoreRecorder::Final& final, std::string_view prefix)
{
    return final.translation && final.translation->find(prefix) != std::string::npos &&
        final.translation->find(final.text) != std::string::npos;
}

class ProviderSessionTest : public audio::testing::PulseFixture { };

TEST_F(ProviderSessionTest, CompatiblePairCaptionsTranslatesSurvivesASourceSwitchAndCountsTranslationTokens)
{
    if (HasFatalFailure() || IsSkipped())
        return;
    providers::openai::testing::OpenAIFakeService service(providers::openai::testing::FakeProtocol::compatible,
                                                          "server-vad");
    ProviderSession session([&](runtime::Executor executor) {
        providers::ProviderEnvironment environment{.executor = executor};
        return std::make_shared<models::PreparedStageEngineResolver>(models::PreparedStageEngineResolver::Configuration{
            providers::ProviderRegistry::make(providers::ModelProviderDescriptor::builtIn(),
                                              providers::openai::openAITranscriptionFactories(environment),
                                              providers::openai::openAITranslationFactories(environment)),
            compatibleContext(ModelStage::transcription, service.port()),
            compatibleContext(ModelStage::translation, service.port()), executor});
    });
    auto& main = session.main;
    auto& pipeline = session.live->pipeline();
    const auto& recorded = *session.recorder;
    main.run(pipeline.startSession(core::AudioSource::systemAudio, std::nullopt));
    ASSERT_TRUE(session.live->store().activeSession());

    // The fake names each item after its connection: "item-1-1: 2.10 s of audio."
    const auto ofConnection = [](int connection) {
        return [prefix = "item-" + std::to_string(connection) + "-"](const StoreRecorder::Final& final) {
            return final.text.starts_with(prefix) && translatedOf(final, "譯：");
        };
    };
    {
        SpeechPlayer player("velmora_null");
        EXPECT_TRUE(session.waitFor([&] { return recorded.hasTranslatedFinal(ofConnection(1)); }))
            << session.logs.text();
    }
    EXPECT_FALSE(recorded.volatiles.empty());

    // The realtime run reconnects for the microphone's epochs and goes on there.
    main.run(pipeline.switchAudioSource(core::AudioSource::microphone));
    {
        SpeechPlayer player("velmora_mic_feed");
        EXPECT_TRUE(session.waitFor([&] { return recorded.hasTranslatedFinal(ofConnection(2)); }))
            << session.logs.text();
    }
    // Each connection's items carry its source epoch (the fake also greets each connection with a
    // transcript of its own).
    std::int64_t firstEpoch = -1;
    std::int64_t secondEpoch = -1;
    for (const auto& final : recorded.inOrder()) {
        if (final.text.starts_with("item-1-"))
            firstEpoch = final.sourceEpoch;
        else if (final.text.starts_with("item-2-"))
            secondEpoch = final.sourceEpoch;
        else
            EXPECT_EQ(final.text, "Hello from the fake.");
    }
    EXPECT_GE(firstEpoch, 0);
    EXPECT_LT(firstEpoch, secondEpoch);

    main.run(pipeline.stopSession());
    EXPECT_FALSE(session.live->store().activeSession());
    const auto logs = session.logs.text();
    EXPECT_NE(logs.find("session stop end"), std::string::npos);
    EXPECT_EQ(logs.find("events threw"), std::string::npos) << logs;

    // The translation stage's tokens, as the fake reported them with each answer.
    std::map<usage::ProviderUsageMetric, double> tokens;
    for (const auto& summary : session.usage())
        for (const auto& entry : summary.entries)
            if (entry.fields().stage == ModelStage::translation &&
                entry.fields().unit == usage::ProviderUsageUnit::token)
                tokens[entry.fields().metric] += std::stod(usage::decimalText(entry.fields().value));
    EXPECT_GT(tokens[usage::ProviderUsageMetric::inputTokens], 0);
    EXPECT_GT(tokens[usage::ProviderUsageMetric::outputTokens], 0);
}

// Keeps each run's fence and the drain operations the pipeline asked for, the run otherwise as the
// engine made it.
struct FenceWatch {
    std::mutex lock;
    std::shared_ptr<core::TranscriptionProducerFence> fence;
    std::vector<std::int64_t> drains;
};

class WatchedEngine final : public core::TranscriptionEngine {
public:
    WatchedEngine(std::shared_ptr<core::TranscriptionEngine> inner, std::shared_ptr<FenceWatch> watch)
        : inner_(std::move(inner)), watch_(std::move(watch))
    {
    }
    core::TranscriptionRun startRun(runtime::AsyncStream<core::AudioChunk> audio, boost::uuids::uuid sessionID,
                                    std::int64_t sessionEpoch, std::int64_t sourceEpoch) override
    {
        auto run = inner_->startRun(std::move(audio), sessionID, sessionEpoch, sourceEpoch);
        std::lock_guard guard(watch_->lock);
        watch_->fence = run.producerFence;
        run.drainOperationAction = [drain = run.drainOperationAction, watch = watch_](std::int64_t operationID) {
            {
                std::lock_guard guard(watch->lock);
                watch->drains.push_back(operationID);
            }
            return drain(operationID);
        };
        return run;
    }

private:
    std::shared_ptr<core::TranscriptionEngine> inner_;
    std::shared_ptr<FenceWatch> watch_;
};

// The sequence of an audio frame (0x01, sequence, capture time, samples).
std::uint64_t frameSequence(const std::string& frame)
{
    std::uint64_t sequence = 0;
    std::memcpy(&sequence, frame.data() + 1, sizeof sequence);
    return boost::endian::big_to_native(sequence);
}

TEST_F(ProviderSessionTest, ExternalStreamingSwitchClosesTheDrainBarrierAndStopFinishesWithTheLastFinal)
{
    if (HasFatalFailure() || IsSkipped())
        return;
    namespace external = providers::external;
    external::testing::ExternalFakeService service;
    auto watch = std::make_shared<FenceWatch>();
    ProviderSession session([&](runtime::Executor executor) {
        providers::ProviderEnvironment environment{.executor = executor};
        external::ExternalProviderTransportSettings settings;
        settings.executor = executor;
        auto transport = std::make_shared<external::ExternalProviderTransportClient>(std::move(settings));
        auto factories = external::externalTranscriptionFactories(transport, environment);
        for (auto& [id, factory] : factories) {
            factory =
                [made = factory, watch](
                    ResolvedProviderContext context) -> runtime::Awaitable<std::shared_ptr<core::TranscriptionEngine>> {
                auto making = made(std::move(context));
                auto engine = co_await std::move(making);
                co_return std::make_shared<WatchedEngine>(std::move(engine), watch);
            };
        }
        return std::make_shared<models::PreparedStageEngineResolver>(models::PreparedStageEngineResolver::Configuration{
            providers::ProviderRegistry::make(providers::ModelProviderDescriptor::builtIn(), std::move(factories),
                                              external::externalTranslationFactories(transport, environment)),
            externalContext(ModelStage::transcription, service.port()),
            externalContext(ModelStage::translation, service.port()), executor});
    });
    auto& main = session.main;
    auto& pipeline = session.live->pipeline();
    const auto& recorded = *session.recorder;
    main.run(pipeline.startSession(core::AudioSource::systemAudio, std::nullopt));
    const auto translated = [](const StoreRecorder::Final& final) {
        return translatedOf(final, external::testing::fakeTranslationPrefix);
    };
    {
        SpeechPlayer player("velmora_null");
        EXPECT_TRUE(session.waitFor([&] { return recorded.hasTranslatedFinal(translated); })) << session.logs.text();
    }
    const auto finalsBefore = recorded.finals.size();

    // Switched while the microphone already speaks: its first words wait behind the drain.
    {
        SpeechPlayer player("velmora_mic_feed");
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        main.run(pipeline.switchAudioSource(core::AudioSource::microphone));
        std::int64_t drained = 0;
        std::shared_ptr<core::TranscriptionProducerFence> fence;
        {
            std::lock_guard guard(watch->lock);
            ASSERT_EQ(watch->drains.size(), 1U);
            drained = watch->drains.front();
            fence = watch->fence;
        }
        const auto snapshot = fence->snapshot(drained);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->state, core::TranscriptionProducerFenceSnapshot::State::closed);
        ASSERT_TRUE(snapshot->proof);
        EXPECT_EQ(snapshot->proof->sourceEpoch, recorded.inOrder().front().sourceEpoch);
        EXPECT_TRUE(session.waitFor([&] {
            return recorded.finals.size() > finalsBefore &&
                recorded.inOrder().back().sourceEpoch > snapshot->proof->sourceEpoch;
        })) << session.logs.text();
    }

    // Stopped while speech plays: the finish brings the open utterance's final, which the store takes.
    SpeechPlayer player("velmora_mic_feed");
    ASSERT_TRUE(
        session.waitFor([&] { return !recorded.volatiles.empty() && session.live->store().currentVolatile(); }));
    const auto finalsAtStop = recorded.finals.size();
    main.run(pipeline.stopSession());
    EXPECT_GT(recorded.finals.size(), finalsAtStop);

    // One socket throughout: the drain control parts the first source's frames from the second's,
    // and the finish comes last.
    EXPECT_EQ(service.socketConnections(), 1);
    std::optional<std::uint64_t> drainThrough;
    std::uint64_t lastBefore = 0;
    std::uint64_t firstAfter = 0;
    std::string lastControl;
    for (const auto& message : service.socketMessages()) {
        if (!message.text) {
            const auto sequence = frameSequence(message.data);
            if (!drainThrough)
                lastBefore = sequence;
            else if (firstAfter == 0)
                firstAfter = sequence;
            continue;
        }
        const auto frame = json::parse(message.data).as_object();
        const std::string type(frame.at("type").as_string());
        if (type == "drain_finalize" && !drainThrough)
            drainThrough = frame.at("throughSequence").to_number<std::uint64_t>();
        if (type != "hello")
            lastControl = type;
    }
    ASSERT_TRUE(drainThrough);
    EXPECT_EQ(lastBefore, *drainThrough);
    EXPECT_EQ(firstAfter, *drainThrough + 1);
    EXPECT_EQ(lastControl, "finish");
    for (const auto& final : recorded.inOrder())
        EXPECT_TRUE(translated(final)) << final.text;
    EXPECT_EQ(session.logs.text().find("events threw"), std::string::npos);
}

}  // namespace
}  // namespace velmora::pipeline
