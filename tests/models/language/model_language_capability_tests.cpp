#include "models/language/model_language_capability.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace velmora::models {
namespace {

using core::LanguageTag;
using Capability = ModelLanguageCapability;

struct SupportsCase {
    const char* name;
    Capability capability;
    const char* source;
    const char* target;
    ModelStage stage;
    bool supported;
};

TEST(ModelLanguageCapability, SupportsComparesIdentityKeys)
{
    const auto english = Capability::enumeratedSources({{"en"}});
    const auto toTraditional = Capability::enumeratedPairs({{{"en"}, {"zh-Hant"}}});
    const SupportsCase cases[] = {
        {"universal accepts any pair", Capability::universal(), "en", "fr", ModelStage::translation, true},
        {"never into the same language", Capability::universal(), "en", "en-GB", ModelStage::translation, false},
        {"ill-formed source", Capability::universal(), "en US", "fr", ModelStage::transcription, false},
        {"ill-formed target", Capability::universal(), "en", "", ModelStage::translation, false},
        {"sources at transcription", english, "en", "es", ModelStage::transcription, true},
        {"sources by key", english, "en_GB", "es", ModelStage::transcription, true},
        {"sources not at translation", english, "en", "es", ModelStage::translation, false},
        {"unlisted source", english, "fr", "en", ModelStage::transcription, false},
        {"empty source list", Capability::enumeratedSources({}), "en", "es", ModelStage::transcription, false},
        {"pairs at translation", toTraditional, "en", "zh-Hant", ModelStage::translation, true},
        {"pair target by key", toTraditional, "en-US", "zh-TW", ModelStage::translation, true},
        {"pairs not at transcription", toTraditional, "en", "zh-Hant", ModelStage::transcription, false},
        {"pair in the other direction", toTraditional, "zh-Hant", "en", ModelStage::translation, false},
        {"simplified is another language", toTraditional, "en", "zh-CN", ModelStage::translation, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.capability.supports({c.source}, {c.target}, c.stage), c.supported) << c.name;
}

TEST(ModelLanguageCapability, EqualityAndHashFollowListOrder)
{
    const auto enEs = Capability::enumeratedSources({{"en"}, {"es"}});
    const auto esEn = Capability::enumeratedSources({{"es"}, {"en"}});
    EXPECT_NE(enEs, esEn);
    EXPECT_EQ(enEs, Capability::enumeratedSources({{"en"}, {"es"}}));
    EXPECT_NE(std::hash<Capability>{}(enEs), std::hash<Capability>{}(esEn));
    EXPECT_NE(Capability::enumeratedSources({}), Capability::enumeratedPairs({}));
}

TEST(ModelLanguageCapabilityJson, WritesOneKeyNamedAfterTheCase)
{
    const std::pair<Capability, const char*> cases[] = {
        {Capability::universal(), R"({"universal":{}})"},
        {Capability::enumeratedSources({{"en"}, {"es"}}), R"({"enumeratedSources":{"_0":["en","es"]}})"},
        {Capability::enumeratedPairs({{{"en"}, {"zh-Hant"}}}),
         R"({"enumeratedPairs":{"_0":[{"source":"en","target":"zh-Hant"}]}})"},
    };
    for (const auto& [capability, text] : cases) {
        EXPECT_EQ(boost::json::serialize(boost::json::value_from(capability)), text);
        EXPECT_EQ(boost::json::value_to<Capability>(boost::json::parse(text)), capability) << text;
    }
}

TEST(ModelLanguageCapabilityJson, DecodingIsStrict)
{
    for (const char* text : {R"({"universal":{},"enumeratedSources":{"_0":[]}})", R"({})"}) {
        try {
            boost::json::value_to<Capability>(boost::json::parse(text));
            ADD_FAILURE() << text;
        } catch (const CapabilityCaseCountError& error) {
            EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
        }
    }
    for (const char* text :
         {R"({"universal":true})", R"({"enumeratedSources":{}})", R"({"enumeratedSources":{"_0":[1]}})",
          R"({"enumeratedPairs":{"_0":[{"source":"en"}]}})", R"([])"})
        EXPECT_THROW(boost::json::value_to<Capability>(boost::json::parse(text)), json::DecodeError) << text;

    EXPECT_EQ(boost::json::value_to<Capability>(boost::json::parse(R"({"universal":{"x":1},"other":2})")),
              Capability::universal());
}

TEST(ModelStageJson, RawStringsOnly)
{
    EXPECT_EQ(boost::json::value_to<ModelStage>(boost::json::parse(R"("translation")")), ModelStage::translation);
    EXPECT_THROW(boost::json::value_to<ModelStage>(boost::json::parse(R"("Translation")")), json::DecodeError);
    EXPECT_EQ(boost::json::serialize(boost::json::value_from(ModelStage::transcription)), R"("transcription")");
}

}  // namespace
}  // namespace velmora::models
