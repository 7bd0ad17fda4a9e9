// The engine over the real pocketsphinx decoder and the installed en_US model, fed the recorded
// fixture in capture-sized chunks as a live run would be.
#include "test_support/fixtures.hpp"
#include "engines/apple/speech/speech_analyzer_engine.hpp"

#include "platform/speech/wav_file.hpp"
#include "run_support.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <thread>

#include <cstdlib>
#include <string>
#include <vector>

namespace velmora::engines::apple {
namespace {

using platform::text::Locale;
using State = core::TranscriptionProducerFenceSnapshot::State;

constexpr std::size_t chunkSamples = 1600;
// "hello world." from 0.6 s; "we will go to the park." from 2.96 s.
constexpr double firstPhraseStart = 0.6;
constexpr std::size_t betweenPhrases = 38000;  // 2.375 s

bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

class SpeechAnalyzerDecoder : public ::testing::Test {
protected:
    SpeechAnalyzerDecoder()
    {
        // The run's decode thread is detached and posts its last results here: it must have ended
        // before the main context goes.
        main.joinBeforeShutdown([] {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (platform::speech::SpeechAnalyzer::decodeThreadsRunning() > 0 &&
                   std::chrono::steady_clock::now() < limit)
                std::this_thread::yield();
        });
    }

    void SetUp() override
    {
        VELMORA_REQUIRE_SERVICE(
            platform::speech::SpeechModelCatalog{}.model("en_US") ? "" : "pocketsphinx-en-us is not installed");
        auto audio = platform::speech::testing::readMonoWav(velmora::fixturesDir() / "speech" / "hello-park.wav");
        ASSERT_TRUE(audio);
        ASSERT_EQ(audio->sampleRate, 16000);
        samples = std::move(audio->samples);

        auto [stream, continuation] = runtime::AsyncStream<core::AudioChunk>::make();
        feeder = continuation;
        run = engine.startRun(std::move(stream), sessionID, 1, 1);
        testing::spawn(main.executor(), collect(std::move(run.events), this));
    }

    static runtime::Awaitable<void> collect(runtime::AsyncThrowingStream<core::TranscriptionEvent> events,
                                            SpeechAnalyzerDecoder* self)
    {
        try {
            while (auto event = co_await events.next())
                self->events.push_back(std::move(*event));
        } catch (...) {
            self->error = std::current_exception();
        }
        self->ended = true;
    }

    // Feeds [from, to) of the fixture and waits until the run has taken it in.
    void feed(std::size_t from, std::size_t to, std::optional<std::int64_t> sourceEpoch)
    {
        for (std::size_t at = from; at < to; at += chunkSamples) {
            const std::size_t end = std::min(at + chunkSamples, to);
            feeder.yield({std::vector<float>(samples.begin() + at, samples.begin() + end),
                          start.adding(double(end) / 16000.0), std::nullopt, sourceEpoch});
            ++chunks;
        }
        ASSERT_TRUE(main.runUntil([&] { return main.run(run.consumedAction()) == chunks; }));
    }
    void endAudio()
    {
        feeder = {};
        ASSERT_TRUE(main.runUntil([&] { return ended; }, std::chrono::seconds(60)));
        ASSERT_EQ(error, nullptr);
    }

    std::vector<const core::TranscriptionEvent::Final*> finals() const
    {
        std::vector<const core::TranscriptionEvent::Final*> found;
        for (const auto& event : events)
            if (const auto* final = std::get_if<core::TranscriptionEvent::Final>(&event.value))
                found.push_back(final);
        return found;
    }

