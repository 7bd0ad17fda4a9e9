#include "models/document/document_inspection.hpp"
#include "models/profile_fixtures.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace velmora::models {
namespace {

TEST(StoredSchemaVersion, OnlyAnIntegralNumberInRangeIsAVersion)
{
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {R"({"schemaVersion":3})", 3},
        {R"({"schemaVersion":7,"profiles":"not even an array"})", 7},
        {R"({"schemaVersion":-1})", -1},
        {R"({"schemaVersion":2.0})", 2},
        {R"({"schemaVersion":2.5})", std::nullopt},
        {R"({"schemaVersion":"3"})", std::nullopt},
        {R"({"schemaVersion":1e300})", std::nullopt},
        {R"({"schemaVersion":18446744073709551615})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([{"schemaVersion":3}])", std::nullopt},
        {R"(3)", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& [text, version] : cases)
        EXPECT_EQ(storedSchemaVersion(text), version) << text;
}

TEST(DocumentScans, MemberNamesAnywhereAreNormalisedBeforeTheyAreCompared)
{
    const std::pair<const char*, bool> credentialCases[] = {
        {R"({"profiles":[{"stage":{"API_Key":"x"}}]})", true},
        {R"({"a":[[{"Authorization":1}]]})", true},
        {R"({"access-token":null})", true},
        {R"({"note":"password","list":["apiKey"]})", false},
        {R"({"credentialReferences":[]})", false},
    };
    for (const auto& [text, hit] : credentialCases)
        EXPECT_EQ(containsCredentialKey(boost::json::parse(text)), hit) << text;

    const std::pair<const char*, bool> contentCases[] = {
        {R"({"x":{"sourceText":""}})", true},
        {R"({"Payload":{}})", true},
        {R"({"stages":["transcription","translation"]})", false},
        {R"({"transcription":1})", true},
    };
    for (const auto& [text, hit] : contentCases)
        EXPECT_EQ(containsContentKey(boost::json::parse(text)), hit) << text;
}

TEST(RecoveryMetadata, SummarisesWhatCanBeReadOfEachStoredProfile)
{
    const auto metadata = makeRecoveryMetadata(R"({"profiles":[
        {"id":{"rawValue":"p1"},"displayName":"  我的服務 ","providerID":"openai-compatible.v1","executionLocation":"cloudService",
         "stageConfigurations":{"transcription":{},"other":{}}},
        {"id":"","displayName":"skipped"},
        {"displayName":"no id"},
        {"id":"p2","displayName":"   ","providerID":"","executionLocation":"mars","stageConfigurations":["translation",{}]},
        {"id":"p3","stageConfigurations":"none"}
    ]})",
                                               true);
    EXPECT_EQ(metadata.userMessage, corruptDocumentMessage);
    const std::vector<ModelProfileRecoveryProfile> expected{
        {{"p1"},
         "我的服務",
         providers::ProviderID{"openai-compatible.v1"},
         ExecutionLocation::cloudService,
         {ModelStage::transcription}},
        {{"p2"}, "未命名模型設定", providers::ProviderID{""}, std::nullopt, {ModelStage::translation}},
        {{"p3"}, "未命名模型設定", std::nullopt, std::nullopt, {}},
    };
    EXPECT_EQ(metadata.profiles, expected);

    EXPECT_TRUE(makeRecoveryMetadata(R"({"profiles":[{"id":"p1"},3]})", false).profiles.empty());
    EXPECT_EQ(makeRecoveryMetadata("not json", false).userMessage, newerDocumentMessage);
}

TEST(LanguageCapabilityCompletion, FillsOnlyWhatTheCatalogDoesNotKnow)
{
    auto custom = fixtures::localProfile("p1");
    custom.stageConfigurations.at(ModelStage::translation).languageCapability.reset();
    custom.stageConfigurations.at(ModelStage::translation).targetLanguage.reset();
    auto official = fixtures::cloudProfile("c1");
    official.providerID = providers::ProviderID{"openai.official.v1"};
    for (auto& [stage, configuration] : official.stageConfigurations)
        configuration.languageCapability.reset();

    const auto completed = completeLanguageCapabilities({custom, official});
    EXPECT_EQ(completed[0].stageConfigurations.at(ModelStage::translation).languageCapability,
              ModelLanguageCapability::enumeratedPairs({}));
    EXPECT_EQ(completed[0].stageConfigurations.at(ModelStage::transcription),
              custom.stageConfigurations.at(ModelStage::transcription));
    EXPECT_EQ(completed[1], official);
}

}  // namespace
}  // namespace velmora::models
