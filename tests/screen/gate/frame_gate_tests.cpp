#include "screen/gate/frame_gate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace velmora::screen {
namespace {

using namespace std::chrono_literals;
using platform::image::Image;
using Time = ScreenFrameGate::TimePoint;

// A 16 × 16 image is its own fingerprint: one grey pixel per cell.
Image cells(const std::vector<std::uint8_t>& levels)
{
    std::vector<std::uint8_t> rgba;
    for (const auto level : levels)
        rgba.insert(rgba.end(), {level, level, level, 255});
    return Image(16, 16, std::move(rgba));
}

Image uniform(std::uint8_t level) { return cells(std::vector<std::uint8_t>(256, level)); }

// 100 everywhere, plus `total` spread over the first cells, at most 10 per cell.
Image raisedBy(int total)
{
    std::vector<std::uint8_t> levels(256, 100);
    for (std::size_t i = 0; total > 0; ++i, total -= 10)
        levels[i] = static_cast<std::uint8_t>(100 + std::min(total, 10));
    return cells(levels);
}

CapturedFrame complete(Image image, std::int64_t epoch = 1)
{
    return {std::move(image), static_cast<std::int64_t>(FrameStatus::complete), epoch, {}};
}

CapturedFrame withStatus(FrameStatus status, std::int64_t epoch = 1)
{
    return {std::nullopt, static_cast<std::int64_t>(status), epoch, {}};
}

const Time t0 = Time(100s);

TEST(ContentFingerprint, CellsAreAreaAveragesOfLuma)
{
    // 24 pixels wide: a cell is 1.5 pixels. Cell 8 covers pixel 12 (white) and half of pixel 13.
    std::vector<std::uint8_t> rgba;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 24; ++x) {
            const std::uint8_t v = x < 13 ? 255 : 0;
            rgba.insert(rgba.end(), {v, v, v, 255});
        }
    const auto fingerprint = ScreenContentFingerprint::make(Image(24, 16, std::move(rgba)));
    ASSERT_TRUE(fingerprint.has_value());
    ASSERT_EQ(fingerprint->cells.size(), 256u);
    EXPECT_EQ(fingerprint->cells[7], 255);
    EXPECT_EQ(fingerprint->cells[8], 170);
    EXPECT_EQ(fingerprint->cells[9], 0);

    // Rec. 601 weights: pure red, green and blue.
    const auto colour = [](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        std::vector<std::uint8_t> pixels;
        for (int i = 0; i < 7 * 5; ++i)
            pixels.insert(pixels.end(), {r, g, b, 255});
        return ScreenContentFingerprint::make(Image(7, 5, std::move(pixels)))->cells;
    };
    EXPECT_EQ(colour(255, 0, 0), std::vector<std::uint8_t>(256, 76));
    EXPECT_EQ(colour(0, 255, 0), std::vector<std::uint8_t>(256, 150));
    EXPECT_EQ(colour(0, 0, 255), std::vector<std::uint8_t>(256, 29));
    EXPECT_FALSE(ScreenContentFingerprint::make(Image()).has_value());
}

// The area average straight from its definition: each pixel's overlap with each cell, in doubles.
std::vector<std::uint8_t> naiveCells(const Image& image)
{
    const double cellWidth = image.width() / 16.0;
    const double cellHeight = image.height() / 16.0;
    std::vector<std::uint8_t> cells;
    for (int row = 0; row < 16; ++row) {
        for (int column = 0; column < 16; ++column) {
            double sum = 0;
            for (int y = 0; y < image.height(); ++y) {
                const double overlapY =
                    std::max(0.0, std::min(y + 1.0, (row + 1) * cellHeight) - std::max(double(y), row * cellHeight));
                if (overlapY == 0)
                    continue;
                for (int x = 0; x < image.width(); ++x) {
                    const double overlapX = std::max(
                        0.0, std::min(x + 1.0, (column + 1) * cellWidth) - std::max(double(x), column * cellWidth));
                    const std::uint8_t* p = image.row(y) + 4 * x;
                    sum += overlapX * overlapY * (0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]);
                }
            }
            cells.push_back(static_cast<std::uint8_t>(std::lround(sum / (cellWidth * cellHeight))));
        }
    }
    return cells;
}

