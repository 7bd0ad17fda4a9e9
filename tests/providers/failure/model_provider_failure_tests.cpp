#include "providers/failure/model_provider_failure.hpp"
#include "test_support/user_text.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace velmora::providers {
namespace {

using models::ModelStage;
using Category = ModelProviderFailureCategory;
using Code = ModelProviderFailureCode;

const models::ModelProfileID profile{"3f6c0a52-9d7e-4b1a-8c55-0d1f2e3a4b5c"};
const ProviderID openAI{"openai.official.v1"};

TEST(ModelProviderFailureCode, ReadsExactCaseNamesOnly)
{
    EXPECT_EQ(json::enumFromString<Code>("timedOut"), Code::timedOut);
    EXPECT_EQ(json::enumFromString<Code>("TimedOut"), std::nullopt);
    EXPECT_EQ(json::enumFromString<Code>("timeout"), std::nullopt);
    EXPECT_EQ(allModelProviderFailureCodes.size(), 24u);
    EXPECT_EQ(allModelProviderFailureCodes.front(), Code::consentRequired);
    EXPECT_EQ(allModelProviderFailureCodes.back(), Code::genericProviderFailure);
}

TEST(ModelProviderFailureTemplate, MessageIsTheStageWordFollowedByTheCategoryText)
{
    EXPECT_EQ(failureTemplate(Category::endpoint, ModelStage::transcription).userMessage,
              "語音識別的服務位址不符合安全限制，請修改設定。");
    EXPECT_EQ(failureTemplate(Category::capacityExceeded, ModelStage::translation).userMessage,
              "翻譯內容累積超出上限，擷取已停止，請按「開始字幕」重新啟動。");
    // The generic fallback shares the service-unavailable template.
    EXPECT_EQ(failureTemplate(Category::unavailable, ModelStage::translation),
              failureTemplate(Category::serviceUnavailable, ModelStage::translation));
    const auto timeout = failureTemplate(Category::timeout, ModelStage::translation);
    EXPECT_EQ(timeout.code, Code::timedOut);
    EXPECT_EQ(timeout.outcomeCertainty, ProviderOutcomeCertainty::unknownAcceptance);
    EXPECT_TRUE(timeout.isRetryable);
}

TEST(ModelProviderFailureTemplate, EveryMessageIsTraditionalChinese)
{
    for (int c = 0; c <= static_cast<int>(Category::stalled); ++c)
        for (ModelStage stage : models::allModelStages) {
            const auto message = failureTemplate(static_cast<Category>(c), stage).userMessage;
            EXPECT_EQ(test::strayAsciiWords(message), std::vector<std::string>{}) << message;
        }
}

TEST(ModelProviderFailureTemplate, NoCategoryOffersTheOnDeviceDefault)
{
    for (int c = 0; c <= static_cast<int>(Category::stalled); ++c)
        for (ModelStage stage : models::allModelStages)
            EXPECT_NE(failureTemplate(static_cast<Category>(c), stage).recoveryAction,
                      ModelProviderRecoveryAction::restoreAppleDefault);
}

TEST(ModelProviderFailure, FromTemplateNamesItselfInTheSafeDiagnostics)
{
    const auto failure = ModelProviderFailure::fromTemplate(Category::quota, ModelStage::translation, profile, openAI);
    EXPECT_EQ(failure.code, Code::quotaExceeded);
    EXPECT_EQ(failure.safeDiagnostics,
              (ModelProviderSafeDiagnostics{Code::quotaExceeded, ModelStage::translation, profile, openAI}));
    EXPECT_STREQ(failure.what(), "翻譯服務目前無法使用，請確認額度或改選其他模型。");
}

TEST(ProviderFailureModelIdentity, MatchesAnyRevisionOfTheSameStageProfileAndProvider)
{
    const auto failure =
        ModelProviderFailure::fromTemplate(Category::network, ModelStage::translation, profile, openAI);
    const ProviderFailureModelIdentity identity{ModelStage::translation, profile, 7, openAI, "gpt-x"};
    EXPECT_TRUE(identity.matches(failure));
    auto otherStage = identity;
    otherStage.stage = ModelStage::transcription;
    EXPECT_FALSE(otherStage.matches(failure));
}

class ModelProviderFailureJson : public ::testing::Test {
protected:
    static boost::json::object stored(Code code)
    {
        auto failure =
            ModelProviderFailure::fromTemplate(failureCategory(code), ModelStage::translation, profile, openAI);
        failure.code = code;
        failure.safeDiagnostics.code = code;
        return boost::json::value_from(failure).as_object();
    }

