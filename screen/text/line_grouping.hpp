// Joins the lines recognised in one frame into blocks: columns of lines stacked top to bottom whose
// left edges line up, that overlap horizontally, stand close, have alike heights and about the
// same background. Lines side by side on one row are never joined directly. The result does not
// depend on the order the recogniser delivered the lines in, exact ties aside.
#pragma once

#include "screen/text/appearance_inference.hpp"
#include "screen/text/recognized_text.hpp"

#include <optional>
#include <vector>

namespace velmora::screen {

struct LineGroupingTolerances {
    double leftEdgeTolerance = 12.0;  // points between left edges
    double minimumHorizontalOverlap = 0.5;  // of the narrower width
    double heightTolerance = 0.45;  // of the taller height; also sets the split ratio
    double maximumVerticalGapRatio = 1.6;  // times the taller height
    double colorTolerance = 0.35;  // normalised RGB distance of backgrounds in one block
};

namespace LineGrouping {

// Blocks in reading order (top edge, then left edge, ...), each with the fallback appearance and no
// language. `backgrounds` holds one optional sample per line by index; missing entries count as
// absent.
std::vector<RecognizedTextBlock> group(const std::vector<RecognizedLine>& lines,
                                       const std::vector<std::optional<SampledBackground>>& backgrounds,
                                       const LineGroupingTolerances& tolerances = {});

}  // namespace LineGrouping

}  // namespace velmora::screen
