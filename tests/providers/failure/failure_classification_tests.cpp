#include "providers/failure/failure_classification.hpp"

#include "runtime/cancellation.hpp"
#include "test_support/user_text.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmora::providers {
namespace {

using models::ModelStage;
using Category = ModelProviderFailureCategory;
using Code = ModelProviderFailureCode;
using Retry = ProviderRetryDisposition;
using Certainty = ProviderOutcomeCertainty;

const models::ModelProfileID profile{"p-1"};
const ProviderID ollama{"ollama.native.v1"};
const ProviderID external{"velmora.external-compatible.v1"};

// Stands for the transport errors of the provider adapters, which classify themselves.
struct AdapterError : std::exception, ClassifiedProviderError {
    Category category;
    bool ollamaConnection;
    AdapterError(Category category, bool ollamaConnection = false)
        : category(category), ollamaConnection(ollamaConnection)
    {
    }
    Category failureCategory() const noexcept override { return category; }
    bool isOllamaConnectionFailure() const noexcept override { return ollamaConnection; }
};

template <class E>
std::exception_ptr thrown(E error)
{
    return std::make_exception_ptr(std::move(error));
}

TEST(FailureClassification, CategoryOfEachKindOfError)
{
    using Executor = ProviderOperationExecutorError::Case;
    const std::pair<std::exception_ptr, Category> cases[] = {
        {thrown(ProviderOperationFailure(Code::tlsFailure, Retry::permanent, Certainty::knownFailure)),
         Category::endpoint},
        {thrown(ProviderOperationFailure(Code::invalidContent, Retry::permanent, Certainty::knownFailure)),
         Category::contentRejected},
        {thrown(ProviderOperationFailure(Code::genericProviderFailure, Retry::none, Certainty::knownFailure)),
         Category::unavailable},
        {thrown(ProviderOperationExecutorError(Executor::duplicateOperation)), Category::protocolViolation},
        {thrown(ProviderOperationExecutorError(Executor::invalidEnvelope)), Category::protocolViolation},
        {thrown(ProviderOperationExecutorError(Executor::staleEnvelope)), Category::cancelled},
        {thrown(ProviderOperationExecutorError(Executor::abandoned)), Category::cancelled},
        {thrown(AdapterError(Category::capacityExceeded)), Category::capacityExceeded},
        {thrown(runtime::CancellationError()), Category::cancelled},
        {thrown(std::runtime_error("https://example.com/secret path")), Category::unavailable},
        {thrown(42), Category::unavailable},
        {nullptr, Category::unavailable},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(failureCategory(cases[i].first), cases[i].second) << "case " << i;
}

TEST(FailureClassification, ExternalTransportStatuses)
{
    const std::pair<int, Category> cases[] = {
        {401, Category::authentication},    {403, Category::authentication},    {429, Category::quota},
        {500, Category::unavailable},       {503, Category::unavailable},       {599, Category::unavailable},
        {404, Category::protocolViolation}, {600, Category::protocolViolation},
    };
    for (const auto& [status, category] : cases)
        EXPECT_EQ(failureCategoryForHTTPStatus(status), category) << status;
    // 429 is a quota failure, not a rate limit; 503 reads as the service being unavailable.
    EXPECT_EQ(ModelProviderFailure::fromError(thrown(AdapterError(failureCategoryForHTTPStatus(429))),
                                              ModelStage::translation, profile, external)
                  .code,
              Code::quotaExceeded);
    EXPECT_EQ(ModelProviderFailure::fromError(thrown(AdapterError(failureCategoryForHTTPStatus(503))),
                                              ModelStage::translation, profile, external)
                  .code,
              Code::serviceUnavailable);
}

TEST(ModelProviderFailureFactory, AProviderFailureComesBackUnchanged)
{
    const auto original =
        ModelProviderFailure::fromTemplate(Category::timeout, ModelStage::transcription, profile, external);
    EXPECT_EQ(ModelProviderFailure::fromError(thrown(original), ModelStage::translation,
                                              models::ModelProfileID{"other"}, ollama),
              original);
}

TEST(ModelProviderFailureFactory, OllamaConnectionFailuresGetTheServiceHint)
{
    const auto hinted = ModelProviderFailure::fromError(thrown(AdapterError(Category::network, true)),
                                                        ModelStage::translation, profile, ollama);
    EXPECT_EQ(hinted.userMessage, "請確認 Ollama 服務已啟動，並檢查 origin 與網路連線。");
    EXPECT_EQ(test::strayAsciiWords(hinted.userMessage, {"origin"}), std::vector<std::string>{});
    EXPECT_EQ(hinted.code, Code::serviceUnavailable);
    EXPECT_EQ(hinted.recoveryAction, ModelProviderRecoveryAction::editProfile);
    EXPECT_EQ(hinted.retryDisposition, Retry::permanent);
    EXPECT_FALSE(hinted.isRetryable);
    EXPECT_EQ(hinted.safeDiagnostics.providerID, ollama);

    const auto operation = ModelProviderFailure::fromError(
        thrown(ProviderOperationFailure(Code::connectionFailure, Retry::none, Certainty::knownFailure)),
        ModelStage::translation, profile, ollama);
    EXPECT_EQ(operation.userMessage, hinted.userMessage);

    // Another provider never gets the hint. The Ollama transport's own errors, a time-out among
    // them, are covered where that transport throws them.
    const auto elsewhere = ModelProviderFailure::fromError(thrown(AdapterError(Category::network, true)),
                                                           ModelStage::translation, profile, external);
    EXPECT_EQ(elsewhere.code, Code::connectionFailure);
}

TEST(ModelProviderFailureFactory, OperationFailuresKeepTheirRetryPolicyAndContentProvenance)
{
    const auto rateLimited = ModelProviderFailure::fromError(
        thrown(ProviderOperationFailure(Code::rateLimited, Retry::retryableOnce, Certainty::unknownAcceptance,
                                        ProviderRetrySignal{ProviderRetrySignal::Kind::rateLimited, 1200})),
        ModelStage::translation, profile, external);
    EXPECT_EQ(rateLimited.code, Code::rateLimited);
    EXPECT_EQ(rateLimited.userMessage, "翻譯服務目前受到頻率限制，請稍後重試。");
    EXPECT_EQ(rateLimited.recoveryAction, ModelProviderRecoveryAction::retryAvailability);
    EXPECT_TRUE(rateLimited.isRetryable);
    EXPECT_EQ(rateLimited.retryDisposition, Retry::retryableOnce);
    EXPECT_EQ(rateLimited.outcomeCertainty, Certainty::unknownAcceptance);

    const auto invalid = ModelProviderFailure::fromError(
        thrown(ProviderOperationFailure(Code::invalidContent, Retry::permanent, Certainty::knownFailure, std::nullopt,
                                        ProviderContentRejectionProvenance::providerSafety)),
        ModelStage::translation, profile, external);
    EXPECT_EQ(invalid.code, Code::contentRejected);
    EXPECT_EQ(invalid.contentRejectionProvenance, ProviderContentRejectionProvenance::providerSafety);
    EXPECT_EQ(invalid.safeDiagnostics.code, Code::contentRejected);

    const auto timedOut = ModelProviderFailure::fromError(
        thrown(ProviderOperationFailure(Code::timedOut, Retry::manualOnly, Certainty::unknownAcceptance, std::nullopt,
                                        ProviderContentRejectionProvenance::opaque)),
        ModelStage::translation, profile, external);
    EXPECT_EQ(timedOut.contentRejectionProvenance, std::nullopt);
}

TEST(ModelProviderFailureFactory, StaleEnvelopeReadsAsCancelledWork)
{
    const auto failure = ModelProviderFailure::fromError(
        thrown(ProviderOperationExecutorError(ProviderOperationExecutorError::Case::staleEnvelope)),
        ModelStage::transcription, profile, external);
    EXPECT_EQ(failure.code, Code::cancelled);
    EXPECT_EQ(failure.userMessage, "語音識別工作已取消。");
    EXPECT_EQ(failure.recoveryAction, ModelProviderRecoveryAction::retrySession);
    EXPECT_TRUE(failure.isRetryable);
}

TEST(ModelProviderFailureFactory, FreeTextNeverReachesTheFailure)
{
    const auto failure = ModelProviderFailure::fromError(thrown(std::runtime_error("key sk-123 at https://host/v1")),
                                                         ModelStage::translation, profile, external);
    EXPECT_EQ(failure.userMessage, "翻譯服務目前不可用，請重試或改選其他模型。");
    EXPECT_EQ(failure.code, Code::serviceUnavailable);
    EXPECT_EQ(failure.retryDisposition, Retry::manualOnly);
}

}  // namespace
}  // namespace velmora::providers
