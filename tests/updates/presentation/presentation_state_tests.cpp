#include "updates/presentation/update_presentation_state.hpp"

#include <gtest/gtest.h>

#include <map>

namespace velmora::updates {
namespace {

using P = UpdatePresentationProperty;
const UpdateVersion running{120, "1.2.0"};
const UpdateVersion offered{130, "1.3.0"};
const PendingUpdateFailure checkFailure{UpdateFailureStage::check, UpdateFailureCode::siteUnreachable};

TEST(UpdatePresentationState, BannerFollowsItsPrecedence)
{
    struct Case {
        const char* name;
        std::optional<UpdateVersion> unhandled;
        std::optional<PendingUpdateFailure> failure;
        bool needsConsent;
        bool upToDate;
        std::optional<UpdateIncompatibility> incompatible;
        std::optional<UpdateVersion> current;
        UpdateBanner expected;
    };
    const auto tooOld = UpdateIncompatibility::systemTooOld;
    const Case cases[] = {
        {"failure wins over an offer",
         offered,
         checkFailure,
         false,
         false,
         {},
         running,
         banner::Failure{checkFailure.stage, checkFailure.code}},
        {"offer", offered, {}, false, true, tooOld, running, banner::UpdateAvailable{offered, running}},
        {"offer without current version is passed over",
         offered,
         {},
         false,
         false,
         tooOld,
         {},
         banner::Incompatible{tooOld}},
        {"offer without current version, up to date", offered, {}, false, true, {}, {}, banner::None{}},
        {"incompatible wins over up to date", {}, {}, false, true, tooOld, running, banner::Incompatible{tooOld}},
        {"up to date", {}, {}, false, true, {}, running, banner::UpToDate{running}},
        {"up to date without current version", {}, {}, false, true, {}, {}, banner::None{}},
        {"consent alone is no derived banner", {}, {}, true, false, {}, {}, banner::None{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdatePresentationState state;
        state.setUnhandledUpdate(c.unhandled);
        state.setPendingFailure(c.failure);
        state.setNeedsConsent(c.needsConsent);
        state.setConfirmedUpToDate(c.upToDate);
        state.setConfirmedIncompatible(c.incompatible);
        state.setCurrentVersion(c.current);
        EXPECT_EQ(state.banner(), c.expected);
    }
    EXPECT_NE(UpdateBanner(banner::None{}), UpdateBanner(banner::ConsentPrompt{}));
    EXPECT_NE(UpdateBanner(banner::UpdateAvailable{offered, running}),
              UpdateBanner(banner::UpdateAvailable{{130, "1.3.0-b"}, running}));
}

TEST(UpdatePresentationState, ClearingTheFailureAloneRevealsTheOffer)
{
    UpdatePresentationState state;
    state.showUpdateAvailable(offered, running);
    state.setPendingFailure(checkFailure);
    EXPECT_EQ(state.banner(), UpdateBanner(banner::Failure{checkFailure.stage, checkFailure.code}));
    state.setPendingFailure(std::nullopt);
    EXPECT_EQ(state.banner(), UpdateBanner(banner::UpdateAvailable{offered, running}));
}

TEST(UpdatePresentationState, EqualWritesAreSilentButEveryFailureWriteNotifies)
{
    UpdatePresentationState state;
    std::map<P, int> heard;
    auto subscription = state.observation().observe({}, [&](P p) { ++heard[p]; });

    state.setUnhandledUpdate(offered);
    state.setUnhandledUpdate(UpdateVersion{130, "1.3.0"});
    state.setCurrentVersion(running);
    state.setCurrentVersion(running);
    state.setNeedsConsent(false);
    state.setConfirmedIncompatible(std::nullopt);
    state.setPendingFailure(checkFailure);
    state.setPendingFailure(checkFailure);
    state.setPendingFailure(std::nullopt);
    state.setPendingFailure(std::nullopt);
    EXPECT_EQ(heard, (std::map<P, int>{{P::unhandledUpdate, 1}, {P::currentVersion, 1}, {P::pendingFailure, 4}}));
}

TEST(UpdatePresentationState, ResultsOfInteractiveChecksReplaceTheOffer)
{
    UpdatePresentationState state;
    state.showUpdateAvailable(offered, running);
    const UpdateVersion newRunning{125, "1.2.5"};
    state.showUpToDate(newRunning);
    EXPECT_EQ(state.unhandledUpdate(), std::nullopt);
    EXPECT_EQ(state.banner(), UpdateBanner(banner::UpToDate{newRunning}));

    state.showIncompatible(UpdateIncompatibility::hardwareUnsupported);
    EXPECT_EQ(state.currentVersion(), newRunning);
    EXPECT_FALSE(state.confirmedUpToDate());
    EXPECT_EQ(state.banner(), UpdateBanner(banner::Incompatible{UpdateIncompatibility::hardwareUnsupported}));

    state.setPendingFailure(checkFailure);
    state.showUpdateAvailable(offered, running);
    EXPECT_EQ(state.pendingFailure(), std::nullopt);
    EXPECT_EQ(state.confirmedIncompatible(), std::nullopt);
    EXPECT_EQ(state.banner(), UpdateBanner(banner::UpdateAvailable{offered, running}));
}

}  // namespace
}  // namespace velmora::updates
