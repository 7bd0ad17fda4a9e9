// The analyzer over the real pocketsphinx decoder and the installed en_US model, fed recorded
// speech in capture-sized float chunks.
#include "test_support/fixtures.hpp"
#include "platform/speech/pocketsphinx_decoder.hpp"
#include "platform/speech/speech_analyzer.hpp"
#include "platform/speech/speech_models.hpp"
#include "speech_test_support.hpp"
#include "wav_file.hpp"
#include "test_support/service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace velmora::platform::speech {
namespace {

using testing::Completion;
using testing::errorCode;
using testing::RecordingSink;

// "hello world." from 0.6 s, "we will go to the park." from 2.96 s; the second phrase's
// recording, trailing silence included, ends at 4.52 s of 5.22 s.
constexpr double firstPhraseStart = 0.6;
constexpr double secondPhraseStart = 2.96;
constexpr double secondPhraseEnd = 4.52;
constexpr std::size_t chunkSamples = 1600;  // 100 ms, as the capture delivers

std::optional<SpeechModel> englishModel() { return SpeechModelCatalog{}.model("en_US"); }

#define REQUIRE_ENGLISH_MODEL()                                                                                        \
    const auto model = englishModel();                                                                                 \
    VELMORA_REQUIRE_SERVICE(model ? "" : "pocketsphinx-en-us is not installed")

testing::WavAudio speechFixture()
{
    auto audio = testing::readMonoWav(velmora::fixturesDir() / "speech" / "hello-park.wav");
    EXPECT_TRUE(audio);
    EXPECT_EQ(audio->sampleRate, 16000);
    return std::move(*audio);
}

// Returns the samples appended; counts the frames the queue dropped into `droppedFrames`.
std::int64_t feed(SpeechAnalyzer& analyzer, const std::vector<float>& samples, std::int64_t* droppedFrames = nullptr)
{
    std::int64_t appended = 0;
    for (std::size_t at = 0; at < samples.size(); at += chunkSamples) {
        const std::size_t count = std::min(chunkSamples, samples.size() - at);
        const InputYield yield = analyzer.appendInput(convertForAnalyzer({samples.data() + at, count}));
        appended += static_cast<std::int64_t>(count);
        if (droppedFrames != nullptr) {
            *droppedFrames += yield.droppedFrames;
        }
    }
    return appended;
}

bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

TEST(PocketSphinxAnalyzer, recognisesSpokenPhrasesWithTheirTimes)
{
    REQUIRE_ENGLISH_MODEL();
    const auto audio = speechFixture();
    const double length = static_cast<double>(audio.samples.size()) / 16000.0;
    auto sink = std::make_shared<RecordingSink>();
    SpeechAnalyzer analyzer(*model, sink);
    feed(analyzer, audio.samples);
    Completion finished;
    analyzer.finalizeAndFinishThroughEndOfInput(finished.callback(*sink, "finish"));
    ASSERT_TRUE(finished.ready());
    EXPECT_EQ(finished.future.get(), nullptr);
    ASSERT_TRUE(sink->waitFinished());
    EXPECT_EQ(sink->error(), nullptr);

    std::vector<SpeechTranscriberResult> finals;
    int volatiles = 0;
    for (const auto& result : sink->results()) {
        SCOPED_TRACE(::testing::PrintToString(result));
        EXPECT_FALSE(result.text.empty());
        EXPECT_EQ(result.range.start.timescale, 16000);
        EXPECT_GE(result.range.start.seconds(), 0.0);
        EXPECT_GE(result.range.duration.value, 0);
        EXPECT_LE(result.range.end().seconds(), length);
        if (result.isFinal) {
            finals.push_back(result);
        } else {
            ++volatiles;
        }
    }
    EXPECT_GE(volatiles, 1);
    ASSERT_EQ(finals.size(), 2u) << ::testing::PrintToString(sink->results());

    // Each phrase is its own utterance; the silence before it is not part of its range.
    EXPECT_TRUE(contains(finals[0].text, "hello")) << finals[0].text;
    EXPECT_TRUE(contains(finals[0].text, "world")) << finals[0].text;
    EXPECT_TRUE(contains(finals[1].text, "park")) << finals[1].text;
    EXPECT_NEAR(finals[0].range.start.seconds(), firstPhraseStart, 0.15);
    EXPECT_LE(finals[0].range.end().seconds(), secondPhraseStart);
    EXPECT_NEAR(finals[1].range.start.seconds(), secondPhraseStart, 0.15);
    EXPECT_GT(finals[1].range.end().seconds(), secondPhraseStart + 1.0);
    EXPECT_LE(finals[1].range.end().seconds(), secondPhraseEnd);
}

// The faster search a decoder behind the audio takes still recognises ordinary speech, and the
// steady search after it runs its second pass again: utterances alternate between the two.
TEST(PocketSphinxAnalyzer, hurriedAndSteadySearchesBothRecognise)
{
    REQUIRE_ENGLISH_MODEL();
    const auto audio = speechFixture();
    const auto samples = convertForAnalyzer(audio.samples).samples;
    PocketSphinxDecoder decoder(*model);
    for (const bool hurried : {false, true, false}) {
        SCOPED_TRACE(hurried ? "hurried" : "steady");
        decoder.setHurried(hurried);
        decoder.startUtterance();
        EXPECT_EQ(decoder.utteranceHurried(), hurried);
        // The first phrase alone, as one utterance.
        decoder.process({samples.data(), static_cast<std::size_t>(secondPhraseStart * 16000)});
        const DecoderHypothesis final = decoder.endUtterance();
        EXPECT_TRUE(contains(final.text, "hello")) << final.text;
        EXPECT_TRUE(contains(final.text, "world")) << final.text;
    }
}

// A finalize in the middle of a phrase ends the utterance there: its final stops at that time and
// the rest of the phrase comes as a later utterance.
TEST(PocketSphinxAnalyzer, finalizeThroughATimeEndsTheUtteranceThere)
{
    REQUIRE_ENGLISH_MODEL();
    const auto audio = speechFixture();
    auto sink = std::make_shared<RecordingSink>();
    SpeechAnalyzer analyzer(*model, sink);
    const AudioTime cut{38000, 16000};  // 2.375 s: after "hello world.", before the second phrase
    Completion finalized;
    analyzer.finalize(cut, finalized.callback(*sink, "finalized"));
    feed(analyzer, audio.samples);
    ASSERT_TRUE(finalized.ready());
    EXPECT_EQ(finalized.future.get(), nullptr);
    Completion finished;
    analyzer.finalizeAndFinishThroughEndOfInput(finished.callback(*sink, "finish"));
    ASSERT_TRUE(finished.ready());

    const auto log = sink->log();
    const auto marker = std::find(log.begin(), log.end(), "finalized");
    ASSERT_NE(marker, log.end());
    for (const auto& result : sink->results()) {
        SCOPED_TRACE(::testing::PrintToString(result));
        if (contains(result.text, "park")) {
            EXPECT_GE(result.range.start, cut);
        }
    }
    // Something final about the first phrase came before the finalize completed.
    EXPECT_TRUE(std::any_of(log.begin(), marker, [](const std::string& e) { return e.starts_with("final:"); }));
}

TEST(PocketSphinxAnalyzer, finalizeWithNothingQueuedCompletes)
{
    REQUIRE_ENGLISH_MODEL();
    auto sink = std::make_shared<RecordingSink>();
    SpeechAnalyzer analyzer(*model, sink);
    Completion finalized;
    analyzer.finalize(std::nullopt, finalized.callback(*sink, "finalized"));
    ASSERT_TRUE(finalized.ready());
    EXPECT_EQ(finalized.future.get(), nullptr);
    EXPECT_TRUE(sink->results().empty());
}

// Fed faster than the model loads, a small queue drops most chunks; a finalize through all the
// audio that was appended must still complete, and no result claims audio that was never decoded.
TEST(PocketSphinxAnalyzer, droppedInputDoesNotHoldUpFinalize)
{
    REQUIRE_ENGLISH_MODEL();
    const auto audio = speechFixture();
    auto sink = std::make_shared<RecordingSink>();
    SpeechAnalyzer analyzer(*model, sink, {.inputCapacity = 4});
    std::int64_t dropped = 0;
    const std::int64_t appended = feed(analyzer, audio.samples, &dropped);
    EXPECT_GT(dropped, 0);
    Completion finalized;
    analyzer.finalize(AudioTime::samples(appended, 16000), finalized.callback(*sink, "finalized"));
    ASSERT_TRUE(finalized.ready());
    EXPECT_EQ(finalized.future.get(), nullptr);
    for (const auto& result : sink->results()) {
        EXPECT_LE(result.range.end().value, appended - dropped) << ::testing::PrintToString(result);
    }
}

TEST(PocketSphinxAnalyzer, unreadableModelFailsTheResults)
{
    auto sink = std::make_shared<RecordingSink>();
    const auto folder = std::filesystem::temp_directory_path() / "velmora-no-such-model";
    SpeechAnalyzer analyzer(SpeechModel{"en_US", folder / "en-us", folder / "en-us.lm.bin", folder / "x.dict"}, sink);
    ASSERT_TRUE(sink->waitFinished());
    EXPECT_EQ(errorCode(sink->error()), SpeechErrorCode::modelLoadFailed);
}

}  // namespace
}  // namespace velmora::platform::speech
