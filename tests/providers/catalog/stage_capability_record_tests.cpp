#include "record_fixtures.hpp"

#include <gtest/gtest.h>

namespace velmora::providers {
namespace {

using models::ModelStage;
using Kind = CapabilityProbeKind;

TEST(ProviderStageCapabilityRecord, AProvenStageRecordsWhatWasProvenAndNothingElse)
{
    const auto record = fixtures::provenTranslation();
    EXPECT_EQ(record.providerID, ProviderID{"openai-compatible.v1"});
    EXPECT_EQ(record.profileID, models::ModelProfileID{"c1"});
    EXPECT_EQ(record.profileRevision, 1);
    EXPECT_EQ(record.stage, ModelStage::translation);
    EXPECT_EQ(record.modelID, "mt-model");
    EXPECT_EQ(record.route, fixtures::cloudTranslationRoute());
    EXPECT_EQ(record.protocolVersion, "openai-compatible-v1");
    EXPECT_EQ(record.semanticProbeKind, Kind::openAICompatibleChatCompletions);
    EXPECT_EQ(record.capabilityFingerprint, "fp-mt");
    EXPECT_EQ(record.languagePair, (ProviderLanguagePair{{"en"}, core::LanguageTag{"zh-Hant"}}));
    EXPECT_EQ(record.limits, (CapabilityLimits{200, 1048576}));
    EXPECT_EQ(record.verifiedAt, Date{700000100.5});
    EXPECT_EQ(record.status, ProviderCapabilityStatus::available);
    EXPECT_FALSE(record.failure.has_value());
    EXPECT_FALSE(record.supersededFingerprint.has_value());
}

TEST(ProviderStageCapabilityRecord, ProbeKindOfEveryProviderAndStage)
{
    // Per provider: transcription, then translation.
    const std::vector<std::tuple<const char*, Kind, Kind>> expected = {
        {"apple.speech-analyzer.v1", Kind::finalizedTextTranslation, Kind::finalizedTextTranslation},
        {"apple.translation-session.v1", Kind::finalizedTextTranslation, Kind::finalizedTextTranslation},
        {"openai.official.v1", Kind::officialRealtimeTranscription, Kind::finalizedTextTranslation},
        {"google.gemini.official.v1", Kind::finalizedTextTranslation, Kind::finalizedTextTranslation},
        {"ollama.native.v1", Kind::finalizedTextTranslation, Kind::finalizedTextTranslation},
        {"openai-compatible.v1", Kind::openAICompatibleRealtime, Kind::openAICompatibleChatCompletions},
        {"velmora.external-compatible.v1", Kind::externalCompatibleCapabilities, Kind::externalCompatibleCapabilities},
        {"OpenAI-compatible.v1", Kind::finalizedTextTranslation,
         Kind::finalizedTextTranslation},  // whole-text comparison
    };
    for (const auto& [provider, transcription, translation] : expected) {
        EXPECT_EQ(semanticProbeKind(ProviderID{provider}, ModelStage::transcription), transcription) << provider;
        EXPECT_EQ(semanticProbeKind(ProviderID{provider}, ModelStage::translation), translation) << provider;
    }
}

TEST(ProviderStageCapabilityRecord, JSONRoundTripsWithAndWithoutOptionalFields)
{
    auto full = fixtures::provenTranslation();
    full.failure = ModelProviderFailure::fromTemplate(ModelProviderFailureCategory::timeout, ModelStage::translation,
                                                      full.profileID, full.providerID);
    full.supersededFingerprint = "fp-old";
    EXPECT_EQ(fixtures::roundTripped(full), full);

    ProviderStageCapabilityRecord bare;
    bare.providerID = ProviderID{"x"};
    bare.profileID = models::ModelProfileID{"p"};
    bare.languagePair.source = core::LanguageTag{"en"};
    const auto object = fixtures::toObject(bare);
    for (const char* key :
         {"route", "semanticProbeKind", "capabilityFingerprint", "verifiedAt", "failure", "supersededFingerprint"})
        EXPECT_FALSE(object.contains(key)) << key;
    EXPECT_FALSE(object.at("languagePair").as_object().contains("target"));
    EXPECT_EQ(fixtures::roundTripped(bare), bare);
}

TEST(ProviderStageCapabilityRecord, ReadingFailsOnShapesAndNamesButNotOnValues)
{
    const auto valid = fixtures::toObject(fixtures::provenTranslation());
    const auto reads = [](boost::json::object object) {
        try {
            json::decode<ProviderStageCapabilityRecord>(boost::json::value(std::move(object)));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    const auto with = [&](const char* key, boost::json::value value) {
        auto object = valid;
        object[key] = std::move(value);
        return object;
    };
    const auto without = [&](const char* key) {
        auto object = valid;
        object.erase(key);
        return object;
    };
    EXPECT_TRUE(reads(valid));
    EXPECT_FALSE(reads(with("status", "proven")));
    EXPECT_FALSE(reads(with("semanticProbeKind", "ollamaChat")));
    EXPECT_FALSE(reads(with("limits", boost::json::object{{"maxSegmentsPerRequest", 200}})));
    EXPECT_FALSE(reads(with("profileRevision", "1")));
    EXPECT_FALSE(reads(with("stage", nullptr)));
    EXPECT_FALSE(reads(without("protocolVersion")));
    EXPECT_FALSE(reads(with("route", boost::json::object{{"rootAbsolutePath", "/x"}})));
    // Null optional members read as none; unknown keys are ignored.
    EXPECT_TRUE(reads(with("failure", nullptr)));
    EXPECT_TRUE(reads(with("somethingNew", 1)));
    // Values are not judged.
    auto odd = with("limits", boost::json::object{{"maxSegmentsPerRequest", 0}, {"maxUTF8BytesPerRequest", -1}});
    odd["profileRevision"] = -4;
    odd["modelID"] = "";
    const auto read = json::decode<ProviderStageCapabilityRecord>(boost::json::value(odd));
    EXPECT_EQ(read.limits, (CapabilityLimits{0, -1}));
    EXPECT_EQ(read.profileRevision, -4);
    EXPECT_EQ(read.modelID, "");
}

TEST(ProviderStageCapabilityRecord, RecordsOfAnotherTimeDiffer)
{
    const auto a = fixtures::provenTranslation();
    auto later = a;
    later.verifiedAt = a.verifiedAt->adding(1);
    auto revalidatedRoute = a;
    revalidatedRoute.route->validatedAt = revalidatedRoute.route->validatedAt.adding(1);
    const std::hash<ProviderStageCapabilityRecord> hash;
    EXPECT_EQ(hash(a), hash(fixtures::provenTranslation()));
    EXPECT_NE(a, later);
    EXPECT_NE(a, revalidatedRoute);
    EXPECT_NE(hash(a), hash(later));
}

}  // namespace
}  // namespace velmora::providers