TEST(ContentFingerprint, EveryPixelCountsWithTheShareOfItInEachCell)
{
    std::mt19937 random(11);
    for (const auto& [width, height] : {std::pair{5, 3}, std::pair{37, 23}, std::pair{200, 100}, std::pair{16, 16}}) {
        std::vector<std::uint8_t> rgba;
        for (int i = 0; i < width * height; ++i)
            rgba.insert(rgba.end(),
                        {static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random()),
                         static_cast<std::uint8_t>(random()), 255});
        const Image image(width, height, std::move(rgba));
        const auto cells = ScreenContentFingerprint::make(image)->cells;
        const auto expected = naiveCells(image);
        for (std::size_t i = 0; i < cells.size(); ++i)
            EXPECT_NEAR(cells[i], expected[i], 1) << width << "x" << height << " cell " << i;
    }
}

TEST(ContentFingerprint, DistanceIsTheMeanCellDifferenceOr255WhenIncomparable)
{
    const ScreenContentFingerprint a{std::vector<std::uint8_t>(256, 10)};
    ScreenContentFingerprint b{std::vector<std::uint8_t>(256, 10)};
    b.cells[0] = 255;
    EXPECT_DOUBLE_EQ(a.distance(b), 245.0 / 256.0);
    EXPECT_EQ(a.distance(ScreenContentFingerprint{}), 255.0);
    EXPECT_EQ(a.distance(ScreenContentFingerprint{std::vector<std::uint8_t>(4, 10)}), 255.0);
}

TEST(ScreenFrameGate, FirstCompleteFrameIsAdmittedOrDeferredWithItsFingerprint)
{
    ScreenFrameGate gate;
    EXPECT_EQ(gate.evaluate(complete(uniform(50)), 1, false, t0), FrameGateVerdict::admit);
    EXPECT_EQ(gate.lastProcessedAt, t0);
    EXPECT_FALSE(gate.lastAdmissionWasRevalidation);

    ScreenFrameGate busy;
    EXPECT_EQ(busy.evaluate(complete(uniform(50)), 1, true, t0), FrameGateVerdict::deferToPending);
    EXPECT_TRUE(busy.hasPendingChange);
    EXPECT_EQ(busy.lastFingerprint, ScreenContentFingerprint::make(uniform(50)));
    EXPECT_FALSE(busy.lastProcessedAt.has_value());
}

TEST(ScreenFrameGate, AChangeIsAMeanDifferenceStrictlyAboveTheThreshold)
{
    ScreenFrameGate gate;
    gate.evaluate(complete(uniform(100)), 1, false, t0);
    EXPECT_EQ(gate.evaluate(complete(raisedBy(640)), 1, false, t0 + 1s), FrameGateVerdict::unchanged) << "2.5 exactly";
    EXPECT_EQ(gate.evaluate(complete(raisedBy(641)), 1, false, t0 + 2s), FrameGateVerdict::admit) << "2.50390625";
}

TEST(ScreenFrameGate, SlowDriftAddsUpAgainstTheLastAdmittedFingerprint)
{
    ScreenFrameGate gate;
    gate.evaluate(complete(uniform(100)), 1, false, t0);
    EXPECT_EQ(gate.evaluate(complete(raisedBy(400)), 1, false, t0 + 1s), FrameGateVerdict::unchanged);
    EXPECT_EQ(gate.evaluate(complete(raisedBy(600)), 1, false, t0 + 2s), FrameGateVerdict::unchanged);
    EXPECT_EQ(gate.lastFingerprint, ScreenContentFingerprint::make(uniform(100)));
    EXPECT_EQ(gate.evaluate(complete(raisedBy(800)), 1, false, t0 + 3s), FrameGateVerdict::admit)
        << "800 from the first, 200 from the second";
}

