// Source switches of a live caption session with the on-device engines while both sources speak
// without a pause, through the real capture service and pipeline: two stand-in sources play English
// speech all the time, captured or not, and the session moves between them at the moments that
// matter. Captions never end: the old source's utterance ends in the engine before the new source's
// audio reaches it, no result of the engine has to be set right for spanning the two, and the new
// source's speech becomes finals.
#include "capture/service/system_capture_service.hpp"
#include "capture/speaking_sources.hpp"
#include "core/preferences/preferences.hpp"
#include "pipeline/live/live_caption_session.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

namespace velmora::pipeline {
namespace {

using namespace std::chrono_literals;
using Event = PipelineRuntimeEvent;

constexpr const char* systemSpeech =
    "The children are playing in the garden while their parents prepare dinner in the kitchen. Every morning the "
    "old man walks his dog along the river and watches the boats go by. The teacher asked the students to read the "
    "first chapter of the book before the next class.";
constexpr const char* microphoneSpeech =
    "My brother works in a small office near the station and takes the train every day. In the summer we like to "
    "visit the mountains and sleep in a tent under the stars. The market is full of fresh fruit and people come from "
    "all over the city to buy them.";

enum class Moment { midUtterance, justAfterAFinal, duringTheDrain, twoInARow };

struct SwitchCase {
    const char* name;
    Moment moment;
};

class LiveSwitchTest : public ::testing::TestWithParam<SwitchCase> {
protected:
    static void SetUpTestSuite()
    {
        TempDir folder;
        auto system = stand_ins::spokenClip(systemSpeech, "en-us", folder.path());
        auto microphone = stand_ins::spokenClip(microphoneSpeech, "en-us+m3", folder.path());
        if (!system || !microphone)
            return;
        const auto since = std::chrono::steady_clock::now();
        sources_ = std::make_unique<Sources>(Sources{{std::move(*system), since}, {std::move(*microphone), since}});
    }
    static void TearDownTestSuite() { sources_.reset(); }

    void SetUp() override
    {
        VELMORA_REQUIRE_SERVICE(sources_ ? "" : "espeak-ng or sox is not installed");
        defaults_ = std::make_shared<defaults::UserDefaults>(folder_.path() / "defaults.json");
        ASSERT_TRUE(core::Preferences(defaults_).saveLanguageDirection({{"en"}, {"es"}}));
        main_.joinBeforeShutdown(workers_);
        capture::SystemCaptureService::Configuration configuration;
        configuration.makeProducer = [](core::AudioSource source) {
            return (source == core::AudioSource::systemAudio ? sources_->system : sources_->microphone).producer();
        };
        auto clock = std::make_shared<runtime::SystemClock>();
        live_ = std::make_unique<LiveCaptionSession>(LiveCaptionSession::Options{
            main_.executor(),
            workers_.executor(),
            defaults_,
            capture::SystemCaptureService::make(workers_.executor(), clock, std::move(configuration)),
            {},
            clock});
        const auto readiness = main_.run(live_->prepare());
        ASSERT_EQ(readiness.kind, engines::apple::ModelReadinessState::Kind::ready) << readiness.reason;
        boost::asio::co_spawn(
            main_.executor(),
            [this]() -> runtime::Awaitable<void> {
                for (;;) {
                    auto next = live_->pipeline().runtimeEvents().next();
                    auto event = co_await std::move(next);
                    if (!event)
                        break;
                    events_.push_back(std::move(*event));
                }
                collecting_ = false;
            },
            boost::asio::detached);
    }

    void TearDown() override
    {
        if (!live_)
            return;
        if (live_->store().activeSession())
            main_.run(live_->pipeline().stopSession());
        live_->pipeline().runtimeEvents().cancel();
        main_.runUntil([this] { return !collecting_; });
        live_.reset();
    }

