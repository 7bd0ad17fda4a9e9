// The two consents and the remembered region over a real user-defaults file.

#include "platform/defaults/user_defaults.hpp"
#include "platform/files/files.hpp"
#include "platform/json/json.hpp"
#include "screen/store/screen_consents.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace velmora::screen {
namespace {

class ConsentTest : public ::testing::Test {
protected:
    TempDir folder;
    defaults::UserDefaults defaults{folder.path() / "defaults.json"};
};

TEST_F(ConsentTest, APromptIsRaisedOnceAndAnAnswerIsRemembered)
{
    for (const bool cloud : {false, true}) {
        std::unique_ptr<ScreenConsent> consent;
        if (cloud)
            consent = std::make_unique<ScreenCloudConsent>(defaults);
        else
            consent = std::make_unique<ScreenConsentCoordinator>(defaults);
        int notifications = 0;
        auto subscription = consent->observation().observe({ScreenConsentProperty::isPresentingConsent},
                                                           [&](ScreenConsentProperty) { ++notifications; });
        EXPECT_FALSE(consent->ensureGranted());
        EXPECT_FALSE(consent->ensureGranted());
        EXPECT_TRUE(consent->isPresentingConsent());
        EXPECT_EQ(notifications, 1);

        EXPECT_TRUE(consent->recordDecision(true));
        EXPECT_FALSE(consent->isPresentingConsent());
        EXPECT_EQ(defaults.boolean(consent->key()), true);
        // Reopened, as at the next launch.
        defaults::UserDefaults reopened(folder.path() / "defaults.json");
        EXPECT_EQ(reopened.boolean(cloud ? "screenCloudConsent.v1" : "screenCaptureConsent.v1"), true);
        EXPECT_TRUE(consent->ensureGranted());
        EXPECT_EQ(notifications, 2);

        EXPECT_TRUE(consent->recordDecision(false));
        EXPECT_FALSE(defaults.value(consent->key())) << "a refusal removes the key, never stores false";
        EXPECT_FALSE(consent->ensureGranted());
        EXPECT_TRUE(consent->recordDecision(false));
    }
}

TEST_F(ConsentTest, ARevokeRemovesTheKeyWithOrWithoutAReaction)
{
    ScreenCloudConsent consent(defaults);
    EXPECT_TRUE(consent.recordDecision(true));
    EXPECT_TRUE(consent.revoke());
    EXPECT_FALSE(defaults.value("screenCloudConsent.v1"));
    EXPECT_FALSE(consent.isPresentingConsent());

    EXPECT_TRUE(consent.recordDecision(true));
    EXPECT_FALSE(consent.ensureGranted() == false);
    int reactions = 0;
    consent.setOnRevoke([&] {
        EXPECT_FALSE(defaults.value("screenCloudConsent.v1")) << "removed before the reaction";
        ++reactions;
    });
    EXPECT_TRUE(consent.revoke());
    EXPECT_EQ(reactions, 1);

    // Anything but true under the key counts as not granted.
    ASSERT_TRUE(defaults.set("screenCloudConsent.v1", std::string("yes")));
    EXPECT_FALSE(consent.ensureGranted());
}

// Settings that cannot be written: a withdrawal or refusal is in force for this run all the same,
// and a grant that was not saved is no grant. Each reports the failed write.
TEST(ConsentOverUnwritableSettings, OnlyWithholdingHoldsWithoutASave)
{
    TempDir folder;
    const auto file = folder.path() / "defaults.json";
    bool unwritable = false;
    defaults::UserDefaults defaults(
        file,
        defaults::UserDefaults::Options{.writer = [&](const std::filesystem::path& path,
                                                      std::string_view bytes) -> std::expected<void, std::error_code> {
            if (unwritable)
                return std::unexpected(std::make_error_code(std::errc::read_only_file_system));
            return files::writeFileAtomically(path, bytes, 0600);
        }});
    ScreenConsentCoordinator capture(defaults);
    ScreenCloudConsent cloud(defaults);
    int reactions = 0;
    cloud.setOnRevoke([&] { ++reactions; });
    struct Case {
        const char* name;
        ScreenConsent& consent;
        std::function<defaults::WriteResult()> withhold;
    };
    const Case cases[] = {
        {"screen capture refused", capture, [&] { return capture.recordDecision(false); }},
        {"screen cloud text refused", cloud, [&] { return cloud.recordDecision(false); }},
        {"screen cloud text withdrawn", cloud, [&] { return cloud.revoke(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unwritable = false;
        ASSERT_TRUE(c.consent.recordDecision(true));
        ASSERT_TRUE(c.consent.isGranted());

        unwritable = true;
        EXPECT_FALSE(c.withhold());
        EXPECT_FALSE(c.consent.isGranted());
        EXPECT_FALSE(c.consent.ensureGranted()) << "asks again rather than use the stored grant";
        EXPECT_EQ(defaults::UserDefaults(file).boolean(c.consent.key()), true) << "the grant is still on disk";

        const auto granted = c.consent.recordDecision(true);
        EXPECT_FALSE(granted);
        EXPECT_FALSE(c.consent.isGranted()) << "a grant that was not saved is not in force";

        unwritable = false;
        ASSERT_TRUE(c.consent.recordDecision(true));
        EXPECT_TRUE(c.consent.isGranted());
        ASSERT_TRUE(c.consent.recordDecision(false));
    }
    EXPECT_EQ(reactions, 1) << "the reaction to a withdrawal runs whether or not it was saved";
}

TEST_F(ConsentTest, TheRegionIsRememberedByItsDisplaysUUID)
{
    const std::string uuid = "6A1F0C2B-8D3E-4F51-9A7B-0C1D2E3F4A5B";
    ScreenRegionStore store(defaults, [&](std::uint32_t display) -> std::optional<std::string> {
        if (display == 7)
            return uuid;
        return std::nullopt;
    });
    EXPECT_FALSE(store.load());
    EXPECT_TRUE(store.save({7, {120, 80, 640, 360}, 3}));
    EXPECT_EQ(store.load(), (PersistedRegion{uuid, {120, 80, 640, 360}}));
    const auto stored = defaults.data("screenRegion.v1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(json::parse(stored->bytes),
              json::parse(R"({"displayUUID":")" + uuid + R"(","rect":[[120,80],[640,360]]})"));

    // Neither a display without a UUID nor a rectangle JSON cannot hold replaces it.
    EXPECT_TRUE(store.save({8, {0, 0, 300, 200}, 4}));
    EXPECT_TRUE(store.save({7, {std::numeric_limits<double>::infinity(), 0, 300, 200}, 4}));
    EXPECT_TRUE(store.save({7, {std::numeric_limits<double>::quiet_NaN(), 0, 300, 200}, 4}));
    EXPECT_EQ(store.load(), (PersistedRegion{uuid, {120, 80, 640, 360}}));

    // Unreadable forms read as none and stay as they are.
    const std::string flat = R"({"displayUUID":")" + uuid + R"(","rect":[120,80,640,360]})";
    ASSERT_TRUE(defaults.set("screenRegion.v1", defaults::Data{flat}));
    EXPECT_FALSE(store.load());
    EXPECT_EQ(defaults.data("screenRegion.v1")->bytes, flat);
    ASSERT_TRUE(defaults.set("screenRegion.v1", std::string(R"({"displayUUID":"x","rect":[[1,2],[3,4]]})")));
    EXPECT_FALSE(store.load()) << "a string where data was expected";
}

}  // namespace
}  // namespace velmora::screen
