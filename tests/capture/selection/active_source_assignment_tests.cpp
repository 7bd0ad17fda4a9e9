#include "capture/selection/audio_source_selection.hpp"

#include <gtest/gtest.h>

namespace velmora::capture {
namespace {

TEST(ActiveSourceAssignment, ComparesSelectionsByTheSourceTheyNameNotTheirNames)
{
    const auto player = AudioSourceSelection::application({"org.example.player", "Player"});
    const auto renamedPlayer = AudioSourceSelection::application({"org.example.player", std::nullopt});
    const auto usb = AudioSourceSelection::microphone(MicrophoneSourceReference::device("usb-1", "USB Mic"));
    const auto renamedUsb = AudioSourceSelection::microphone(MicrophoneSourceReference::device("usb-1", "Desk"));
    const auto defaultMic = AudioSourceSelection::microphone(MicrophoneSourceReference::systemDefault());

    EXPECT_TRUE(isSameSource(player, renamedPlayer));
    EXPECT_FALSE(player == renamedPlayer);  // the selections themselves still differ
    EXPECT_TRUE(isSameSource(usb, renamedUsb));
    EXPECT_FALSE(isSameSource(usb, AudioSourceSelection::microphone(MicrophoneSourceReference::device("usb-2"))));
    EXPECT_FALSE(isSameSource(defaultMic, usb));
    EXPECT_TRUE(isSameSource(defaultMic, AudioSourceSelection::microphone(MicrophoneSourceReference::systemDefault())));
    EXPECT_FALSE(isSameSource(AudioSourceSelection::allSystemAudio(), player));

    const CaptureRecipe recipe{CaptureRecipe::Microphone{MicrophoneSourceReference::device("usb-1"), "usb-1", 4}};
    const ActiveSourceAssignment assignment{makeRandomUuid(), usb, recipe, 2};
    auto renamed = assignment;
    renamed.selection = renamedUsb;
    EXPECT_EQ(assignment, renamed);
    auto otherEpoch = assignment;
    otherEpoch.sourceEpoch = 3;
    EXPECT_NE(assignment, otherEpoch);
    auto otherRecipe = assignment;
    std::get<CaptureRecipe::Microphone>(otherRecipe.captureRecipe.value).catalogGeneration = 5;
    EXPECT_NE(assignment, otherRecipe);
    auto otherID = assignment;
    otherID.assignmentID = makeRandomUuid();
    EXPECT_NE(assignment, otherID);
}

} // namespace
} // namespace velmora::capture
