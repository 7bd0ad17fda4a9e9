#include "harness.hpp"
#include "screen/capture/frame_output.hpp"

#include <gtest/gtest.h>

namespace velmora::screen::testing {
namespace {

using platform::image::Image;

CapturedFrame frame(FrameStatus status, bool withImage = false)
{
    std::optional<Image> image;
    if (withImage)
        image = Image(1, 1, {1, 2, 3, 255});
    return {image, static_cast<std::int64_t>(status), 1, {}};
}

struct PrecedenceCase {
    const char* name;
    CapturedFrame waiting;
    CapturedFrame arriving;
    bool waitingStays;
};

TEST(FrameStream, AWaitingFrameIsDisplacedOnlyByAFrameOfAtLeastItsRank)
{
    const PrecedenceCase cases[] = {
        {"blank outranks a complete frame", frame(FrameStatus::blank), frame(FrameStatus::complete, true), true},
        {"suspended outranks idle", frame(FrameStatus::suspended), frame(FrameStatus::idle), true},
        {"a complete image outranks idle", frame(FrameStatus::complete, true), frame(FrameStatus::idle), true},
        {"a complete image outranks one without", frame(FrameStatus::complete, true), frame(FrameStatus::complete),
         true},
        {"idle gives way to a complete image", frame(FrameStatus::idle), frame(FrameStatus::complete, true), false},
        {"equal ranks: the newer wins", frame(FrameStatus::complete, true), frame(FrameStatus::complete, true), false},
        {"an unknown status ranks with idle", frame(FrameStatus::idle), CapturedFrame{std::nullopt, 42, 1, {}}, false},
        {"blank gives way to suspended", frame(FrameStatus::blank), frame(FrameStatus::suspended), false},
    };
    for (const auto& c : cases) {
        Harness h;
        auto mailbox = std::make_shared<FrameMailbox>();
        FrameStream stream(mailbox);
        CapturedFrame waiting = c.waiting;
        waiting.regionEpoch = 1;
        CapturedFrame arriving = c.arriving;
        arriving.regionEpoch = 2;
        mailbox->deliver(waiting);
        mailbox->deliver(arriving);
        const auto taken = h.run(stream.next());
        ASSERT_TRUE(taken.has_value()) << c.name;
        EXPECT_EQ(taken->regionEpoch, c.waitingStays ? 1 : 2) << c.name;
    }
}

TEST(FrameStream, AWaitingConsumerGetsEachFrameAndTheEndAfterTheLast)
{
    Harness h;
    auto mailbox = std::make_shared<FrameMailbox>();
    FrameStream stream(mailbox);
    auto next = h.spawn([&]() -> runtime::Awaitable<void> {
        auto first = co_await stream.next();
        EXPECT_TRUE(first && first->is(FrameStatus::idle));
    });
    h.settle();
    mailbox->deliver(frame(FrameStatus::idle));
    h.await(next);
    mailbox->deliver(frame(FrameStatus::complete, true));
    mailbox->finish();
    mailbox->deliver(frame(FrameStatus::idle));
    EXPECT_TRUE(h.run(stream.next())->image.has_value()) << "the frame waiting when the stream finished";
    EXPECT_FALSE(h.run(stream.next()).has_value());
}

TEST(FrameOutput, AStoppedStreamGivesOneStoppedFrameThenTheEnd)
{
    Harness h;
    auto mailbox = std::make_shared<FrameMailbox>();
    FrameStream stream(mailbox);
    FrameOutput output(9, mailbox);
    int conversions = 0;
    const auto convert = [&] {
        ++conversions;
        return std::optional(Image(1, 1, {0, 0, 0, 255}));
    };
    output.handleSample(static_cast<std::int64_t>(FrameStatus::complete), convert);
    output.handleStreamStopped();
    output.handleStreamStopped();
    output.handleSample(static_cast<std::int64_t>(FrameStatus::complete), convert);
    const auto stopped = h.run(stream.next());
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(stopped->is(FrameStatus::stopped)) << "delivered plainly, over the waiting image";
    EXPECT_EQ(stopped->regionEpoch, 9);
    EXPECT_FALSE(h.run(stream.next()).has_value());
    EXPECT_EQ(conversions, 1);
}

TEST(FrameOutput, OnlyCompleteSamplesAreConvertedAndNothingFollowsAnInvalidation)
{
    Harness h;
    auto mailbox = std::make_shared<FrameMailbox>();
    FrameStream stream(mailbox);
    FrameOutput output(1, mailbox);
    int conversions = 0;
    const auto convert = [&] {
        ++conversions;
        return std::optional<Image>();
    };
    output.handleSample(static_cast<std::int64_t>(FrameStatus::idle), convert);
    EXPECT_EQ(h.run(stream.next())->status, static_cast<std::int64_t>(FrameStatus::idle));
    output.handleSample(static_cast<std::int64_t>(FrameStatus::complete), convert);
    const auto withoutImage = h.run(stream.next());
    EXPECT_TRUE(withoutImage->is(FrameStatus::complete));
    EXPECT_FALSE(withoutImage->image.has_value()) << "a failed conversion is still delivered";
    EXPECT_EQ(conversions, 1);
    EXPECT_TRUE(output.invalidate());
    EXPECT_FALSE(output.invalidate());
    output.handleSample(static_cast<std::int64_t>(FrameStatus::complete), convert);
    EXPECT_EQ(conversions, 1);
}

TEST(FrameStream, CancellingTheWaitingConsumerEndsTheStream)
{
    Harness h;
    auto mailbox = std::make_shared<FrameMailbox>();
    FrameStream stream(mailbox);
    auto waiting = h.spawn([&] { return stream.next(); });
    h.settle();
    waiting.cancel();
    EXPECT_THROW(h.await(waiting), runtime::CancellationError);
    EXPECT_TRUE(mailbox->hasEnded());
}

}  // namespace
}  // namespace velmora::screen::testing
