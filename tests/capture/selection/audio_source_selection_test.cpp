// The source choice: its identity (names never count), its privacy-safe description, its JSON form
// with the one-case-key reading rule, and the assignment that compares selections by identity.

#include "capture/selection/audio_source_selection.hpp"
#include "core/source_diagnostics/source_diagnostics.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace velmora::capture {
namespace {

using Mic = MicrophoneSourceReference;

AudioSourceSelection app(std::string id, std::optional<std::string> name = {})
{
    return AudioSourceSelection::application({std::move(id), std::move(name)});
}
AudioSourceSelection device(std::string uid, std::optional<std::string> name = {})
{
    return AudioSourceSelection::microphone(Mic::device(std::move(uid), std::move(name)));
}
AudioSourceSelection defaultMic() { return AudioSourceSelection::microphone(Mic::systemDefault()); }

std::string encoded(const AudioSourceSelection& selection)
{
    return json::serializeSorted(boost::json::value_from(selection));
}
AudioSourceSelection decoded(std::string_view text) { return json::decode<AudioSourceSelection>(json::parse(text)); }

TEST(AudioSourceSelection, IdentityIgnoresNamesAndHashesAlike)
{
    struct Case {
        const char* name;
        AudioSourceSelection a;
        AudioSourceSelection b;
        bool same;
    };
    const std::vector<Case> cases = {
        {"application renamed", app("org.example.player", "Player"), app("org.example.player", "Music"), true},
        {"application name dropped", app("org.example.player", "Player"), app("org.example.player"), true},
        {"other application", app("org.example.player"), app("org.example.other"), false},
        {"device renamed", device("usb-1", "USB Mic"), device("usb-1", "Desk"), true},
        {"other device", device("usb-1"), device("usb-2"), false},
        {"default and a device", defaultMic(), device("usb-1"), false},
        {"default and default", defaultMic(), defaultMic(), true},
        {"system audio", AudioSourceSelection::allSystemAudio(), AudioSourceSelection::allSystemAudio(), true},
        {"system audio and an application", AudioSourceSelection::allSystemAudio(), app("org.example.player"), false},
        {"application and device of one identifier", app("x"), device("x"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.same) << c.name;
        if (c.same) {
            EXPECT_EQ(std::hash<AudioSourceSelection>{}(c.a), std::hash<AudioSourceSelection>{}(c.b)) << c.name;
        }
    }
    // The references themselves still compare their names.
    EXPECT_NE((ApplicationSourceReference{"org.example.player", "Player"}),
              (ApplicationSourceReference{"org.example.player", std::nullopt}));
    EXPECT_NE(Mic::device("usb-1", "USB Mic"), Mic::device("usb-1", "Desk"));
}

TEST(AudioSourceSelection, DescriptionIsTheSafeSourceKindAndNeverAnIdentifier)
{
    const std::vector<std::pair<AudioSourceSelection, std::string_view>> cases = {
        {AudioSourceSelection::allSystemAudio(), "systemAudio"},
        {app("org.example.secret", "Secret"), "applicationAudio"},
        {defaultMic(), "microphoneDefault"},
        {device("alsa_input.secret", "Secret Mic"), "microphoneDevice"},
    };
    for (const auto& [selection, expected] : cases) {
        EXPECT_EQ(description(selection), expected);
        EXPECT_EQ(description(selection), json::enumToString(core::safeSourceKind(selection)));
        std::ostringstream printed;
        printed << selection;
        EXPECT_EQ(printed.str(), expected);
        EXPECT_EQ(printed.str().find("ecret"), std::string::npos);
    }
}

TEST(AudioSourceSelection, JsonRoundTripsWithThePayloadUnderUnderscoreZero)
{
    const std::vector<std::pair<AudioSourceSelection, std::string>> cases = {
        {AudioSourceSelection::allSystemAudio(), R"({"allSystemAudio":{}})"},
        {app("org.example.player", "Player"),
         R"({"application":{"_0":{"bundleIdentifier":"org.example.player","displayNameSnapshot":"Player"}}})"},
        {app("org.example.player"), R"({"application":{"_0":{"bundleIdentifier":"org.example.player"}}})"},
        {defaultMic(), R"({"microphone":{"_0":{"systemDefault":{}}}})"},
        {device("usb-1", "USB 麥克風"),
         R"({"microphone":{"_0":{"device":{"deviceUID":"usb-1","displayNameSnapshot":"USB 麥克風"}}}})"},
    };
    for (const auto& [selection, text] : cases) {
        EXPECT_EQ(encoded(selection), text);
        const auto back = decoded(text);
        EXPECT_EQ(back, selection) << text;
        EXPECT_EQ(back.value, selection.value) << text << ": the names come back too";
    }
}

TEST(AudioSourceSelection, DecodingTakesExactlyOneCaseKey)
{
    struct Case {
        const char* text;
        std::optional<AudioSourceSelection> expected;  // nothing: the decode fails
        std::string member = {};
        std::string description = {};
        json::DecodeErrorKind kind = json::DecodeErrorKind::wrongType;
    };
    const std::string keyCount(invalidCaseKeyCount);
    const std::vector<Case> cases = {
        {R"({"application":{"_0":{"bundleIdentifier":"a"}},"microphone":{"_0":{"systemDefault":{}}}})",
         {},
         "",
         keyCount},
        {R"({})", {}, "", keyCount},
        {R"({"speakers":{}})", {}, "", keyCount},
        {R"({"microphone":{"_0":{"systemDefault":{}}},"extra":1})", defaultMic()},
        {R"({"allSystemAudio":true})", {}, "allSystemAudio"},
        {R"({"allSystemAudio":{"unrelated":[1,2]}})", AudioSourceSelection::allSystemAudio()},
        {R"({"microphone":{"_0":{"device":{"deviceUID":"usb-1","displayNameSnapshot":null}}}})", device("usb-1")},
        {R"({"microphone":{"_0":{"device":{"displayNameSnapshot":"x"}}}})",
         {},
         "microphone._0.device.deviceUID",
         "",
         json::DecodeErrorKind::missingMember},
        {R"({"microphone":{"_0":{"systemDefault":{},"device":{"deviceUID":"x"}}}})", {}, "microphone._0", keyCount},
        {R"({"microphone":{"_0":{"usb":{}}}})", {}, "microphone._0", keyCount},
        {R"({"application":{}})", {}, "application._0", "", json::DecodeErrorKind::missingMember},
        {R"(["allSystemAudio"])", {}, ""},
    };
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(decoded(c.text), *c.expected) << c.text;
            continue;
        }
        try {
            decoded(c.text);
            ADD_FAILURE() << "decoded: " << c.text;
        } catch (const json::DecodeError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.text;
            EXPECT_EQ(error.member(), c.member) << c.text;
            EXPECT_EQ(error.description(), c.description) << c.text;
        }
    }
    // A name read as null is written back as no key at all.
    EXPECT_EQ(encoded(decoded(R"({"microphone":{"_0":{"device":{"deviceUID":"usb-1","displayNameSnapshot":null}}}})")),
              R"({"microphone":{"_0":{"device":{"deviceUID":"usb-1"}}}})");
}

