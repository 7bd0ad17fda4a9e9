#include "platform/text/date_text.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "state/presentation/windows/about_presentation.hpp"
#include "state/presentation/windows/history_presentation.hpp"

#include <gtest/gtest.h>

namespace velmora::presentation {
namespace {

// 2026-08-16 06:03:20 UTC: 14:03:20 in Taipei.
const Date afternoon = Date::fromUnixSeconds(1786860200);
constexpr std::string_view taipei = "Asia/Taipei";

core::SourceInterval interval(core::AudioSource source)
{
    core::SourceInterval result;
    result.source = source;
    result.sourceKind = source == core::AudioSource::microphone ? core::SafeSourceKind::microphoneDefault
                                                                : core::SafeSourceKind::systemAudio;
    return result;
}

core::SourceInterval interval(core::SafeSourceKind kind)
{
    core::SourceInterval result;
    result.sourceKind = kind;
    result.source = kind == core::SafeSourceKind::microphoneDefault || kind == core::SafeSourceKind::microphoneDevice
        ? core::AudioSource::microphone
        : core::AudioSource::systemAudio;
    return result;
}

TEST(HistoryPresentationTest, TimesAreTheMediumTimeOfDayWithSeconds)
{
    const auto text = historyTimeText(afternoon, taipei);
    EXPECT_EQ(text, "下午2:03:20");
    // The zone moves the hour; the day period's word is the locale data's.
    EXPECT_TRUE(historyTimeText(afternoon, "UTC").ends_with("6:03:20"));
}

TEST(HistoryPresentationTest, SpanEndsWithADashWhileRunning)
{
    core::Session session;
    session.startedAt = afternoon;
    EXPECT_EQ(historySpanText(session, taipei), "下午2:03:20 –");
    session.stoppedAt = afternoon.adding(65);
    EXPECT_EQ(historySpanText(session, taipei), "下午2:03:20 – 下午2:04:25");
}

TEST(HistoryPresentationTest, SourceLineJoinsEveryIntervalInOrder)
{
    using core::AudioSource;
    struct Case {
        std::vector<core::SourceInterval> intervals;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "來源："},
        {{interval(AudioSource::systemAudio), interval(AudioSource::microphone)}, "來源：系統音訊 → 麥克風"},
        {{interval(AudioSource::systemAudio), interval(AudioSource::systemAudio)}, "來源：系統音訊 → 系統音訊"},
        // One App's audio is named as the App, not as all system audio.
        {{interval(core::SafeSourceKind::microphoneDevice), interval(core::SafeSourceKind::applicationAudio),
          interval(core::SafeSourceKind::systemAudio)},
         "來源：麥克風 → 指定 App → 系統音訊"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(historySourceLine(c.intervals), c.expected);
}

TEST(HistoryPresentationTest, AFailedTranslationKeepsThePlaceholder)
{
    core::CaptionSegment segment;
    segment.translationStatus.value = core::TranslationStatus::Failed{};
    EXPECT_EQ(historyTranslationText(segment), "（翻譯中…）");
    segment.translatedText = "你好";
    EXPECT_EQ(historyTranslationText(segment), "你好");
    EXPECT_EQ(historySessionTitle(), "工作階段 1");
}

TEST(AboutPresentationTest, VersionFallsBackOnlyWhenAbsentOrEmpty)
{
    struct Case {
        std::optional<std::string_view> stored;
        std::string shown;
    };
    const Case cases[] = {{std::nullopt, "0.0.0"}, {"", "0.0.0"}, {"1.2.3", "1.2.3"}, {" 1.2 beta ", " 1.2 beta "}};
    for (const auto& c : cases)
        EXPECT_EQ(aboutVersionText(c.stored), c.shown);
    EXPECT_FALSE(aboutVersionText().empty());
    const auto& links = aboutLinks();
    EXPECT_EQ(links.contactURL, "mailto:" + links.contactAddress);
    EXPECT_EQ(links.projectURL.rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace velmora::presentation
