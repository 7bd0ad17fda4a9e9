#include "providers/descriptors/descriptor_catalog.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace velmora::providers {
namespace {

using models::ExecutionLocation;
using models::ModelStage;

template <class Container>
std::string joined(const Container& values)
{
    std::string text;
    for (const auto& value : values) {
        if (!text.empty())
            text += ",";
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>)
            text += value;
        else
            text += json::enumToString(value);
    }
    return text;
}

std::string families(const ModelProviderDescriptor& descriptor)
{
    std::string text;
    for (const auto& [stage, family] : descriptor.protocolFamilies)
        text +=
            (text.empty() ? "" : " ") + std::string(json::enumToString(stage)) + ":" + std::string(toString(family));
    return text;
}

// One descriptor as a row of texts, in the order of its fields.
std::vector<std::string> row(const ModelProviderDescriptor& d)
{
    return {d.providerID.rawValue,
            d.displayName,
            joined(d.supportedLocations),
            joined(d.supportedStages),
            joined(d.protocolVersions),
            families(d),
            std::string(json::enumToString(d.credentialKind)),
            joined(d.authenticationModes),
            std::string(toString(d.originPolicy)),
            std::string(toString(d.catalogPolicy)),
            std::string(toString(d.boundaryPolicy)),
            d.pricingNamespace.value_or("-"),
            d.retryPolicyVersion,
            d.privacyDisclosureVersion.value_or("-"),
            d.factoryKey.rawValue};
}

TEST(ModelProviderDescriptor, TheSevenBuiltInDescriptors)
{
    using Row = std::vector<std::string>;
    const std::vector<Row> expected = {
        {"apple.speech-analyzer.v1", "PocketSphinx 語音辨識", "appleOnDevice", "transcription", "apple-v1",
         "transcription:appleNative", "none", "none", "onDevice", "builtIn", "onDevice", "-", "none-v1", "-",
         "apple-speech-analyzer"},
        {"apple.translation-session.v1", "Apertium 翻譯", "appleOnDevice", "translation", "apple-v1",
         "translation:appleNative", "none", "none", "onDevice", "builtIn", "onDevice", "-", "none-v1", "-",
         "apple-translation-session"},
        {"openai.official.v1", "OpenAI", "cloudService", "transcription,translation",
         "1.0,openai-realtime-v1,openai-responses-v1",
         "transcription:openAIRealtimeTranscriptionV1 translation:openAIResponsesV1", "bearerToken", "bearer",
         "fixedOfficial", "officialDiscovery", "fixedCloud", "openai", "openai-v1", "v1", "openai-official-v1"},
        {"google.gemini.official.v1", "Google Gemini", "cloudService", "translation",
         "1.0,gemini-generate-content-v1beta", "translation:geminiGenerateContentV1Beta", "providerOwnedHeader",
         "providerOwnedHeader", "fixedOfficial", "officialDiscovery", "fixedCloud", "gemini", "gemini-v1", "v1",
         "google-gemini-official-v1"},
        {"ollama.native.v1", "Ollama", "localService", "translation", "1.0,ollama-native-v1",
         "translation:ollamaNativeV1", "none", "none", "customNormalized", "ollamaNative", "derivedFromEndpoint", "-",
         "none-v1", "-", "ollama-native-v1"},
        {"openai-compatible.v1", "OpenAI-compatible 自訂服務", "localService,cloudService", "transcription,translation",
         "1.0,openai-compatible-v1", "transcription:openAICompatibleFixedV1 translation:openAICompatibleFixedV1",
         "bearerToken", "bearer", "customNormalized", "openAICompatibleModelsHint", "derivedFromEndpoint", "-",
         "openai-compatible-v1", "v1", "openai-compatible-v1"},
        {"velmora.external-compatible.v1", "Velmora 相容服務", "localService,cloudService", "transcription,translation",
         "1.0", "transcription:velmoraCompatibleV1 translation:velmoraCompatibleV1", "bearerToken", "bearer",
         "customNormalized", "none", "derivedFromEndpoint", "-", "external-compatible-v1", "v1",
         "external-compatible-v1"},
    };
    const auto& builtIn = ModelProviderDescriptor::builtIn();
    ASSERT_EQ(builtIn.size(), expected.size());
    for (std::size_t i = 0; i < builtIn.size(); ++i) {
        EXPECT_EQ(row(builtIn[i]), expected[i]);
        EXPECT_EQ(builtIn[i].providerID, ProviderID::allCases()[i]);
    }
}

