#include "providers/asr_stream/asr_stream_configuration.hpp"

#include "platform/json/json.hpp"

#include <boost/json.hpp>
#include <boost/uuid/string_generator.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace velmora::providers {
namespace {

ASRStreamConfiguration base()
{
    return {boost::uuids::string_generator{}("6F9619FF-8B86-D011-B42D-00CF4FC964FF"),
            3,
            "model-1",
            core::LanguageTag{"en"},
            {}};
}

TEST(ASRStreamConfigurationTest, EveryFieldTakesPartInEqualityAndHashing)
{
    const std::vector<std::function<void(ASRStreamConfiguration&)>> changes = {
        [](auto& c) { c.clientSessionID = {}; },     [](auto& c) { c.sessionEpoch = 4; },
        [](auto& c) { c.modelID = "model-2"; },      [](auto& c) { c.language = core::LanguageTag{"en-US"}; },
        [](auto& c) { c.audio.sampleRate = 24000; }, [](auto& c) { c.audio.channels = 2; },
        [](auto& c) { c.audio.encoding = "s16le"; },
    };
    const auto reference = base();
    EXPECT_EQ(base(), reference);
    EXPECT_EQ(std::hash<ASRStreamConfiguration>{}(base()), std::hash<ASRStreamConfiguration>{}(reference));
    for (std::size_t i = 0; i < changes.size(); ++i) {
        auto changed = base();
        changes[i](changed);
        EXPECT_NE(changed, reference) << i;
        EXPECT_NE(std::hash<ASRStreamConfiguration>{}(changed), std::hash<ASRStreamConfiguration>{}(reference)) << i;
    }
}

TEST(ASRStreamConfigurationTest, AudioFormatDefaultsToWhatTheApplicationAsksAndRoundTrips)
{
    const ExternalASRAudioFormat format;
    EXPECT_EQ(format, (ExternalASRAudioFormat{16000, 1, "f32le"}));
    EXPECT_EQ(json::serializeSorted(boost::json::value_from(format)),
              R"({"channels":1,"encoding":"f32le","sampleRate":16000})");
    EXPECT_EQ(boost::json::value_to<ExternalASRAudioFormat>(
                  json::parse(R"({"sampleRate":8000,"channels":2,"encoding":"x","other":1})")),
              (ExternalASRAudioFormat{8000, 2, "x"}));
    for (const char* text : {R"({"channels":1,"encoding":"f32le"})", R"({"sampleRate":1,"channels":1})",
                             R"({"sampleRate":"1","channels":1,"encoding":"f32le"})"})
        EXPECT_THROW((void)boost::json::value_to<ExternalASRAudioFormat>(json::parse(text)), json::DecodeError) << text;
}

}  // namespace
}  // namespace velmora::providers