TEST(AudioSourceSelection, StoredSourcePreferencesStillRead)
{
    // As the preferences wrote "sourcePreferences.v1" before selections had a JSON form of their own.
    const auto stored = json::parse(
        R"({"schemaVersion":1,"selectedMode":"microphone",)"
        R"("recentApplication":{"bundleIdentifier":"org.example.player","displayNameSnapshot":"Player"},)"
        R"("recentMicrophone":{"device":{"deviceUID":"alsa_input.usb","displayNameSnapshot":"USB 麥克風"}}})");
    const auto& object = stored.as_object();
    EXPECT_EQ(json::required<AudioSourceMode>(object, "selectedMode"), AudioSourceMode::microphone);
    EXPECT_EQ(json::required<ApplicationSourceReference>(object, "recentApplication"),
              (ApplicationSourceReference{"org.example.player", "Player"}));
    EXPECT_EQ(json::required<MicrophoneSourceReference>(object, "recentMicrophone"),
              Mic::device("alsa_input.usb", "USB 麥克風"));
    // The mode is its raw string exactly.
    EXPECT_THROW(json::decode<AudioSourceMode>(boost::json::value("Microphone")), json::DecodeError);
}

TEST(ActiveSourceAssignment, ComparesTheSelectionByIdentityAndEverythingElseExactly)
{
    const CaptureRecipe recipe{CaptureRecipe::Microphone{Mic::device("usb-1", "USB Mic"), "usb-1", 4}};
    const ActiveSourceAssignment assignment{platform::randomUuid(), device("usb-1", "USB Mic"), recipe, 2};

    auto renamed = assignment;
    renamed.selection = device("usb-1", "Desk");
    EXPECT_EQ(assignment, renamed);

    auto otherEpoch = assignment;
    otherEpoch.sourceEpoch = 3;
    auto otherID = assignment;
    otherID.assignmentID = platform::randomUuid();
    auto otherGeneration = assignment;
    std::get<CaptureRecipe::Microphone>(otherGeneration.captureRecipe.value).catalogGeneration = 5;
    // The recipe keeps the reference as chosen: a renamed reference is another recipe.
    auto renamedRecipe = assignment;
    std::get<CaptureRecipe::Microphone>(renamedRecipe.captureRecipe.value).selection = Mic::device("usb-1", "Desk");
    for (const auto* other : {&otherEpoch, &otherID, &otherGeneration, &renamedRecipe})
        EXPECT_NE(assignment, *other);
}

}  // namespace
}  // namespace velmora::capture
