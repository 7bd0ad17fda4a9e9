#include "screen/gate/content_fingerprint.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace velmora::screen {

namespace {

constexpr int cellsPerSide = 16;

// How the pixels of an axis `length` pixels long fall into 16 cells, in units that make a pixel 16
// long and a cell `length` long: a pixel's overlaps with its cells sum to 16, and a cell's
// overlaps with its pixels to `length`.
struct AxisShares {
    std::vector<int> offsets;  // pixel p's shares are entries offsets[p] .. offsets[p + 1]
    std::vector<int> cells;
    std::vector<std::int64_t> weights;

    explicit AxisShares(int length)
    {
        offsets.reserve(static_cast<std::size_t>(length) + 1);
        for (std::int64_t p = 0; p < length; ++p) {
            offsets.push_back(static_cast<int>(cells.size()));
            const std::int64_t begin = cellsPerSide * p;
            const std::int64_t end = begin + cellsPerSide;
            for (std::int64_t c = begin / length; c < cellsPerSide && c * length < end; ++c) {
                const std::int64_t overlap = std::min(end, (c + 1) * length) - std::max(begin, c * length);
                if (overlap > 0) {
                    cells.push_back(static_cast<int>(c));
                    weights.push_back(overlap);
                }
            }
        }
        offsets.push_back(static_cast<int>(cells.size()));
    }
};

}  // namespace

// The pixels of one cell along an axis: those wholly inside it, counted 16 each, and at most one
// shared pixel at each end with its overlap.
struct CellColumns {
    int fullBegin = 0;
    int fullEnd = 0;
    int partialCount = 0;
    std::array<std::pair<int, std::int64_t>, 2> partial{};
};

std::array<CellColumns, cellsPerSide> cellColumns(const AxisShares& shares, int length)
{
    std::array<CellColumns, cellsPerSide> cells{};
    for (auto& cell : cells)
        cell.fullBegin = length;
    for (int p = 0; p < length; ++p) {
        for (int share = shares.offsets[p]; share < shares.offsets[p + 1]; ++share) {
            auto& cell = cells[static_cast<std::size_t>(shares.cells[share])];
            if (shares.weights[share] == cellsPerSide) {
                cell.fullBegin = std::min(cell.fullBegin, p);
                cell.fullEnd = std::max(cell.fullEnd, p + 1);
            } else {
                cell.partial[static_cast<std::size_t>(cell.partialCount++)] = {p, shares.weights[share]};
            }
        }
    }
    for (auto& cell : cells)
        cell.fullEnd = std::max(cell.fullEnd, cell.fullBegin);
    return cells;
}

std::optional<ScreenContentFingerprint> ScreenContentFingerprint::make(const platform::image::Image& image)
{
    if (image.empty())
        return std::nullopt;
    const int width = image.width();
    const int height = image.height();
    const AxisShares columns(width);
    const AxisShares rows(height);
    // Wide enough that a pixel touches at most two cells: each cell is a run of whole pixels and
    // its two ends, summed without a multiplication per pixel.
    const bool fast = width >= cellsPerSide;
    std::array<CellColumns, cellsPerSide> spans{};
    if (fast)
        spans = cellColumns(columns, width);
    // Luma times 1000 (Rec. 601 weights 0.299, 0.587, 0.114), weighted by both overlaps.
    std::array<std::int64_t, cellsPerSide * cellsPerSide> sums{};
    std::array<std::int64_t, cellsPerSide> rowSums{};
    std::vector<std::int32_t> luma(static_cast<std::size_t>(width));
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* pixel = image.row(y);
        for (int x = 0; x < width; ++x)
            luma[static_cast<std::size_t>(x)] = 299 * pixel[4 * x] + 587 * pixel[4 * x + 1] + 114 * pixel[4 * x + 2];
        if (fast) {
            for (std::size_t c = 0; c < cellsPerSide; ++c) {
                const auto& span = spans[c];
                std::int64_t whole = 0;
                for (int x = span.fullBegin; x < span.fullEnd; ++x)
                    whole += luma[static_cast<std::size_t>(x)];
                std::int64_t sum = whole * cellsPerSide;
                for (int i = 0; i < span.partialCount; ++i)
                    sum += luma[static_cast<std::size_t>(span.partial[static_cast<std::size_t>(i)].first)] *
                        span.partial[static_cast<std::size_t>(i)].second;
                rowSums[c] = sum;
            }
        } else {
            rowSums.fill(0);
            for (int x = 0; x < width; ++x) {
                for (int share = columns.offsets[x]; share < columns.offsets[x + 1]; ++share)
                    rowSums[static_cast<std::size_t>(columns.cells[share])] +=
                        luma[static_cast<std::size_t>(x)] * columns.weights[share];
            }
        }
        for (int share = rows.offsets[y]; share < rows.offsets[y + 1]; ++share) {
            std::int64_t* cellRow = &sums[static_cast<std::size_t>(rows.cells[share] * cellsPerSide)];
            const std::int64_t weight = rows.weights[share];
            for (int c = 0; c < cellsPerSide; ++c)
                cellRow[c] += rowSums[static_cast<std::size_t>(c)] * weight;
        }
    }
    const std::int64_t denominator = std::int64_t{width} * height * 1000;
    ScreenContentFingerprint fingerprint;
    fingerprint.cells.reserve(sums.size());
    for (const std::int64_t sum : sums)
        fingerprint.cells.push_back(
            static_cast<std::uint8_t>(std::min<std::int64_t>((sum + denominator / 2) / denominator, 255)));
    return fingerprint;
}

double ScreenContentFingerprint::distance(const ScreenContentFingerprint& to) const
{
    if (to.cells.empty() || to.cells.size() != cells.size())
        return 255.0;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < cells.size(); ++i)
        total += std::abs(int{cells[i]} - int{to.cells[i]});
    return static_cast<double>(total) / static_cast<double>(cells.size());
}

}  // namespace velmora::screen
