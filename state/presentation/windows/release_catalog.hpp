// The release history the application carries in its code, newest first, and the version number
// the release-notes window matches against the running build.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::presentation {

struct ReleaseVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;

    // Exactly three pieces between dots, each an optionally signed decimal 64-bit integer with
    // nothing else around it, none negative ("02.00.000" and "+2.0.0" read as 2.0.0).
    static std::optional<ReleaseVersion> parse(std::string_view text);
    // The running build's version: the project version the build was configured with.
    static std::optional<ReleaseVersion> installed();

    // "2.0.0": plain decimal, no leading zeros.
    std::string description() const;

    friend auto operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
};

struct ReleaseDate {
    std::int64_t year = 0;
    std::int64_t month = 0;
    std::int64_t day = 0;

    // "2026 年 8 月 16 日".
    std::string displayText() const;

    friend auto operator<=>(const ReleaseDate&, const ReleaseDate&) = default;
};

enum class ChangeCategory { newFeature, improvement, fix };

enum class Appearance { light, dark };

// An sRGB colour with alpha 1.
struct Rgb {
    double red = 0;
    double green = 0;
    double blue = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

std::string_view categoryTitle(ChangeCategory category);
std::string_view categorySymbol(ChangeCategory category);
Rgb categoryTint(ChangeCategory category, Appearance appearance);

struct ChangeNote {
    ChangeCategory category = ChangeCategory::newFeature;
    std::string text;
};

struct ReleaseNote {
    ReleaseVersion version;
    ReleaseDate date;
    std::vector<ChangeNote> notes;
};

// The 38 releases in display order, built on first use.
const std::vector<ReleaseNote>& releaseCatalog();

namespace release_notes_texts {
inline constexpr std::string_view title = "改版資訊";
inline constexpr std::string_view subtitle = "由新到舊列出完整的更新歷程";
inline constexpr std::string_view installedBadge = "目前使用中";
inline constexpr std::string_view emptyTitle = "沒有改版紀錄";
inline constexpr std::string_view emptyDescription = "這個版本尚未附上改版歷程。";
}  // namespace release_notes_texts

// "版本 2.0.0，2026 年 8 月 16 日" with "，目前使用中" when `installed` equals the release's version.
std::string releaseHeaderAccessibilityLabel(const ReleaseNote& release, const std::optional<ReleaseVersion>& installed);
// "新功能：" followed by the note's text.
std::string changeNoteAccessibilityLabel(const ChangeNote& note);

}  // namespace velmora::presentation
