// The two consents and the remembered region over a real user-defaults file.

#include "platform/defaults/user_defaults.hpp"
#include "platform/json/json.hpp"
#include "screen/store/screen_consents.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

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

        consent->recordDecision(true);
        EXPECT_FALSE(consent->isPresentingConsent());
        EXPECT_EQ(defaults.boolean(consent->key()), true);
        // Reopened, as at the next launch.
        defaults::UserDefaults reopened(folder.path() / "defaults.json");
        EXPECT_EQ(reopened.boolean(cloud ? "screenCloudConsent.v1" : "screenCaptureConsent.v1"), true);
        EXPECT_TRUE(consent->ensureGranted());
        EXPECT_EQ(notifications, 2);

        consent->recordDecision(false);
        EXPECT_FALSE(defaults.value(consent->key())) << "a refusal removes the key, never stores false";
        EXPECT_FALSE(consent->ensureGranted());
        consent->recordDecision(false);
    }
}

TEST_F(ConsentTest, ARevokeRemovesTheKeyWithOrWithoutAReaction)
{
    ScreenCloudConsent consent(defaults);
    consent.recordDecision(true);
    consent.revoke();
    EXPECT_FALSE(defaults.value("screenCloudConsent.v1"));
    EXPECT_FALSE(consent.isPresentingConsent());

    consent.recordDecision(true);
    EXPECT_FALSE(consent.ensureGranted() == false);
    int reactions = 0;
    consent.setOnRevoke([&] {
        EXPECT_FALSE(defaults.value("screenCloudConsent.v1")) << "removed before the reaction";
        ++reactions;
    });
    consent.revoke();
    EXPECT_EQ(reactions, 1);

    // Anything but true under the key counts as not granted.
    (void)defaults.set("screenCloudConsent.v1", std::string("yes"));
    EXPECT_FALSE(consent.ensureGranted());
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
    store.save({7, {120, 80, 640, 360}, 3});
    EXPECT_EQ(store.load(), (PersistedRegion{uuid, {120, 80, 640, 360}}));
    const auto stored = defaults.data("screenRegion.v1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(json::parse(stored->bytes),
              json::parse(R"({"displayUUID":")" + uuid + R"(","rect":[[120,80],[640,360]]})"));

    // Neither a display without a UUID nor a rectangle JSON cannot hold replaces it.
    store.save({8, {0, 0, 300, 200}, 4});
    store.save({7, {std::numeric_limits<double>::infinity(), 0, 300, 200}, 4});
    store.save({7, {std::numeric_limits<double>::quiet_NaN(), 0, 300, 200}, 4});
    EXPECT_EQ(store.load(), (PersistedRegion{uuid, {120, 80, 640, 360}}));

    // Unreadable forms read as none and stay as they are.
    const std::string flat = R"({"displayUUID":")" + uuid + R"(","rect":[120,80,640,360]})";
    (void)defaults.set("screenRegion.v1", defaults::Data{flat});
    EXPECT_FALSE(store.load());
    EXPECT_EQ(defaults.data("screenRegion.v1")->bytes, flat);
    (void)defaults.set("screenRegion.v1", std::string(R"({"displayUUID":"x","rect":[[1,2],[3,4]]})"));
    EXPECT_FALSE(store.load()) << "a string where data was expected";
}

}  // namespace
}  // namespace velmora::screen
