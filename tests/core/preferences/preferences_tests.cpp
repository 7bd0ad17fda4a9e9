#include "core/preferences/preferences.hpp"

#include "test_support/temp_dir.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace velmora::core {
namespace {

using capture::ApplicationSourceReference;
using capture::AudioSourceMode;
using capture::AudioSourceSelection;
using capture::MicrophoneSourceReference;

class PreferencesTest : public ::testing::Test {
protected:
    std::shared_ptr<defaults::UserDefaults> makeDefaults(defaults::UserDefaults::Writer writer = {})
    {
        return std::make_shared<defaults::UserDefaults>(dir.path() / "defaults.json",
                                                        defaults::UserDefaults::Options{.writer = std::move(writer)});
    }

    void storeData(defaults::DefaultsKey<defaults::Data> key, std::string_view json)
    {
        ASSERT_TRUE(defaults::DefaultsEntry(*store, key).write(defaults::Data{std::string(json)}));
    }

    boost::json::object storedObject(defaults::DefaultsKey<defaults::Data> key)
    {
        auto data = defaults::readEntry(*store, key).value();
        EXPECT_TRUE(data.has_value()) << key.name;
        return data ? boost::json::parse(data->bytes).as_object() : boost::json::object{};
    }

    TempDir dir;
    std::shared_ptr<defaults::UserDefaults> store = makeDefaults();
    Preferences preferences{store};
};

TEST_F(PreferencesTest, NothingStoredGivesTheDefaults)
{
    EXPECT_EQ(preferences.loadLanguageDirection(), (LanguageDirection{{"en"}, {"zh-Hant"}}));
    const auto source = preferences.loadSourcePreferences();
    EXPECT_EQ(source.schemaVersion, 1);
    EXPECT_EQ(source.selectedMode, AudioSourceMode::allSystemAudio);
    EXPECT_FALSE(source.recentApplication);
    EXPECT_EQ(source.recentMicrophone, MicrophoneSourceReference::systemDefault());
    EXPECT_FALSE(preferences.loadOverlayFrame());
}

TEST_F(PreferencesTest, LanguageDirectionReadsAnyVersionAndFallsBackOnDamage)
{
    const LanguageDirection fallback{{"en"}, {"zh-Hant"}};
    struct Case {
        const char* name;
        const char* stored;
        LanguageDirection expected;
    };
    const Case cases[] = {
        {"newer version with the same keys",
         R"({"schemaVersion":7,"sourceLanguage":"ja","targetLanguage":"en"})",
         {{"ja"}, {"en"}}},
        {"tags are not validated",
         R"({"schemaVersion":1,"sourceLanguage":"not a tag","targetLanguage":"en"})",
         {{"not a tag"}, {"en"}}},
        {"target missing", R"({"schemaVersion":1,"sourceLanguage":"ja"})", fallback},
        {"version missing", R"({"sourceLanguage":"ja","targetLanguage":"en"})", fallback},
        {"version of the wrong type", R"({"schemaVersion":"1","sourceLanguage":"ja","targetLanguage":"en"})", fallback},
        {"not JSON", "garbage", fallback},
        {"not an object", "[1]", fallback},
    };
    for (const auto& c : cases) {
        storeData(Preferences::languageDirectionKey, c.stored);
        EXPECT_EQ(preferences.loadLanguageDirection(), c.expected) << c.name;
    }

    // Text where data was expected is not a stored document.
    ASSERT_TRUE(store->set(Preferences::languageDirectionKey.name,
                           std::string(R"({"schemaVersion":1,"sourceLanguage":"ja","targetLanguage":"en"})")));
    EXPECT_EQ(preferences.loadLanguageDirection(), fallback);
}

// Data that decodes yet holds no direction reads as unreadable: a save keeps it aside before it
// replaces it, as the store does with an entry it cannot decode; a readable one is just replaced.
TEST_F(PreferencesTest, ADirectionThatCannotBeReadIsKeptAsideBeforeASave)
{
    const auto aside = dir.path() / "defaults.json.unreadable";
    storeData(Preferences::languageDirectionKey, R"({"schemaVersion":1,"sourceLanguage":"ja","targetLanguage":"en"})");
    ASSERT_TRUE(preferences.saveLanguageDirection({{"fr"}, {"de"}}));
    EXPECT_FALSE(std::filesystem::exists(aside));

    storeData(Preferences::languageDirectionKey, "%%MARK%%");
    ASSERT_TRUE(preferences.saveLanguageDirection({{"ja"}, {"ko"}}));
    ASSERT_TRUE(std::filesystem::exists(aside));
    EXPECT_EQ(defaults::UserDefaults(aside).data(Preferences::languageDirectionKey.name), defaults::Data{"%%MARK%%"});
    EXPECT_EQ(Preferences(makeDefaults()).loadLanguageDirection(), (LanguageDirection{{"ja"}, {"ko"}}));
}

TEST_F(PreferencesTest, SavedDirectionIsVersionOneAndSurvivesANewStore)
{
    storeData(Preferences::languageDirectionKey, R"({"schemaVersion":7,"sourceLanguage":"ja","targetLanguage":"en"})");
    ASSERT_TRUE(preferences.saveLanguageDirection({{"fr"}, {"zh-TW"}}));

    const auto stored = storedObject(Preferences::languageDirectionKey);
    EXPECT_EQ(stored,
              (boost::json::object{{"schemaVersion", 1}, {"sourceLanguage", "fr"}, {"targetLanguage", "zh-TW"}}));
    EXPECT_EQ(Preferences(makeDefaults()).loadLanguageDirection(), (LanguageDirection{{"fr"}, {"zh-TW"}}));
}

TEST_F(PreferencesTest, MigrationOfTheLegacySourceSetting)
{
    struct Case {
        const char* name;
        std::optional<std::string> lastSource;
        const char* expectedMode;
    };
    const Case cases[] = {
        {"microphone", "microphone", "microphone"},
        {"absent", std::nullopt, "allSystemAudio"},
        {"system audio", "systemAudio", "allSystemAudio"},
        {"letter case differs", "Microphone", "allSystemAudio"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(defaults::DefaultsEntry(*store, Preferences::sourcePreferencesKey).remove());
        if (c.lastSource)
            ASSERT_TRUE(defaults::DefaultsEntry(*store, Preferences::legacySourceKey).write(*c.lastSource));
        else
            ASSERT_TRUE(defaults::DefaultsEntry(*store, Preferences::legacySourceKey).remove());

        ASSERT_TRUE(preferences.migrateLegacySourcePreference()) << c.name;

        const boost::json::object expected{{"schemaVersion", 1},
                                           {"selectedMode", c.expectedMode},
                                           {"recentMicrophone", {{"systemDefault", boost::json::object{}}}}};
        EXPECT_EQ(storedObject(Preferences::sourcePreferencesKey), expected) << c.name;
        EXPECT_EQ(defaults::readEntry(*store, Preferences::legacySourceKey).value(), c.lastSource) << c.name;
    }
}

TEST_F(PreferencesTest, MigrationLeavesAnyStoredSourceDocumentAlone)
{
    ASSERT_TRUE(defaults::DefaultsEntry(*store, Preferences::legacySourceKey).write(std::string("microphone")));
    for (const char* stored : {"garbage", R"({"schemaVersion":3,"selectedMode":"application"})"}) {
        storeData(Preferences::sourcePreferencesKey, stored);
        ASSERT_TRUE(preferences.migrateLegacySourcePreference());
        EXPECT_EQ(defaults::readEntry(*store, Preferences::sourcePreferencesKey).value()->bytes, stored);
    }
    // So does a value of another type: it is stored content the migration cannot read.
    ASSERT_TRUE(store->set(Preferences::sourcePreferencesKey.name, std::string("not data")));
    ASSERT_TRUE(preferences.migrateLegacySourcePreference());
    EXPECT_EQ(store->string(Preferences::sourcePreferencesKey.name), "not data");
    // Garbage blocks the migration and still reads as the defaults.
    storeData(Preferences::sourcePreferencesKey, "garbage");
    EXPECT_EQ(preferences.loadSourcePreferences(), PersistedSourcePreferences::defaults());
}

TEST_F(PreferencesTest, SourcePreferencesAreReadAsStored)
{
    storeData(
        Preferences::sourcePreferencesKey,
        R"({"schemaVersion":4,"selectedMode":"application","recentApplication":{"bundleIdentifier":"org.example.player"}})");
    const auto loaded = preferences.loadSourcePreferences();
    EXPECT_EQ(loaded.schemaVersion, 4);
    EXPECT_EQ(loaded.selectedMode, AudioSourceMode::application);
    EXPECT_EQ(loaded.recentApplication, (ApplicationSourceReference{"org.example.player", std::nullopt}));
    // A stored document without a recent microphone differs from the defaults' system default.
    EXPECT_FALSE(loaded.recentMicrophone);

    for (
        const char* damaged :
        {R"({"schemaVersion":1,"selectedMode":"speakers"})", R"({"schemaVersion":1})",
         R"({"schemaVersion":1,"selectedMode":"microphone","recentMicrophone":{"device":{}}})",
         R"({"schemaVersion":1,"selectedMode":"microphone","recentMicrophone":{"systemDefault":{},"device":{"deviceUID":"x"}}})"}) {
        storeData(Preferences::sourcePreferencesKey, damaged);
        EXPECT_EQ(preferences.loadSourcePreferences(), PersistedSourcePreferences::defaults()) << damaged;
    }
}

TEST_F(PreferencesTest, RecordingASelectionKeepsTheOtherRecentItem)
{
    storeData(Preferences::sourcePreferencesKey, R"({"schemaVersion":9,"selectedMode":"allSystemAudio"})");
    const auto device = MicrophoneSourceReference::device("alsa_input.usb-mic", "USB 麥克風");
    const ApplicationSourceReference player{"org.example.player", "Player"};

    ASSERT_TRUE(preferences.recordSourceSelection(AudioSourceSelection::microphone(device)));
    ASSERT_TRUE(preferences.recordSourceSelection(AudioSourceSelection::application(player)));
    auto loaded = preferences.loadSourcePreferences();
    EXPECT_EQ(loaded, (PersistedSourcePreferences{1, AudioSourceMode::application, player, device}));

    ASSERT_TRUE(preferences.recordSourceSelection(AudioSourceSelection::allSystemAudio()));
    loaded = preferences.loadSourcePreferences();
    EXPECT_EQ(loaded, (PersistedSourcePreferences{1, AudioSourceMode::allSystemAudio, player, device}));

    const auto stored = storedObject(Preferences::sourcePreferencesKey);
    EXPECT_EQ(
        stored.at("recentMicrophone"),
        (boost::json::value{{"device", {{"deviceUID", "alsa_input.usb-mic"}, {"displayNameSnapshot", "USB 麥克風"}}}}));
    EXPECT_EQ(stored.at("recentApplication"),
              (boost::json::value{{"bundleIdentifier", "org.example.player"}, {"displayNameSnapshot", "Player"}}));
}

TEST_F(PreferencesTest, OverlayFrame)
{
    storeData(Preferences::overlayFrameKey, "[[100, 200], [800, 150]]");
    EXPECT_EQ(preferences.loadOverlayFrame(), (OverlayFrame{100, 200, 800, 150}));

    ASSERT_TRUE(preferences.saveOverlayFrame(OverlayFrame{10.5, -20, 640, 120.25}));
    EXPECT_EQ(boost::json::parse(defaults::readEntry(*store, Preferences::overlayFrameKey).value()->bytes),
              (boost::json::array{{10.5, -20.0}, {640.0, 120.25}}));
    EXPECT_EQ(preferences.loadOverlayFrame(), (OverlayFrame{10.5, -20, 640, 120.25}));

    ASSERT_TRUE(preferences.saveOverlayFrame(std::nullopt));
    EXPECT_FALSE(store->value(Preferences::overlayFrameKey.name));

    // A frame JSON cannot hold removes the stored one rather than keeping a stale frame.
    ASSERT_TRUE(preferences.saveOverlayFrame(OverlayFrame{1, 2, 3, 4}));
    ASSERT_TRUE(preferences.saveOverlayFrame(OverlayFrame{1, 2, std::numeric_limits<double>::infinity(), 4}));
    EXPECT_FALSE(store->value(Preferences::overlayFrameKey.name));

    for (const char* damaged : {"[[1,2],[3]]", "[[1,2],[3,4],[5,6]]", R"({"x":1})", R"([["1",2],[3,4]])"}) {
        storeData(Preferences::overlayFrameKey, damaged);
        EXPECT_FALSE(preferences.loadOverlayFrame()) << damaged;
    }
}

TEST_F(PreferencesTest, AFailedWriteIsReportedAndChangesNothing)
{
    ASSERT_TRUE(preferences.saveLanguageDirection({{"ja"}, {"en"}}));
    ASSERT_TRUE(preferences.saveOverlayFrame(OverlayFrame{1, 2, 3, 4}));

    auto failing =
        makeDefaults([](const std::filesystem::path&, std::string_view) -> std::expected<void, std::error_code> {
            return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
        });
    Preferences broken(failing);
    const std::pair<const char*, std::function<Preferences::WriteResult()>> writes[] = {
        {"direction",
         [&] {
             return broken.saveLanguageDirection({{"fr"}, {"en"}});
         }},
        {"migration", [&] { return broken.migrateLegacySourcePreference(); }},
        {"source preferences", [&] { return broken.saveSourcePreferences(PersistedSourcePreferences::defaults()); }},
        {"selection", [&] { return broken.recordSourceSelection(AudioSourceSelection::allSystemAudio()); }},
        {"frame",
         [&] {
             return broken.saveOverlayFrame(OverlayFrame{5, 6, 7, 8});
         }},
        {"frame removal", [&] { return broken.saveOverlayFrame(std::nullopt); }},
    };
    for (const auto& [name, write] : writes) {
        auto result = write();
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), std::errc::no_space_on_device) << name;
    }
    EXPECT_EQ(broken.loadLanguageDirection(), (LanguageDirection{{"ja"}, {"en"}}));
    EXPECT_EQ(broken.loadOverlayFrame(), (OverlayFrame{1, 2, 3, 4}));
    EXPECT_FALSE(failing->value(Preferences::sourcePreferencesKey.name));
}

}  // namespace
}  // namespace velmora::core
