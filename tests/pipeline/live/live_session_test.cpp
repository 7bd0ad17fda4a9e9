// A live caption session end to end: English speech rendered by espeak-ng plays into the test
// script's null sink while a session captures all system audio with the on-device engines and
// translates into Spanish; the store shows a volatile line, finals holding the spoken words and
// their completed translations, and the stop empties it.
#include "capture/producers/producer_factory.hpp"
#include "capture/service/system_capture_service.hpp"
#include "core/preferences/preferences.hpp"
#include "pipeline/live/live_caption_session.hpp"
#include "platform/audio/pulse_connection.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"
#include "tests/platform/audio/pulse_test_support.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

namespace velmora::pipeline {
namespace {

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

int run(const std::string& command) { return std::system(command.c_str()); }

class LiveSessionTest : public audio::testing::PulseFixture { };

TEST_F(LiveSessionTest, PlayedSpeechBecomesFinalsAndSpanishTranslationsInTheStore)
{
    if (HasFatalFailure() || IsSkipped())
        return;
    TempDir folder;
    const auto speech = folder.path() / "speech.wav";
    // A slow American voice, which the on-device recogniser follows best.
    ASSERT_EQ(run("espeak-ng -v en-us -s 110 -w '" + speech.string() +
                  "' 'The children are playing in the garden. We are going home now.'"),
              0);

    auto defaults = std::make_shared<defaults::UserDefaults>(folder.path() / "defaults.json");
    ASSERT_TRUE(core::Preferences(defaults).saveLanguageDirection({{"en"}, {"es"}}));

    LogCapture logs;
    runtime::TestMainThread main;
    runtime::WorkerPool workers(2);
    main.joinBeforeShutdown(workers);
    auto clock = std::make_shared<runtime::SystemClock>();
    auto connection = std::make_shared<audio::SharedPulseConnection>();
    capture::SystemCaptureService::Configuration configuration;
    configuration.makeProducer = [connection](core::AudioSource source) {
        return capture::makeDefaultProducer(source, connection);
    };
    auto captureService = capture::SystemCaptureService::make(workers.executor(), clock, std::move(configuration));
    auto live = std::make_unique<LiveCaptionSession>(
        LiveCaptionSession::Options{main.executor(), workers.executor(), defaults, captureService, {}, clock});
    auto& store = live->store();

    const auto readiness = main.run(live->prepare());
    ASSERT_EQ(readiness.kind, engines::apple::ModelReadinessState::Kind::ready) << readiness.reason;
    main.run(live->pipeline().startSession(core::AudioSource::systemAudio, std::nullopt));
    EXPECT_TRUE(store.activeSession());

    // Played twice with a pause, so that each utterance ends in silence the gate hears.
    std::thread player([&] {
        run("paplay --device=velmora_null '" + speech.string() + "' && sleep 1 && paplay --device=velmora_null '" +
            speech.string() + "'");
    });
    struct Join {
        std::thread& thread;
        ~Join() { thread.join(); }
    } joinPlayer{player};
    bool sawVolatile = false;
    auto translatedFinals = [&] {
        sawVolatile = sawVolatile || store.currentVolatile().has_value();
        const auto session = store.activeSession();
        if (!session)
            return false;
        std::string heard;
        bool allTranslated = !session->segments.empty();
        for (const auto& segment : session->segments) {
            heard += lowered(segment.sourceText) + " ";
            allTranslated = allTranslated && segment.translatedText && !segment.translatedText->empty();
        }
        // A few recognition errors are tolerated: two of the five words are enough, as the decoder on
        // a busy computer takes its faster search, which hears fewer of them.
        int words = 0;
        for (const char* word : {"children", "playing", "garden", "going", "home"})
            words += heard.find(word) != std::string::npos;
        return allTranslated && words >= 2;
    };
    const bool translated = main.runUntil(translatedFinals, std::chrono::seconds(60));
    if (!translated) {
        for (const auto& segment : store.sessions().back().segments)
            ADD_FAILURE() << "segment: " << segment.sourceText << " → " << segment.translatedText.value_or("(none)");
        ADD_FAILURE() << logs.text();
    }
    EXPECT_TRUE(translated);
    EXPECT_TRUE(sawVolatile);
    for (const auto& segment : store.sessions().back().segments) {
        EXPECT_TRUE(std::holds_alternative<core::TranslationStatus::Completed>(segment.translationStatus.value));
        EXPECT_NE(lowered(segment.translatedText.value_or("")), lowered(segment.sourceText));
    }

    main.run(live->pipeline().stopSession());
    EXPECT_FALSE(store.activeSession());
    EXPECT_TRUE(store.sessions().back().segments.empty());
    const auto text = logs.text();
    EXPECT_NE(text.find("session start epoch=1 source=systemAudio"), std::string::npos);
    EXPECT_NE(text.find("session stop begin epoch=1"), std::string::npos);
    EXPECT_NE(text.find("session stop end epoch=2"), std::string::npos);
    live.reset();
}

}  // namespace
}  // namespace velmora::pipeline