TEST(ModelProviderDescriptor, TheBuiltInTableKeepsItsOwnRules)
{
    for (const auto& d : ModelProviderDescriptor::builtIn()) {
        SCOPED_TRACE(d.providerID.rawValue);
        std::set<ModelStage> familyStages;
        for (const auto& [stage, family] : d.protocolFamilies)
            familyStages.insert(stage);
        EXPECT_EQ(familyStages, d.supportedStages);

        const bool onDevice = d.originPolicy == ProviderOriginPolicy::onDevice;
        EXPECT_EQ(d.protocolVersions.contains("1.0"), !onDevice);
        if (onDevice) {
            EXPECT_EQ(d.protocolVersions, std::set<std::string>{"apple-v1"});
        }

        const std::map<models::CredentialKind, ProviderAuthenticationMode> agreeing = {
            {models::CredentialKind::none, ProviderAuthenticationMode::none},
            {models::CredentialKind::bearerToken, ProviderAuthenticationMode::bearer},
            {models::CredentialKind::providerOwnedHeader, ProviderAuthenticationMode::providerOwnedHeader}};
        EXPECT_EQ(d.authenticationModes, std::set{agreeing.at(d.credentialKind)});

        switch (d.originPolicy) {
        case ProviderOriginPolicy::fixedOfficial:
            EXPECT_EQ(d.boundaryPolicy, ProviderBoundaryPolicy::fixedCloud);
            EXPECT_EQ(d.catalogPolicy, ProviderCatalogPolicy::officialDiscovery);
            EXPECT_EQ(d.supportedLocations, std::set{ExecutionLocation::cloudService});
            break;
        case ProviderOriginPolicy::onDevice:
            EXPECT_EQ(d.boundaryPolicy, ProviderBoundaryPolicy::onDevice);
            EXPECT_EQ(d.catalogPolicy, ProviderCatalogPolicy::builtIn);
            EXPECT_EQ(d.supportedLocations, std::set{ExecutionLocation::appleOnDevice});
            break;
        case ProviderOriginPolicy::customNormalized:
            EXPECT_EQ(d.boundaryPolicy, ProviderBoundaryPolicy::derivedFromEndpoint);
            break;
        }
    }
}

TEST(ModelProviderDescriptor, ProtocolFamilyOfAStage)
{
    const auto catalog = ProviderDescriptorCatalog::builtIn();
    for (const char* id : {"google.gemini.official.v1", "ollama.native.v1", "apple.translation-session.v1"})
        EXPECT_EQ(catalog.descriptor(ProviderID{id})->protocolFamily(ModelStage::transcription), std::nullopt) << id;
    EXPECT_EQ(catalog.descriptor(ProviderID{"openai.official.v1"})->protocolFamily(ModelStage::transcription),
              ProviderProtocolFamily::openAIRealtimeTranscriptionV1);
    auto empty = *catalog.descriptor(ProviderID{"openai.official.v1"});
    empty.protocolFamilies.clear();
    EXPECT_EQ(empty.protocolFamily(ModelStage::translation), std::nullopt);
    EXPECT_FALSE(empty.supportsStage(ModelStage::translation));
}

TEST(ModelProviderDescriptor, EqualityAndHashCoverEveryField)
{
    const auto base = ModelProviderDescriptor::builtIn()[5];
    auto otherKey = base;
    otherKey.factoryKey = ProviderFactoryKey{"another"};
    auto noDisclosure = base;
    noDisclosure.privacyDisclosureVersion.reset();
    const std::hash<ModelProviderDescriptor> hash;
    EXPECT_EQ(base, ModelProviderDescriptor::builtIn()[5]);
    EXPECT_EQ(hash(base), hash(ModelProviderDescriptor::builtIn()[5]));
    EXPECT_NE(base, otherKey);
    EXPECT_NE(base, noDisclosure);
    EXPECT_NE(hash(base), hash(otherKey));
    EXPECT_NE(hash(base), hash(noDisclosure));
}

TEST(ProviderVocabulary, CaseNamesRoundTripAndOtherNamesFail)
{
    EXPECT_EQ(json::decode<ProviderAuthenticationMode>(boost::json::value("bearer")),
              ProviderAuthenticationMode::bearer);
    // "bearerToken" names a credential kind, not an authentication mode.
    EXPECT_THROW(json::decode<ProviderAuthenticationMode>(boost::json::value("bearerToken")), json::DecodeError);
    EXPECT_EQ(json::enumFromString<ProviderCatalogPolicy>("bearer"), std::nullopt);

    const auto roundTrips = [](auto cases) {
        for (const auto value : cases) {
            using E = std::remove_cv_t<decltype(value)>;
            const auto written = boost::json::value_from(value);
            EXPECT_EQ(written.as_string(), toString(value));
            EXPECT_EQ(boost::json::value_to<E>(written), value);
        }
        return cases.size();
    };
    EXPECT_EQ(roundTrips(allCases<ProviderProtocolFamily>()), 7u);
    EXPECT_EQ(roundTrips(allCases<ProviderAuthenticationMode>()), 3u);
    EXPECT_EQ(roundTrips(allCases<ProviderOriginPolicy>()), 3u);
    EXPECT_EQ(roundTrips(allCases<ProviderCatalogPolicy>()), 5u);
    EXPECT_EQ(roundTrips(allCases<ProviderBoundaryPolicy>()), 3u);

    EXPECT_EQ(boost::json::serialize(boost::json::value_from(ProviderFactoryKey{"ollama-native-v1"})),
              R"("ollama-native-v1")");
    EXPECT_EQ(boost::json::value_to<ProviderFactoryKey>(boost::json::value("k")), ProviderFactoryKey{"k"});
}

TEST(ProviderID, AnyTextDecodesAndOnlyTheSevenAreBuiltIn)
{
    const auto unknown = boost::json::value_to<ProviderID>(boost::json::value("someone.else.v9"));
    EXPECT_EQ(unknown.rawValue, "someone.else.v9");
    const auto& all = ProviderID::allCases();
    EXPECT_EQ(std::find(all.begin(), all.end(), unknown), all.end());
    EXPECT_EQ(ProviderDescriptorCatalog::builtIn().descriptor(unknown), nullptr);
    EXPECT_EQ(boost::json::serialize(boost::json::value_from(all[6])), R"("velmora.external-compatible.v1")");
}

}  // namespace
}  // namespace velmora::providers
