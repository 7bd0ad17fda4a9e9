#include "platform/defaults/user_defaults.hpp"
#include "test_support/temp_dir.hpp"
#include "updates/model/update_consent_store.hpp"

#include <gtest/gtest.h>

namespace velmora::updates {
namespace {

TEST(UpdateConsentStore, OnlyTheExactWordsGrantedOrDeniedAreAnAnswer)
{
    TempDir dir;
    auto defaults = std::make_shared<defaults::UserDefaults>(dir.path() / "defaults.json");
    UpdateConsentStore store(defaults);
    EXPECT_EQ(store.load(), UpdateConsent::unasked);

    const std::pair<defaults::Value, UpdateConsent> cases[] = {
        {std::string("granted"), UpdateConsent::granted}, {std::string("denied"), UpdateConsent::denied},
        {std::string("GRANTED"), UpdateConsent::unasked}, {std::string("unasked"), UpdateConsent::unasked},
        {std::int64_t{1}, UpdateConsent::unasked},        {true, UpdateConsent::unasked},
    };
    for (const auto& [stored, expected] : cases) {
        ASSERT_TRUE(defaults->set("updateConsent", stored));
        EXPECT_EQ(store.load(), expected);
    }
}

TEST(UpdateConsentStore, SavesTheRawValueAndItSurvivesARestart)
{
    TempDir dir;
    const auto file = dir.path() / "defaults.json";
    {
        UpdateConsentStore store(std::make_shared<defaults::UserDefaults>(file));
        ASSERT_TRUE(store.save(UpdateConsent::denied));
        ASSERT_TRUE(store.save(UpdateConsent::granted));
    }
    auto reread = std::make_shared<defaults::UserDefaults>(file);
    EXPECT_EQ(reread->string("updateConsent"), "granted");
    EXPECT_EQ(UpdateConsentStore(reread).load(), UpdateConsent::granted);
    ASSERT_TRUE(UpdateConsentStore(reread).save(UpdateConsent::unasked));
    EXPECT_EQ(reread->string("updateConsent"), "unasked");
}

}  // namespace
}  // namespace velmora::updates
