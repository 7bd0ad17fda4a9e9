#include "capture/source_control/source_control_types.hpp"
#include "platform/uuid/uuid_text.hpp"

#include <gtest/gtest.h>

namespace velmora::capture {
namespace {

TEST(ActiveSourceAssignment, ComparesSelectionsByTheSourceTheyNameNotTheirNames)
{
    const auto usb = AudioSourceSelection::microphone(MicrophoneSourceReference::device("usb-1", "USB Mic"));
    const auto renamedUsb = AudioSourceSelection::microphone(MicrophoneSourceReference::device("usb-1", "Desk"));
    const CaptureRecipe recipe{CaptureRecipe::Microphone{MicrophoneSourceReference::device("usb-1"), "usb-1", 4}};
    const ActiveSourceAssignment assignment{platform::randomUuid(), usb, recipe, 2};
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
    otherID.assignmentID = platform::randomUuid();
    EXPECT_NE(assignment, otherID);
}

} // namespace
} // namespace velmora::capture
