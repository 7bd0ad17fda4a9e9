#include "capture/selection/audio_source_selection.hpp"

#include <gtest/gtest.h>

namespace velmora::capture {
namespace {

TEST(AudioSourceSelection, SameSourceComparesTheSourceTheyNameNotTheirNames)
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
}

} // namespace
} // namespace velmora::capture