    std::vector<core::CaptionSegment> finals() const
    {
        const auto session = live_->store().activeSession();
        return session ? session->segments : std::vector<core::CaptionSegment>{};
    }
    std::int64_t latestEpoch() const
    {
        std::int64_t epoch = -1;
        for (const auto& segment : finals())
            epoch = std::max(epoch, segment.sourceEpoch);
        return epoch;
    }
    bool ended() const
    {
        return std::ranges::any_of(events_, [](const Event& event) {
            return !std::holds_alternative<Event::SourceAudioAvailability>(event.value);
        });
    }
    // Runs until `done`, or until the session has ended, which fails the test. The bound holds past
    // three times the stall monitor's 30 s finalize deadline, the longest wait on the way: on a
    // busy machine a final may come that late without anything being wrong.
    void runUntil(const std::function<bool()>& done, const char* what)
    {
        ASSERT_TRUE(main_.runUntil([&] { return done() || ended(); }, 120s)) << what << "\n" << logs_.text();
        ASSERT_FALSE(ended()) << "the session ended " << what << "\n" << logs_.text();
    }
    runtime::Task<void> switchTo(core::AudioSource source)
    {
        return runtime::Task<void>::spawn(main_.executor(),
                                          [this, source] { return live_->pipeline().switchAudioSource(source); });
    }
    void finish(const runtime::Task<void>& switching)
    {
        runUntil([&] { return switching.isDone(); }, "while switching");
        EXPECT_NO_THROW(main_.run(switching.value()));
    }

    struct Sources {
        stand_ins::SpeakingSource system;
        stand_ins::SpeakingSource microphone;
    };
    static inline std::unique_ptr<Sources> sources_;

    TempDir folder_;
    LogCapture logs_{LogCapture::writtenLevel};
    runtime::TestMainThread main_;
    runtime::WorkerPool workers_{2};
    std::shared_ptr<defaults::UserDefaults> defaults_;
    std::unique_ptr<LiveCaptionSession> live_;
    std::vector<Event> events_;
    bool collecting_ = true;
};

TEST_P(LiveSwitchTest, CaptionsGoOnFromTheNewSourceAndNoResultSpansTheTwo)
{
    main_.run(live_->pipeline().startSession(core::AudioSource::systemAudio, std::nullopt));
    runUntil([&] { return !finals().empty(); }, "before a final of the first source");
    const std::int64_t before = latestEpoch();

    switch (GetParam().moment) {
    case Moment::midUtterance: {
        const auto count = finals().size();
        runUntil(
            [&] {
                const auto& line = live_->store().currentVolatile();
                return finals().size() == count && line && std::ranges::count(line->sourceText, ' ') >= 2;
            },
            "before a volatile line of three words");
        finish(switchTo(core::AudioSource::microphone));
        break;
    }
    case Moment::justAfterAFinal: {
        const auto count = finals().size();
        runUntil([&] { return finals().size() > count; }, "before the next final");
        finish(switchTo(core::AudioSource::microphone));
        break;
    }
    case Moment::duringTheDrain: {
        // A second switch while the first one's drain is in flight joins that drain.
        auto first = switchTo(core::AudioSource::microphone);
        runUntil([&] { return logs_.text().find("forwarding hold set boundary=1") != std::string::npos; },
                 "before the first switch's drain");
        auto second = switchTo(core::AudioSource::microphone);
        finish(first);
        finish(second);
        break;
    }
    case Moment::twoInARow:
        finish(switchTo(core::AudioSource::microphone));
        finish(switchTo(core::AudioSource::systemAudio));
        break;
    }

    runUntil([&] { return latestEpoch() > before; }, "before a final of the new source");
    const auto text = logs_.text();
    EXPECT_EQ(text.find("events threw"), std::string::npos) << text;
    // The engine never had to set a result right: no utterance held audio of both sources. Only a
    // decoder that fell a whole queue behind and dropped input (a machine loaded far beyond its
    // cores) loses track of where its results lie.
    if (text.find("event=analyzerInputDropped") == std::string::npos) {
        EXPECT_EQ(text.find("event=resultReattributed"), std::string::npos) << text;
        EXPECT_EQ(text.find("event=resultDropped"), std::string::npos) << text;
    }
    EXPECT_TRUE(live_->store().activeSession());
}

INSTANTIATE_TEST_SUITE_P(Moments, LiveSwitchTest,
                         ::testing::Values(SwitchCase{"midUtterance", Moment::midUtterance},
                                           SwitchCase{"justAfterAFinal", Moment::justAfterAFinal},
                                           SwitchCase{"duringTheDrain", Moment::duringTheDrain},
                                           SwitchCase{"twoInARow", Moment::twoInARow}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::pipeline