    runtime::TestMainThread main;
    SpeechAnalyzerEngine engine{main.executor(), Locale("en_US"), TranscriptionAssetGateway::live()};
    boost::uuids::uuid sessionID = boost::uuids::random_generator()();
    std::vector<float> samples;
    Date start = Date::now();
    runtime::AsyncStream<core::AudioChunk>::Continuation feeder;
    core::TranscriptionRun run;
    std::int64_t chunks = 0;
    std::vector<core::TranscriptionEvent> events;
    std::exception_ptr error;
    bool ended = false;
};

TEST_F(SpeechAnalyzerDecoder, SpokenPhrasesBecomeVolatileAndFinalEventsWithWellFormedIdentities)
{
    feed(0, samples.size(), 1);
    endAudio();

    int volatiles = 0;
    std::string utterance;
    std::int64_t revision = -1;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& identity = events[i].identity();
        SCOPED_TRACE(events[i].text());
        EXPECT_FALSE(events[i].text().empty());
        EXPECT_EQ(identity.runID, run.id);
        EXPECT_EQ(identity.sessionID, sessionID);
        EXPECT_EQ(identity.sessionEpoch, 1);
        EXPECT_EQ(identity.connectionEpoch, 0);
        EXPECT_EQ(identity.sourceEpoch, 1);
        EXPECT_EQ(identity.fragmentEpoch, 0);
        EXPECT_EQ(identity.utteranceID.size(), 36u);
        EXPECT_EQ(identity.eventSequence, std::int64_t(i) + 1);
        if (identity.utteranceID == utterance) {
            // Within an utterance revisions count up and the final repeats the last.
            EXPECT_EQ(identity.revision, events[i].isFinal() ? revision : revision + 1);
        } else {
            EXPECT_EQ(identity.revision, 0);
        }
        utterance = events[i].isFinal() ? std::string() : identity.utteranceID;
        revision = identity.revision;
        volatiles += events[i].isFinal() ? 0 : 1;
    }
    EXPECT_GE(volatiles, 1);
    const auto found = finals();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_TRUE(contains(found[0]->text, "hello") && contains(found[0]->text, "world")) << found[0]->text;
    EXPECT_TRUE(contains(found[1]->text, "park")) << found[1]->text;
    // Dates follow the chunks' timestamps: the first phrase begins 0.6 s into the recording.
    EXPECT_NEAR(found[0]->spokenAt.secondsSince(start), firstPhraseStart, 0.2);
    for (const auto* final : found)
        EXPECT_GT(final->speechEndedAt, final->spokenAt);
}

TEST_F(SpeechAnalyzerDecoder, ADrainBeforeASourceSwitchProvesTheFirstPhraseAndTheSecondBelongsToTheNewSource)
{
    feed(0, betweenPhrases, 1);
    ASSERT_TRUE(run.producerFence->beginDrain({1, 1, 0}));
    auto drained = testing::spawn(main.executor(), run.drainOperationAction(1));
    ASSERT_TRUE(main.runUntil([&] { return drained->done; }, std::chrono::seconds(60)));
    const auto snapshot = run.producerFence->snapshot(1);
    ASSERT_EQ(snapshot->state, State::closed);
    ASSERT_TRUE(snapshot->proof);

    testing::spawn(main.executor(), run.sourceEpochAction(2, 0));
    feed(betweenPhrases, samples.size(), 2);
    endAudio();

    // A decoder behind the audio (a slow or busy computer) may end a phrase early and give it as two
    // finals, and its faster search may mishear the second phrase: what matters is which source each
    // final belongs to.
    std::string first, second;
    for (const auto* final : finals()) {
        SCOPED_TRACE(final->text);
        if (final->identity.sourceEpoch == 1) {
            EXPECT_TRUE(second.empty()) << "a final of the old source after one of the new";
            EXPECT_LE(final->identity.eventSequence, snapshot->proof->producedEventWatermark);
            first += final->text + " ";
        } else {
            EXPECT_EQ(final->identity.sourceEpoch, 2);
            EXPECT_GT(final->identity.eventSequence, snapshot->proof->producedEventWatermark);
            second += final->text + " ";
        }
    }
    EXPECT_TRUE(contains(first, "hello")) << first;
    EXPECT_FALSE(contains(first, "park")) << first;
    EXPECT_FALSE(second.empty()) << "nothing of the new source";
    EXPECT_FALSE(contains(second, "hello")) << second;
}

}  // namespace
}  // namespace velmora::engines::apple