TEST(ScreenFrameGate, FramesWithoutContentAreSortedByStatusThenEpoch)
{
    ScreenFrameGate gate;
    EXPECT_EQ(gate.evaluate(withStatus(FrameStatus::stopped, 0), 1, false, t0), FrameGateVerdict::streamStopped);
    EXPECT_EQ(gate.evaluate(complete(uniform(9), 0), 1, false, t0), FrameGateVerdict::staleRegion);
    EXPECT_EQ(gate.evaluate(withStatus(FrameStatus::blank), 1, false, t0), FrameGateVerdict::notReadable);
    EXPECT_EQ(gate.evaluate(withStatus(FrameStatus::suspended), 1, false, t0), FrameGateVerdict::notReadable);
    EXPECT_EQ(gate.evaluate(withStatus(FrameStatus::idle), 1, false, t0), FrameGateVerdict::unchanged);
    EXPECT_EQ(gate.evaluate(withStatus(FrameStatus::complete), 1, false, t0), FrameGateVerdict::unchanged)
        << "no image";
    EXPECT_EQ(gate.evaluate({std::nullopt, 42, 1, {}}, 1, false, t0), FrameGateVerdict::unchanged);
    EXPECT_FALSE(gate.lastFingerprint.has_value());
}

TEST(ScreenFrameGate, AnIdleFrameCarriesARevalidationOnlyAfterASecondAndWithoutARound)
{
    ScreenFrameGate gate;
    gate.requestRevalidation(t0);
    gate.requestRevalidation(t0 + 5s);
    EXPECT_EQ(gate.revalidationRequestedAt, t0) << "a later request keeps the first time";
    EXPECT_EQ(gate.evaluate(withStatus(FrameStatus::idle), 1, false, t0 + 900ms), FrameGateVerdict::unchanged);
    EXPECT_EQ(gate.evaluate(withStatus(FrameStatus::idle), 1, true, t0 + 1s), FrameGateVerdict::unchanged);
    EXPECT_EQ(gate.evaluate(withStatus(FrameStatus::idle), 1, false, t0 + 1s), FrameGateVerdict::revalidateCarried);
    EXPECT_TRUE(gate.lastAdmissionWasRevalidation);
    EXPECT_FALSE(gate.revalidationRequested);
    EXPECT_FALSE(gate.revalidationRequestedAt.has_value());
}

TEST(ScreenFrameGate, AnUnchangedCompleteFrameIsAdmittedAtOnceForARevalidation)
{
    for (const bool roundInFlight : {false, true}) {
        ScreenFrameGate gate;
        gate.evaluate(complete(uniform(100)), 1, false, t0);
        gate.requestRevalidation(t0 + 1ms);
        EXPECT_EQ(gate.evaluate(complete(uniform(100)), 1, roundInFlight, t0 + 2ms),
                  roundInFlight ? FrameGateVerdict::deferToPending : FrameGateVerdict::admit);
        EXPECT_TRUE(gate.lastAdmissionWasRevalidation);
        EXPECT_FALSE(gate.revalidationRequested);
    }
}

TEST(ScreenFrameGate, ThreeEmptyRoundsThrottleChangesToOneASecond)
{
    ScreenFrameGate gate;
    gate.evaluate(complete(uniform(0)), 1, false, t0);
    gate.consecutiveEmptyRounds = 3;
    EXPECT_EQ(gate.evaluate(complete(uniform(50)), 1, false, t0 + 400ms), FrameGateVerdict::throttled);
    EXPECT_EQ(gate.lastFingerprint, ScreenContentFingerprint::make(uniform(0))) << "the change is still seen later";
    EXPECT_EQ(gate.evaluate(complete(uniform(50)), 1, false, t0 + 1s), FrameGateVerdict::admit);

    ScreenFrameGate twice;
    twice.evaluate(complete(uniform(0)), 1, false, t0);
    twice.consecutiveEmptyRounds = 2;
    EXPECT_EQ(twice.evaluate(complete(uniform(50)), 1, false, t0 + 400ms), FrameGateVerdict::admit);
}

TEST(ScreenFrameGate, ResetKeepsOnlyTheThreshold)
{
    ScreenFrameGate gate;
    gate.changeThreshold = 4;
    gate.evaluate(complete(uniform(0)), 1, true, t0);
    gate.requestRevalidation(t0);
    gate.consecutiveEmptyRounds = 5;
    gate.reset();
    EXPECT_FALSE(gate.lastFingerprint.has_value());
    EXPECT_FALSE(gate.hasPendingChange);
    EXPECT_FALSE(gate.revalidationRequested);
    EXPECT_EQ(gate.consecutiveEmptyRounds, 0);
    EXPECT_EQ(gate.changeThreshold, 4);
}

}  // namespace
}  // namespace velmora::screen
