#include "pipeline/text/caption_text.hpp"

#include "core/language/language_keys.hpp"
#include "platform/text/unicode_text.hpp"

#include <algorithm>
#include <array>

namespace velmora::pipeline {

namespace {

constexpr std::array<std::string_view, 17> leadingSet = {" ", "\t", "\n", ".",  ",", "…",  "，", "。", "、",
                                                         ";", "；", ":",  "：", "!", "！", "?",  "？"};
// The trailing set, with "…" which the trailing trim removes as well.
constexpr std::array<std::string_view, 11> trailingSet = {" ", "\t", "\n", ",", "，", "、", ";", "；", ":", "：", "…"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view character)
{
    return std::ranges::find(set, character) != set.end();
}

}  // namespace

std::string trimCaptionEdges(std::string_view text)
{
    if (text.empty())
        return {};
    const auto characters = platform::text::graphemeClusters(text);
    size_t begin = 0;
    size_t end = characters.size();
    while (begin < end && contains(leadingSet, characters[begin]))
        ++begin;
    for (;;) {
        while (end > begin && contains(trailingSet, characters[end - 1]))
            --end;
        size_t dots = 0;
        while (end - dots > begin && characters[end - dots - 1] == ".")
            ++dots;
        if (dots < 2)
            break;
        end -= dots;
    }
    if (begin == end)
        return {};
    const char* first = characters[begin].data();
    const char* last = characters[end - 1].data() + characters[end - 1].size();
    return std::string(first, last);
}

std::string convertToTraditionalChineseIfNeeded(std::string_view text, const core::LanguageTag& target)
{
    if (core::languageIdentityKey(target.rawValue) != "zh-Hant")
        return std::string(text);
    return platform::text::hansToHant(text);
}

}  // namespace velmora::pipeline
