#include "pipeline_fixture.hpp"

namespace velmora::pipeline::testing {
namespace {

TEST(PipelineVocabulary, StallReasonsReadOnlyTheirRawValues)
{
    for (auto reason : {PipelineStallReason::noEventsDuringSpeech, PipelineStallReason::vadFinalizeTimedOut,
                        PipelineStallReason::audioPumpFrozen, PipelineStallReason::forwardingHoldWedged,
                        PipelineStallReason::eventStreamEndedUnexpectedly})
        EXPECT_EQ(stallReasonFromString(toString(reason)), reason);
    EXPECT_EQ(toString(PipelineStallReason::audioPumpFrozen), "audioPumpFrozen");
    EXPECT_EQ(stallReasonFromString("AudioPumpFrozen"), std::nullopt);
    EXPECT_EQ(stallReasonFromString(""), std::nullopt);
    EXPECT_STREQ(PipelineError(PipelineError::Case::alreadyRunning).what(), "擷取已在進行中或正在收尾");
    EXPECT_STREQ(PipelineError(PipelineError::Case::sourceSwitchCancelled).what(), "來源切換已取消，請重新開始擷取。");
}

using PipelineControlTokens = PipelineFixture;

TEST_F(PipelineControlTokens, OnlyTheRunningSessionsTokenIsCurrent)
{
    EXPECT_FALSE(pipeline.isCurrentRun(0, {}));
    beginSession();
    const auto token = *s().activeRunToken;
    EXPECT_TRUE(pipeline.isCurrentRun(token, session));
    EXPECT_FALSE(pipeline.isCurrentRun(token, randomUuid()));
    // A newer control operation took a token.
    ++s().nextControlToken;
    EXPECT_FALSE(pipeline.isCurrentRun(token, session));
    --s().nextControlToken;
    s().running = false;
    EXPECT_FALSE(pipeline.isCurrentRun(token, session));

    // A report without an engine pair names the built-in speech engine and a fresh session.
    s().activeEnginePair.reset();
    s().speechSecondsSinceEvent = 3;
    s().lastPumpChunkAt = clock->now();
    clock->advance(std::chrono::milliseconds(2500));
    const auto report = pipeline.makeStallReport(PipelineStallReason::audioPumpFrozen, std::nullopt);
    EXPECT_EQ(report.transcriptionProfileID.rawValue, "builtin.apple.speech-analyzer.v1");
    EXPECT_EQ(report.transcriptionProviderID.rawValue, "apple.speech-analyzer.v1");
    EXPECT_NE(report.sessionID, session);
    EXPECT_EQ(report.secondsSincePumpChunk, 2.5);
    EXPECT_EQ(report.speechSecondsSinceEvent, 3);
    EXPECT_FALSE(report.finalizeInFlightSeconds);
}

}  // namespace
}  // namespace velmora::pipeline::testing
