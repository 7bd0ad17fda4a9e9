#include "providers/openai/realtime/realtime_failure.hpp"

#include "runtime/cancellation.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace velmora::providers::openai {
namespace {

using Code = ModelProviderFailureCode;
using Retry = ProviderRetryDisposition;
using Certainty = ProviderOutcomeCertainty;
using Recovery = ModelProviderRecoveryAction;

template <class Tag>
struct RealtimeFailureTest : ::testing::Test {
    using Failure = RealtimeTranscriptionFailureOf<Tag>;
    using Transport = typename Tag::TransportFailure;
    using Case = typename Failure::Case;

    static Failure convert(auto error) { return Failure::fromError(std::make_exception_ptr(error)); }
    static Failure made(Code code, Retry retry)
    {
        return Failure::provider(ProviderOperationFailure(code, retry, Certainty::knownFailure));
    }
    static bool official() { return std::is_same_v<Tag, OpenAIRealtimeTag>; }
};

using Tags = ::testing::Types<OpenAIRealtimeTag, OpenAICompatibleRealtimeTag>;
TYPED_TEST_SUITE(RealtimeFailureTest, Tags);

TYPED_TEST(RealtimeFailureTest, ConvertsEveryErrorByTheTable)
{
    using F = typename TestFixture::Failure;
    using T = typename TestFixture::Transport;
    using C = typename TestFixture::Case;
    using TC = OpenAIFamilyTransportFailure::Case;
    const auto& made = TestFixture::made;
    const ProviderOperationFailure carried(Code::contentRejected, Retry::permanent, Certainty::knownFailure,
                                           std::nullopt, ProviderContentRejectionProvenance::providerSafety);
    struct Row {
        std::exception_ptr error;
        F expected;
    };
    const std::vector<Row> rows = {
        {std::make_exception_ptr(F(C::timedOut)), F(C::timedOut)},
        {std::make_exception_ptr(carried), F::provider(carried)},
        {std::make_exception_ptr(ProviderOperationExecutorError(ProviderOperationExecutorError::Case::staleEnvelope)),
         F::executor(ProviderOperationExecutorError::Case::staleEnvelope)},
        {std::make_exception_ptr(T::httpStatus(401)), made(Code::authentication, Retry::permanent)},
        {std::make_exception_ptr(T::httpStatus(403)), made(Code::authentication, Retry::permanent)},
        {std::make_exception_ptr(T::httpStatus(404)), made(Code::modelUnavailable, Retry::permanent)},
        {std::make_exception_ptr(T::httpStatus(429)), made(Code::rateLimited, Retry::none)},
        {std::make_exception_ptr(T::httpStatus(400)), made(Code::protocolViolation, Retry::permanent)},
        {std::make_exception_ptr(T::httpStatus(503)), made(Code::serviceUnavailable, Retry::none)},
        {std::make_exception_ptr(T::httpStatus(600)), made(Code::protocolViolation, Retry::permanent)},
        {std::make_exception_ptr(T::httpStatus(200)), made(Code::protocolViolation, Retry::permanent)},
        {std::make_exception_ptr(T::operationFailure(carried)), F::provider(carried)},
        {std::make_exception_ptr(T(TC::invalidRequest)), made(Code::protocolViolation, Retry::permanent)},
        {std::make_exception_ptr(T(TC::invalidOrigin)), made(Code::protocolViolation, Retry::permanent)},
        {std::make_exception_ptr(T(TC::protocolViolation)), made(Code::protocolViolation, Retry::permanent)},
        {std::make_exception_ptr(T(TC::credentialUnavailable)),
         made(Code::credentialUnavailable, TestFixture::official() ? Retry::none : Retry::permanent)},
        {std::make_exception_ptr(T(TC::networkUnavailable)), F(C::connectionFailure)},
        {std::make_exception_ptr(T(TC::timedOut)), F(C::timedOut)},
        {std::make_exception_ptr(T(TC::cancelled)), F(C::cancelled)},
        {std::make_exception_ptr(T(TC::responseTooLarge)), F(C::backlogExceeded)},
        {std::make_exception_ptr(T(TC::bufferOverflow)), F(C::backlogExceeded)},
        {std::make_exception_ptr(T(TC::connectionClosed)), F(C::outcomeUnknown)},
        {std::make_exception_ptr(runtime::CancellationError{}), F(C::cancelled)},
        {std::make_exception_ptr(std::runtime_error("/secret/path")), F(C::outcomeUnknown)},
    };
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(F::fromError(rows[i].error), rows[i].expected) << i;
}

// The other provider's failures are not this run's vocabulary: nothing recognises them.
TYPED_TEST(RealtimeFailureTest, TheOtherTwinsErrorsAreUnknown)
{
    using F = typename TestFixture::Failure;
    using Other = std::conditional_t<std::is_same_v<TypeParam, OpenAIRealtimeTag>, OpenAICompatibleRealtimeTag,
                                     OpenAIRealtimeTag>;
    const auto outcomeUnknown = F(F::Case::outcomeUnknown);
    EXPECT_EQ(TestFixture::convert(typename Other::TransportFailure(OpenAIFamilyTransportFailure::Case::timedOut)),
              outcomeUnknown);
    EXPECT_EQ(TestFixture::convert(RealtimeTranscriptionFailureOf<Other>(F::Case::timedOut)), outcomeUnknown);
}

TYPED_TEST(RealtimeFailureTest, GivesTheUserTheFixedMessageOfEachCase)
{
    using F = typename TestFixture::Failure;
    using C = typename TestFixture::Case;
    const models::ModelProfileID profile{"profile-1"};
    const ProviderID provider{std::string(TypeParam::providerID)};
    EXPECT_EQ(provider.rawValue, TestFixture::official() ? "openai.official.v1" : "openai-compatible.v1");
    struct Row {
        C failure;
        Code code;
        const char* message;
        Recovery recovery;
        Retry retry;
        Certainty certainty;
        bool retryable;
    };
    const std::vector<Row> rows = {
        {C::invalidAudio, Code::protocolViolation, "語音識別服務回應不符合相容協定，請檢查模型設定。",
         Recovery::editProfile, Retry::permanent, Certainty::knownFailure, false},
        {C::protocolViolation, Code::protocolViolation, "語音識別服務回應不符合相容協定，請檢查模型設定。",
         Recovery::editProfile, Retry::permanent, Certainty::knownFailure, false},
        {C::connectionFailure, Code::connectionFailure, "語音識別無法連線到所選服務，請檢查連線後重試。",
         Recovery::retrySession, Retry::manualOnly, Certainty::knownFailure, true},
        {C::cancelled, Code::cancelled, "語音識別工作已取消。", Recovery::retrySession, Retry::manualOnly,
         Certainty::knownFailure, true},
        {C::backlogExceeded, Code::backlogExceeded, "語音識別內容累積超出上限，擷取已停止，請按「開始字幕」重新啟動。",
         Recovery::retrySession, Retry::permanent, Certainty::knownFailure, false},
        {C::timedOut, Code::timedOut, "語音識別服務回應逾時，請稍後重試。", Recovery::retryAvailability,
         Retry::manualOnly, Certainty::unknownAcceptance, true},
        {C::outcomeUnknown, Code::outcomeUnknown, "語音識別服務結果不明，請重新開始以確認狀態。",
         Recovery::retrySession, Retry::manualOnly, Certainty::unknownAcceptance, true},
    };
    for (const auto& row : rows) {
        const auto failure = realtimeModelProviderFailure<TypeParam>(std::make_exception_ptr(F(row.failure)), profile);
        SCOPED_TRACE(F(row.failure).what());
        EXPECT_EQ(failure.stage, models::ModelStage::transcription);
        EXPECT_EQ(failure.profileID, profile);
        EXPECT_EQ(failure.providerID, provider);
        EXPECT_EQ(failure.code, row.code);
        EXPECT_EQ(failure.userMessage, row.message);
        EXPECT_EQ(failure.recoveryAction, row.recovery);
        EXPECT_EQ(failure.retryDisposition, row.retry);
        EXPECT_EQ(failure.outcomeCertainty, row.certainty);
        EXPECT_EQ(failure.isRetryable, row.retryable);
        EXPECT_EQ(failure.contentRejectionProvenance, std::nullopt);
        EXPECT_EQ(failure.safeDiagnostics,
                  (ModelProviderSafeDiagnostics{row.code, models::ModelStage::transcription, profile, provider}));
    }
}

TYPED_TEST(RealtimeFailureTest, CarriedFailuresKeepTheirRetryAndOnlyContentRejectionsTheirProvenance)
{
    using F = typename TestFixture::Failure;
    const models::ModelProfileID profile{"profile-1"};
    const auto toUser = [&](const F& failure) {
        return realtimeModelProviderFailure<TypeParam>(std::make_exception_ptr(failure), profile);
    };
    const auto rejected = toUser(F::provider({Code::contentRejected, Retry::none, Certainty::unknownAcceptance,
                                              std::nullopt, ProviderContentRejectionProvenance::appHeuristic}));
    EXPECT_EQ(rejected.code, Code::contentRejected);
    EXPECT_EQ(rejected.contentRejectionProvenance, ProviderContentRejectionProvenance::appHeuristic);
    EXPECT_EQ(rejected.retryDisposition, Retry::none);
    EXPECT_EQ(rejected.outcomeCertainty, Certainty::unknownAcceptance);

    const auto limited = toUser(F::provider({Code::rateLimited, Retry::retryableOnce, Certainty::knownFailure,
                                             std::nullopt, ProviderContentRejectionProvenance::opaque}));
    EXPECT_EQ(limited.code, Code::rateLimited);
    EXPECT_EQ(limited.retryDisposition, Retry::retryableOnce);
    EXPECT_EQ(limited.contentRejectionProvenance, std::nullopt);

    const auto abandoned = toUser(F::executor(ProviderOperationExecutorError::Case::abandoned));
    EXPECT_EQ(abandoned.code, Code::cancelled);

    // A user-facing failure thrown into the run reaches the user unchanged.
    auto foreign =
        ModelProviderFailure::fromTemplate(ModelProviderFailureCategory::quota, models::ModelStage::translation,
                                           models::ModelProfileID{"other"}, ProviderID{"google.gemini.official.v1"});
    EXPECT_EQ(realtimeModelProviderFailure<TypeParam>(std::make_exception_ptr(foreign), profile), foreign);
    EXPECT_EQ(realtimeModelProviderFailure<TypeParam>(std::make_exception_ptr(std::runtime_error("x")), profile).stage,
              models::ModelStage::transcription);
}

}  // namespace
}  // namespace velmora::providers::openai
