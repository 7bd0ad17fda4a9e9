#include "engines/apple/assets/asset_preparation.hpp"

#include "core/translation/translation_batch.hpp"
#include "fake_asset_engines.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

namespace velmora::engines::apple {
namespace {

using Property = AssetPreparation::Property;
using S = ModelAssetState;
using testing::ScriptedEnginePairs;

const core::LanguageDirection englishSpanish{{"en"}, {"es"}};
const core::LanguageDirection englishFrench{{"en"}, {"fr"}};

class AssetPreparationTest : public ::testing::Test {
protected:
    // Runs the main thread until nothing is left to do.
    void settle()
    {
        auto& context = main.context();
        if (context.stopped())
            context.restart();
        context.poll();
    }

    // Records the transcription stage's state at each change of the stage states.
    void recordTranscriptionStates()
    {
        preparation->observation().trackNextChange({Property::stageStates}, [this] {
            transcriptionHistory.push_back(preparation->stageStates().transcription);
            recordTranscriptionStates();
        });
    }

    ScriptedEnginePairs::Pair& round(std::size_t index) { return engines.made.at(index); }

    runtime::TestMainThread main;
    ScriptedEnginePairs engines;
    std::shared_ptr<AssetPreparation> preparation = AssetPreparation::make(
        englishSpanish, [this](const core::LanguageDirection& direction) { return engines.make(direction); }, nullptr,
        {});
    std::vector<ModelAssetState> transcriptionHistory;
};

TEST_F(AssetPreparationTest, progressIsClampedAndAStreamEndingQuietlyMeansReady)
{
    struct Case {
        std::string_view name;
        std::vector<double> values;
        ModelAssetState after;
    };
    const Case cases[] = {
        {"above one", {1.7}, S::notReady(1.0)},
        {"below zero", {-0.2}, S::notReady(0.0)},
        {"not a number", {std::numeric_limits<double>::quiet_NaN()}, S::notReady(0.0)},
        {"in range", {0.25, 0.5}, S::notReady(0.5)},
    };
    for (const auto& [name, values, after] : cases) {
        preparation->prepare(englishSpanish);
        settle();
        for (double value : values)
            engines.made.back().transcription->yield(value);
        settle();
        EXPECT_EQ(preparation->stageStates().transcription, after) << name;
    }

    recordTranscriptionStates();
    preparation->prepare(englishSpanish);
    settle();
    engines.made.back().transcription->finish();
    settle();
    EXPECT_EQ(transcriptionHistory, (std::vector{S::notReady(0.0), S::notReady(1.0), S::ready()}));
}

TEST_F(AssetPreparationTest, overallStateFollowsTheStagesWithTheTranscriptionFailureFirst)
{
    preparation->prepare(englishSpanish);
    settle();
    auto& pair = round(0);
    pair.translation->finish();
    pair.transcription->yield(0.4);
    settle();
    EXPECT_EQ(preparation->state(), S::notReady(0.7));

    pair.transcription->fail(std::system_error(ENETUNREACH, std::generic_category()));
    settle();
    EXPECT_EQ(preparation->state(), S::failed(AssetFailureReason::offline()));

    // A second round: the transcription fails while translation still makes progress; then both fail.
    preparation->prepare(englishSpanish);
    EXPECT_EQ(preparation->state(), S::notReady(0.0)) << "reset before any work";
    settle();
    auto& next = round(1);
    next.transcription->fail(std::system_error(ETIMEDOUT, std::generic_category()));
    next.translation->yield(0.5);
    settle();
    EXPECT_EQ(preparation->state(), S::failed(AssetFailureReason::downloadInterrupted()));
    EXPECT_EQ(preparation->stageStates().translation, S::notReady(0.5));
    next.translation->fail(core::TranslationEngineError::pairNotInstalled());
    settle();
    EXPECT_EQ(preparation->state(), S::failed(AssetFailureReason::downloadInterrupted()));
    EXPECT_EQ(preparation->stageStates().translation, S::failed(AssetFailureReason::translationPairNotInstalled()));
}

TEST_F(AssetPreparationTest, bothStagesReadyMakeTheWholeReadyAndLaterValuesChangeNothing)
{
    preparation->prepare(englishSpanish);
    settle();
    round(0).transcription->finish();
    round(0).translation->yield(1.0);
    round(0).translation->finish();
    settle();
    EXPECT_EQ(preparation->state(), S::ready());
    EXPECT_TRUE(preparation->prepareTask()->isDone());

    preparation->prepare(englishSpanish);
    settle();
    LogCapture log;
    round(1).transcription->fail(std::filesystem::filesystem_error("cannot open", "/home/user/model",
                                                                   std::make_error_code(std::errc::io_error)));
    round(1).transcription->yield(0.3);  // after the failure: ignored (the stream has ended anyway)
    settle();
    EXPECT_EQ(preparation->stageStates().transcription, S::failed(AssetFailureReason::unknown("系統錯誤（5）")));
    // The log keeps the code; the library's message, with its path, goes nowhere.
    EXPECT_NE(log.text().find("error=generic:5"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("/home/user"), std::string::npos) << log.text();
}

TEST_F(AssetPreparationTest, aNewerRoundMakesTheOlderOnesResultsStale)
{
    preparation->prepare(englishSpanish);
    settle();
    preparation->prepare(englishFrench);
    settle();
    EXPECT_EQ(preparation->round(), 2);
    EXPECT_EQ(preparation->preparedDirection(), englishFrench);
    ASSERT_EQ(engines.made.size(), 2u);
    EXPECT_EQ(round(1).direction, englishFrench);
    // The older round stopped listening, which tells its engines to stop their work.
    EXPECT_EQ(round(0).transcription->termination, runtime::StreamTermination::cancelled);
    EXPECT_EQ(round(0).translation->termination, runtime::StreamTermination::cancelled);

    round(0).transcription->yield(0.9);
    round(0).transcription->finish();
    round(0).translation->fail(core::TranslationEngineError::pairNotInstalled());
    settle();
    EXPECT_EQ(preparation->stageStates(), AppleAssetStates{});
    EXPECT_EQ(preparation->state(), S::notReady(0.0));

    round(1).translation->yield(0.5);
    settle();
    EXPECT_EQ(preparation->state(), S::notReady(0.25));
}

TEST_F(AssetPreparationTest, observersHearOnlyRealChanges)
{
    preparation->prepare(englishSpanish);
    settle();
    int stateChanges = 0;
    int stageChanges = 0;
    std::function<void()> trackState = [&] {
        preparation->observation().trackNextChange({Property::state}, [&] {
            ++stateChanges;
            trackState();
        });
    };
    std::function<void()> trackStages = [&] {
        preparation->observation().trackNextChange({Property::stageStates}, [&] {
            ++stageChanges;
            trackStages();
        });
    };
    trackState();
    trackStages();
    round(0).transcription->yield(0.0);  // the same progress: the stage notifies, the whole does not
    settle();
    EXPECT_EQ(stageChanges, 1);
    EXPECT_EQ(stateChanges, 0);
    round(0).transcription->yield(0.5);
    settle();
    EXPECT_EQ(stateChanges, 1);
}

}  // namespace
}  // namespace velmora::engines::apple
