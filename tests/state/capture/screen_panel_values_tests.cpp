// The screen-translation state as the panel and the coordinator share it: overlapping pauses,
// equality within a case, hashing in the feature's own case order and the reasons' raw strings.

#include "state/capture/screen_translation_panel.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace velmora::state {
namespace {

using Kind = ScreenTranslationState::Kind;
using Reason = ScreenPauseReason;

const ScreenTranslationState active = ScreenTranslationState::of(Kind::active);
const ScreenTranslationState pausedForSystem = ScreenTranslationState::paused({Reason::system});
const ScreenTranslationState pausedForUsage = ScreenTranslationState::paused({Reason::usage});
const ScreenTranslationState pausedForBoth = ScreenTranslationState::paused({Reason::system, Reason::usage});

TEST(ScreenTranslationStateValues, PausesOverlapAndOnlyTheLastResumeMakesItActive)
{
    struct Case {
        const char* name;
        ScreenTranslationState from;
        bool pause;
        Reason reason;
        ScreenTranslationState expected;
    };
    const Case cases[] = {
        {"active, system pause", active, true, Reason::system, pausedForSystem},
        {"system, then usage", pausedForSystem, true, Reason::usage, pausedForBoth},
        {"system twice", pausedForSystem, true, Reason::system, pausedForSystem},
        {"both, usage ends", pausedForBoth, false, Reason::usage, pausedForSystem},
        {"system ends last", pausedForSystem, false, Reason::system, active},
        {"usage stays through a system resume", pausedForUsage, false, Reason::system, pausedForUsage},
        {"active resumed", active, false, Reason::usage, active},
    };
    for (const auto& c : cases) {
        const auto result = c.pause ? c.from.pausing(c.reason) : c.from.resuming(c.reason);
        EXPECT_EQ(result, c.expected) << c.name;
    }
}

TEST(ScreenTranslationStateValues, StatesNeitherActiveNorPausedIgnoreBothOperations)
{
    std::vector<ScreenTranslationState> others;
    for (const auto kind :
         {Kind::idle, Kind::awaitingConsent, Kind::awaitingPermission, Kind::permissionBlocked, Kind::selecting})
        others.push_back(ScreenTranslationState::of(kind));
    for (const auto reason : allScreenBlockReasons)
        others.push_back(ScreenTranslationState::blocked(reason));
    for (const auto& state : others) {
        for (const auto reason : allScreenPauseReasons) {
            EXPECT_EQ(state.pausing(reason), state) << static_cast<int>(state.kind);
            EXPECT_EQ(state.resuming(reason), state) << static_cast<int>(state.kind);
        }
    }
}

TEST(ScreenTranslationStateValues, EqualityAndHashingFollowTheCaseAndItsPayload)
{
    EXPECT_NE(ScreenTranslationState::blocked(ScreenBlockReason::captureUnavailable),
              ScreenTranslationState::blocked(ScreenBlockReason::displayUnavailable));
    // A payload left over in a case without one does not count.
    auto idleWithLeftovers = ScreenTranslationState::of(Kind::idle);
    idleWithLeftovers.blockReason = ScreenBlockReason::captureUnavailable;
    idleWithLeftovers.pauseReasons = {Reason::usage};
    EXPECT_EQ(idleWithLeftovers, ScreenTranslationState::of(Kind::idle));
    const std::hash<ScreenTranslationState> hash;
    EXPECT_EQ(hash(idleWithLeftovers), hash(ScreenTranslationState::of(Kind::idle)));

    // Every distinct state hashes apart here (the case number first, then the payload).
    std::unordered_set<std::size_t> hashes;
    std::size_t states = 0;
    for (const auto kind : {Kind::idle, Kind::awaitingConsent, Kind::awaitingPermission, Kind::permissionBlocked,
                            Kind::selecting, Kind::active}) {
        hashes.insert(hash(ScreenTranslationState::of(kind)));
        ++states;
    }
    for (const auto& paused : {pausedForSystem, pausedForUsage, pausedForBoth}) {
        hashes.insert(hash(paused));
        ++states;
    }
    for (const auto reason : allScreenBlockReasons) {
        hashes.insert(hash(ScreenTranslationState::blocked(reason)));
        ++states;
    }
    EXPECT_EQ(hashes.size(), states);
}

TEST(ScreenTranslationStateValues, ReasonsAreMadeFromTheirExactRawStrings)
{
    EXPECT_EQ(screenPauseReason("usage"), Reason::usage);
    EXPECT_EQ(screenPauseReason("system"), Reason::system);
    EXPECT_EQ(screenPauseReason("Usage"), std::nullopt);
    EXPECT_EQ(screenPauseReason(""), std::nullopt);
    const char* blockRaw[] = {
        "sourceLanguageUnsupported",       "translationAssetsNotReady", "translationModelUnavailable",
        "screenCloudConsentMissing",       "displayUnavailable",        "captureUnavailable",
        "screenRecordingPermissionRevoked"};
    ASSERT_EQ(std::size(blockRaw), allScreenBlockReasons.size());
    for (std::size_t i = 0; i < allScreenBlockReasons.size(); ++i) {
        EXPECT_EQ(rawValue(allScreenBlockReasons[i]), blockRaw[i]);
        EXPECT_EQ(screenBlockReason(blockRaw[i]), allScreenBlockReasons[i]);
    }
    EXPECT_EQ(screenBlockReason("captureunavailable"), std::nullopt);
}

}  // namespace
}  // namespace velmora::state
