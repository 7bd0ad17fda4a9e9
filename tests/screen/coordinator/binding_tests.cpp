// What the application state binds into the coordinator's environment, and the fallbacks once it
// is gone.

#include "models/profile_fixtures.hpp"
#include "models/store/model_profile_store.hpp"
#include "providers/descriptors/descriptor_catalog.hpp"
#include "screen/coordinator/coordinator_fixture.hpp"
#include "screen/coordinator/environment_binding.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace velmora::screen::testing {
namespace {

class NoOverlay final : public state::OverlayPresenting {
public:
    void show(bool) override { }
    void hide() override { }
    void setOpaque(bool) override { }
    bool windowExists() const override { return false; }
};

class BindingTest : public ::testing::Test, public CoordinatorFixture {
protected:
    std::shared_ptr<state::AppStateModel> makeModel()
    {
        return state::AppStateModel::make({main.executor(), clock, sharedDefaults, std::make_shared<NoOverlay>(),
                                           core::LanguageDirection{{"ja"}, {"en"}}});
    }
    std::unique_ptr<models::ModelProfileStore> makeStore(std::optional<std::string> stored)
    {
        if (stored)
            (void)defaults::DefaultsEntry(*sharedDefaults, models::ModelProfileStore::defaultsKey)
                .write(defaults::Data{*stored});
        auto store = std::make_unique<models::ModelProfileStore>(
            *sharedDefaults, providers::ProviderDescriptorCatalog::builtIn(),
            [] { return core::LanguageDirection::defaultDirection(); });
        store->loadDocument();
        return store;
    }
    std::shared_ptr<defaults::UserDefaults> sharedDefaults =
        std::make_shared<defaults::UserDefaults>(folder.path() / "app.json");
};

TEST_F(BindingTest, ReadsTheApplicationStateAndFallsBackWhenItIsGone)
{
    auto& coordinator = make();
    auto model = makeModel();
    auto store = makeStore(std::nullopt);
    bindScreenTranslationEnvironment(coordinator, {.model = model, .profileStore = store.get()});
    const auto& environment = coordinator.environment();
    // Before the catalog's first refresh: the empty snapshot.
    EXPECT_EQ(environment.languageSnapshot(), core::LanguageCatalogSnapshot::empty());
    model->setLanguageCatalogSnapshot(catalog());
    EXPECT_EQ(environment.languageSnapshot().generation, 1);
    EXPECT_EQ(environment.currentDirection().source.rawValue, "ja");
    // The default selection translates with the built-in on-device model.
    EXPECT_FALSE(environment.sendsContentOffDevice());
    EXPECT_TRUE(environment.translationUsesFrameworkAssets());
    EXPECT_EQ(environment.captionOverlayWindowID(), std::nullopt);
    EXPECT_FALSE(environment.resolveTranslationEngine);
    environment.recordDiagnostic(diagnostics::SafeDiagnosticEvent{});  // no centre: nothing

    model.reset();
    EXPECT_EQ(environment.languageSnapshot(), core::LanguageCatalogSnapshot::empty());
    EXPECT_EQ(environment.currentDirection().target.rawValue, "zh-Hant");
    EXPECT_FALSE(environment.sendsContentOffDevice());
    EXPECT_TRUE(environment.translationUsesFrameworkAssets());
}

TEST_F(BindingTest, ADocumentThatCannotBeReadCountsAsOnDevice)
{
    auto& coordinator = make();
    auto model = makeModel();
    auto store = makeStore(std::string("{not json"));
    ASSERT_FALSE(store->document().isReady());
    bindScreenTranslationEnvironment(coordinator, {.model = model, .profileStore = store.get()});
    EXPECT_FALSE(coordinator.environment().sendsContentOffDevice());
    EXPECT_TRUE(coordinator.environment().translationUsesFrameworkAssets());
    EXPECT_FALSE(selectedTranslationProfile(store.get()));
}

// Only a cloud service sends screen text away, and only the built-in model uses the framework's
// language assets: a service on this machine does neither.
TEST_F(BindingTest, TheSelectedProfileDecidesWhereTextGoesAndWhichAssetsItUses)
{
    struct Case {
        const char* name;
        std::vector<models::ModelProfile> profiles;
        const char* selected;
        bool sends;
        bool frameworkAssets;
    };
    const Case cases[] = {
        {"local service", {models::fixtures::localProfile("home")}, "home", false, false},
        {"cloud service", {models::fixtures::cloudProfile("away")}, "away", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto document = models::ModelProfileDocument::fresh(Date{1000});
        document.profiles = c.profiles;
        document.stageSelections.profileID(models::ModelStage::translation) = models::ModelProfileID{c.selected};
        auto& coordinator = make();
        auto model = makeModel();
        auto store = makeStore(boost::json::serialize(boost::json::value_from(document)));
        ASSERT_TRUE(store->document().isReady());
        bindScreenTranslationEnvironment(coordinator, {.model = model, .profileStore = store.get()});
        EXPECT_EQ(coordinator.environment().sendsContentOffDevice(), c.sends);
        EXPECT_EQ(coordinator.environment().translationUsesFrameworkAssets(), c.frameworkAssets);
    }
}

}  // namespace
}  // namespace velmora::screen::testing
