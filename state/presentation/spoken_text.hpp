// How the views join the pieces a screen reader speaks for one element (a value, a detail, a hint)
// into one description.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::state {

// The pieces in order, each after a full stop "。", except where the text before already ends a
// sentence ("。", "！", "？"): many details are whole sentences. Empty pieces are left out.
inline std::string joinedForAccessibility(const std::vector<std::string>& pieces)
{
    constexpr std::string_view sentenceEnds[] = {"。", "！", "？"};
    std::string joined;
    for (const auto& piece : pieces) {
        if (piece.empty())
            continue;
        if (!joined.empty()) {
            bool ended = false;
            for (const auto end : sentenceEnds)
                ended = ended || joined.ends_with(end);
            if (!ended)
                joined += "。";
        }
        joined += piece;
    }
    return joined;
}

}  // namespace velmora::state