    static ModelProviderFailure read(const boost::json::object& object)
    {
        return boost::json::value_to<ModelProviderFailure>(boost::json::value(object));
    }
};

TEST_F(ModelProviderFailureJson, WritesTheFieldsInOrderAndLeavesOutAnAbsentProvenance)
{
    auto failure =
        ModelProviderFailure::fromTemplate(Category::rateLimited, ModelStage::transcription, profile, openAI);
    EXPECT_EQ(
        boost::json::serialize(boost::json::value_from(failure)),
        R"({"stage":"transcription","profileID":"3f6c0a52-9d7e-4b1a-8c55-0d1f2e3a4b5c","providerID":"openai.official.v1",)"
        R"("code":"rateLimited","userMessage":"語音識別服務目前受到頻率限制，請稍後重試。","recoveryAction":"retryAvailability",)"
        R"("retryDisposition":"manualOnly","outcomeCertainty":"knownFailure","isRetryable":true,)"
        R"("safeDiagnostics":{"code":"rateLimited","stage":"transcription","profileID":"3f6c0a52-9d7e-4b1a-8c55-0d1f2e3a4b5c",)"
        R"("providerID":"openai.official.v1"}})");
    EXPECT_EQ(read(boost::json::value_from(failure).as_object()), failure);

    failure = ModelProviderFailure::fromTemplate(Category::contentRejected, ModelStage::translation, profile, openAI);
    failure.contentRejectionProvenance = ProviderContentRejectionProvenance::appHeuristic;
    EXPECT_EQ(read(boost::json::value_from(failure).as_object()), failure);
}

TEST_F(ModelProviderFailureJson, FillsMissingRetryFieldsFromTheRetryableFlag)
{
    auto object = stored(Code::serviceUnavailable);
    object.erase("retryDisposition");
    object.erase("outcomeCertainty");
    object["isRetryable"] = true;
    EXPECT_EQ(read(object).retryDisposition, ProviderRetryDisposition::manualOnly);
    EXPECT_EQ(read(object).outcomeCertainty, ProviderOutcomeCertainty::knownFailure);
    object["isRetryable"] = false;
    EXPECT_EQ(read(object).retryDisposition, ProviderRetryDisposition::none);
}

TEST_F(ModelProviderFailureJson, KeepsAProvenanceOnlyBesideContentRejected)
{
    auto timedOut = stored(Code::timedOut);
    timedOut["contentRejectionProvenance"] = "providerSafety";
    EXPECT_EQ(read(timedOut).contentRejectionProvenance, std::nullopt);

    auto rejected = stored(Code::contentRejected);
    rejected["contentRejectionProvenance"] = "providerSafety";
    EXPECT_EQ(read(rejected).contentRejectionProvenance, ProviderContentRejectionProvenance::providerSafety);
}

TEST_F(ModelProviderFailureJson, RequiredFieldsAndKnownNamesOnly)
{
    for (const char* key : {"stage", "profileID", "providerID", "code", "userMessage", "recoveryAction", "isRetryable",
                            "safeDiagnostics"}) {
        auto object = stored(Code::timedOut);
        object.erase(key);
        EXPECT_THROW(read(object), json::DecodeError) << key;
    }
    auto unknownCode = stored(Code::timedOut);
    unknownCode["code"] = "timeout";
    EXPECT_THROW(read(unknownCode), json::DecodeError);
    auto partialDiagnostics = stored(Code::timedOut);
    partialDiagnostics["safeDiagnostics"].as_object().erase("providerID");
    EXPECT_THROW(read(partialDiagnostics), json::DecodeError);
}

}  // namespace
}  // namespace velmora::providers
