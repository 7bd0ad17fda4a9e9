#include "core/language/language_keys.hpp"
#include "core/preferences/preferences.hpp"
#include "state/model/app_state_model.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::state {
namespace {

using namespace std::chrono_literals;
using Property = AppStateProperty;

struct Overlay final : OverlayPresenting {
    bool exists = false, visible = false, opaque = false;
    void show(bool o) override
    {
        exists = visible = true;
        opaque = o;
    }
    void hide() override { visible = false; }
    void setOpaque(bool o) override { opaque = o; }
    bool windowExists() const override { return exists; }
};

class ModelTest : public ::testing::Test {
protected:
    void settle()
    {
        for (;;) {
            main.context().restart();
            if (main.context().poll() == 0)
                break;
        }
    }

    std::shared_ptr<AppStateModel> make()
    {
        return AppStateModel::make(
            {main.executor(), clock, defaults, overlay, core::LanguageDirection{{"en"}, {"es"}}});
    }

    runtime::TestMainThread main;
    TempDir dir;
    std::shared_ptr<defaults::UserDefaults> defaults =
        std::make_shared<defaults::UserDefaults>(dir.path() / "defaults.json");
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<Overlay> overlay = std::make_shared<Overlay>();
};

TEST_F(ModelTest, DisplayPreferencesReadOnceWithTheirFallbacks)
{
    // The settings refuse to store a size that is not finite; one past the range of a double in
    // the file reads as unreadable: both leave the default.
    struct Case {
        std::optional<defaults::Value> fontSize;
        double expected;
    } sizes[] = {{std::nullopt, 28}, {0.0, 28}, {-3.0, 28}, {32.0, 32}, {std::int64_t{30}, 30}};
    for (const auto& c : sizes) {
        if (c.fontSize) {
            ASSERT_TRUE(defaults->set(AppStateModel::fontSizeKey.name, *c.fontSize));
        } else {
            (void)defaults::DefaultsEntry(*defaults, AppStateModel::fontSizeKey).remove();
        }
        EXPECT_EQ(make()->fontSize(), c.expected);
    }
    struct ModeCase {
        std::optional<std::string> stored;
        core::DisplayMode expected;
    } modes[] = {{std::nullopt, core::DisplayMode::bilingual},
                 {"translationOnly", core::DisplayMode::translationOnly},
                 {"other", core::DisplayMode::bilingual}};
    for (const auto& c : modes) {
        if (c.stored) {
            ASSERT_TRUE(defaults->set(AppStateModel::displayModeKey.name, *c.stored));
        }
        EXPECT_EQ(make()->displayMode(), c.expected);
    }
    ASSERT_TRUE(defaults->set("lastSource", std::string("microphone")));
    EXPECT_EQ(make()->selectedSource(), core::AudioSource::microphone);
}

TEST_F(ModelTest, EqualAssignmentsNotifyOnceButPersistEveryTime)
{
    auto model = make();
    int notified = 0;
    auto subscription = model->observation().observe({Property::displayMode}, [&](Property) { ++notified; });
    ASSERT_TRUE(defaults::DefaultsEntry(*defaults, AppStateModel::displayModeKey).write(std::string("x")));
    model->setDisplayMode(core::DisplayMode::translationOnly);
    ASSERT_TRUE(defaults::DefaultsEntry(*defaults, AppStateModel::displayModeKey).write(std::string("x")));
    model->setDisplayMode(core::DisplayMode::translationOnly);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(defaults::readEntry(*defaults, AppStateModel::displayModeKey).value(), "translationOnly");

    // Counters always notify; a derived view names every property it reads.
    std::vector<Property> heard;
    auto counters = model->observation().observe({Property::stallRecoveryGeneration, Property::isCapturing},
                                                 [&](Property p) { heard.push_back(p); });
    model->incrementStallRecoveryGeneration();
    model->incrementStallRecoveryGeneration();
    model->setIsCapturing(false);
    model->setIsCapturing(true);
    EXPECT_EQ(heard,
              (std::vector<Property>{Property::stallRecoveryGeneration, Property::stallRecoveryGeneration,
                                     Property::isCapturing}));
    counters.reset();
    model->setIsCapturing(false);
    EXPECT_EQ(heard.size(), 3u);
}

TEST_F(ModelTest, OpaqueFallbackReachesTheWindowOnlyOnceItExists)
{
    auto model = make();
    model->setOverlayOpaqueFallback(true);
    EXPECT_FALSE(overlay->exists);
    EXPECT_EQ(defaults::readEntry(*defaults, AppStateModel::overlayOpaqueFallbackKey).value(), true);
    model->showOverlay();
    EXPECT_TRUE(overlay->opaque);
    model->setOverlayOpaqueFallback(false);
    EXPECT_FALSE(overlay->opaque);
}

TEST_F(ModelTest, NewerNoticeReplacesTheOlderAndGetsItsOwnSixSeconds)
{
    auto model = make();
    model->showOverlay();
    model->showOverlayNotice("first", true);
    settle();
    clock->advance(3s);
    model->showOverlayNotice("second", true);
    EXPECT_EQ(model->overlayNotice(), "second");
    settle();
    clock->advance(3s);  // the first notice's time: the second stays
    settle();
    EXPECT_EQ(model->overlayNotice(), "second");
    EXPECT_TRUE(overlay->visible);
    clock->advance(3s);
    settle();
    EXPECT_FALSE(model->overlayNotice());
    EXPECT_FALSE(overlay->visible);

    // While capture runs the notice goes but the overlay stays.
    model->setIsCapturing(true);
    model->showOverlay();
    model->showOverlayNotice("third", true);
    settle();
    clock->advance(6s);
    settle();
    EXPECT_FALSE(model->overlayNotice());
    EXPECT_TRUE(overlay->visible);
}

TEST_F(ModelTest, StatusLineIsWithdrawnOnlyWhileItShowsTheSameText)
{
    auto model = make();
    model->setStatusMessage("a");
    model->clearStatusMessageIfEqual("b");
    EXPECT_EQ(model->statusMessage(), "a");
    model->clearStatusMessageIfEqual("a");
    EXPECT_FALSE(model->statusMessage());
}

TEST_F(ModelTest, DirectionNeedsRepairWhenTheCatalogStopsOfferingIt)
{
    auto model = make();
    const auto entry = [](std::string tag) {
        return core::SupportedLanguageEntry{{std::move(tag)}, "", {}, {}, false, {}};
    };
    core::LanguageCatalogSnapshot catalog;
    catalog.sourceEntries = {entry("en-US")};
    catalog.targetsBySourceKey[core::languageIdentityKey("en")] = {entry("es")};
    struct Case {
        core::LanguageDirection direction;
        bool stale;
        bool expected;
        bool anyLanguageModel = false;
    } cases[] = {
        {{{"en"}, {"es"}}, false, false},
        {{{"en"}, {"fr"}}, false, true},  // the source is offered, its target is not
        {{{"de"}, {"es"}}, false, true},
        {{{"en"}, {"es"}}, true, true},  // a stale catalog leaves the flag as it was
        // The default target is always offered; a model that serves any language offers no
        // language nothing names.
        {{{"en"}, {"zh-Hant"}}, false, false},
        {{{"en"}, {"zh-Hant"}}, false, false, true},
        {{{"en"}, {"fr"}}, false, true, true},
    };
    model->updateLanguageDirectionNeedsRepair();  // no catalog: unchanged
    EXPECT_FALSE(model->languageDirectionNeedsRepair());
    for (const auto& c : cases) {
        catalog.isStale = c.stale;
        model->setLanguageCatalogSnapshot(catalog);
        model->setLanguageDirection(c.direction);
        model->updateLanguageDirectionNeedsRepair(c.anyLanguageModel);
        EXPECT_EQ(model->languageDirectionNeedsRepair(), c.expected)
            << c.direction.target.rawValue << " " << c.anyLanguageModel;
    }
}

// A default direction nobody chose is not one the catalog stopped offering: a device without the
// pair raises no repair, nor does the default target stored or chosen, since it can always be chosen
// again; another stored direction the catalog lacks does.
TEST_F(ModelTest, AnUntouchedDefaultDirectionNeedsNoRepair)
{
    core::LanguageCatalogSnapshot catalog;
    catalog.sourceEntries = {{{"en"}, "", {}, {}, false, {}}};
    catalog.targetsBySourceKey[core::languageIdentityKey("en")] = {{{"es"}, "", {}, {}, false, {}}};
    const auto first = [&] {
        return AppStateModel::make(
            {main.executor(), clock, defaults, overlay, core::LanguageDirection::defaultDirection()});
    };

    auto untouched = first();
    EXPECT_TRUE(untouched->languageDirectionIsUntouchedDefault());
    untouched->setLanguageCatalogSnapshot(catalog);
    untouched->updateLanguageDirectionNeedsRepair();
    EXPECT_FALSE(untouched->languageDirectionNeedsRepair());
    // The person picks the default direction: it is theirs now, and still within reach.
    untouched->setLanguageDirection(core::LanguageDirection::defaultDirection());
    EXPECT_FALSE(untouched->languageDirectionIsUntouchedDefault());
    untouched->updateLanguageDirectionNeedsRepair();
    EXPECT_FALSE(untouched->languageDirectionNeedsRepair());

    // Stored by an earlier run, then gone from the catalog.
    const core::LanguageDirection french{{"en"}, {"fr"}};
    ASSERT_TRUE(core::Preferences(defaults).saveLanguageDirection(french));
    auto stored = first();
    EXPECT_FALSE(stored->languageDirectionIsUntouchedDefault());
    stored->setLanguageDirection(french);
    stored->setLanguageCatalogSnapshot(catalog);
    stored->updateLanguageDirectionNeedsRepair();
    EXPECT_TRUE(stored->languageDirectionNeedsRepair());
}

TEST(CardFrameRelayTest, TellsTheWindowOnlyOfChangedFrames)
{
    CardFrameRelay relay;
    std::vector<std::optional<CardFrameRelay::Frame>> seen;
    relay.setFrame(CardFrameRelay::Frame{1, 2, 3, 4});  // before the window exists: kept, not lost
    relay.setOnChange([&](const std::optional<CardFrameRelay::Frame>& frame) { seen.push_back(frame); });
    relay.setFrame(CardFrameRelay::Frame{1, 2, 3, 4});
    relay.setFrame(CardFrameRelay::Frame{1, 2, 3, 5});
    relay.setFrame(std::nullopt);
    EXPECT_EQ(seen,
              (std::vector<std::optional<CardFrameRelay::Frame>>{CardFrameRelay::Frame{1, 2, 3, 5}, std::nullopt}));
    EXPECT_EQ(relay.frame(), std::nullopt);
}

}  // namespace
}  // namespace velmora::state
