#include "state/presentation/windows/release_catalog.hpp"

#include "diagnostics/report/build_info.hpp"
#include "diagnostics/report/error_report.hpp"
#include "state/presentation/windows/about_presentation.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::presentation {
namespace {

TEST(ReleaseVersionTest, ParsesOnlyThreeNonNegativeDecimalPieces)
{
    struct Case {
        std::string text;
        std::optional<ReleaseVersion> expected;
    };
    const ReleaseVersion two{2, 0, 0};
    const Case cases[] = {
        {"2.0.0", two},
        {"02.00.000", two},
        {"+2.0.0", two},
        {"1.10.3", ReleaseVersion{1, 10, 3}},
        {"9223372036854775807.0.0", ReleaseVersion{INT64_MAX, 0, 0}},
        {"2.0", std::nullopt},
        {"2.0.0.1", std::nullopt},
        {"2..0", std::nullopt},
        {"2.0.0.", std::nullopt},
        {".2.0", std::nullopt},
        {"", std::nullopt},
        {"2.0.-1", std::nullopt},
        {"2.0.0-beta", std::nullopt},
        {" 2.0.0", std::nullopt},
        {"2.0.0 ", std::nullopt},
        {"2.+-1.0", std::nullopt},
        {"2.++1.0", std::nullopt},
        {"2.0x1.0", std::nullopt},
        {"9223372036854775808.0.0", std::nullopt},
        {"2.0.１", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReleaseVersion::parse(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ReleaseVersionTest, OrdersNumbersAsIntegersAndPrintsWithoutLeadingZeros)
{
    const auto v190 = *ReleaseVersion::parse("1.9.0");
    const auto v1100 = *ReleaseVersion::parse("1.10.0");
    const auto v200 = *ReleaseVersion::parse("02.0.0");
    EXPECT_LT(v190, v1100);
    EXPECT_LT(v1100, v200);
    EXPECT_GT(v200, v190);
    EXPECT_EQ(v1100.description(), "1.10.0");
    EXPECT_EQ(v200.description(), "2.0.0");
}

TEST(ReleaseCatalogTest, ThirtyEightReleasesNewestFirstWithSixtyTwoNotes)
{
    const auto& catalog = releaseCatalog();
    ASSERT_EQ(catalog.size(), 38u);
    EXPECT_EQ(&catalog, &releaseCatalog());
    EXPECT_EQ(catalog.front().version, (ReleaseVersion{2, 0, 0}));
    EXPECT_EQ(catalog.front().date, (ReleaseDate{2026, 8, 16}));
    EXPECT_EQ(catalog.back().version, (ReleaseVersion{0, 0, 1}));
    EXPECT_EQ(catalog.back().date, (ReleaseDate{2026, 7, 15}));
    std::size_t notes = 0;
    for (std::size_t index = 0; index < catalog.size(); ++index) {
        const auto& release = catalog[index];
        EXPECT_GE(release.notes.size(), 1u) << release.version.description();
        EXPECT_LE(release.notes.size(), 3u) << release.version.description();
        notes += release.notes.size();
        for (const auto& note : release.notes)
            EXPECT_FALSE(note.text.empty());
        if (index > 0) {
            EXPECT_LT(release.version, catalog[index - 1].version) << release.version.description();
            EXPECT_LE(release.date, catalog[index - 1].date) << release.version.description();
        }
    }
    EXPECT_EQ(notes, 62u);
    // Quoted pieces of a note are joined with nothing between them.
    EXPECT_EQ(catalog.front().notes.front().text,
              "新增「畫面翻譯」：框選影片、簡報或軟體介面中的文字，即可在原位置持續顯示譯文。");
    EXPECT_EQ(catalog.front().notes.front().category, ChangeCategory::newFeature);
}

// The build is the newest release of its notes: About, the report and the notes' badge read one
// version, and the build number counts the releases.
TEST(ReleaseCatalogTest, TheBuildIsTheNewestRelease)
{
    const auto& newest = releaseCatalog().front();
    EXPECT_EQ(ReleaseVersion::installed(), newest.version);
    EXPECT_EQ(aboutVersionText(), "2.0.0");
    EXPECT_EQ(diagnostics::buildNumber(), std::to_string(releaseCatalog().size()));
    EXPECT_EQ(diagnostics::applicationVersionText(), "2.0.0 (38)");
    EXPECT_EQ(diagnostics::SafeAppEnvironment::current().appVersion, "2.0.0");
    EXPECT_EQ(releaseHeaderAccessibilityLabel(newest, ReleaseVersion::installed()),
              "版本 2.0.0，2026 年 8 月 16 日，目前使用中");
}

TEST(ReleaseCatalogTest, DatesAndLabelsAsTheWindowReadsThem)
{
    const auto& first = releaseCatalog().front();
    EXPECT_EQ(first.date.displayText(), "2026 年 8 月 16 日");
    EXPECT_EQ(releaseHeaderAccessibilityLabel(first, ReleaseVersion{2, 0, 0}),
              "版本 2.0.0，2026 年 8 月 16 日，目前使用中");
    // Only an exact match marks the release.
    EXPECT_EQ(releaseHeaderAccessibilityLabel(first, ReleaseVersion{2, 0, 1}), "版本 2.0.0，2026 年 8 月 16 日");
    EXPECT_EQ(releaseHeaderAccessibilityLabel(first, std::nullopt), "版本 2.0.0，2026 年 8 月 16 日");
    EXPECT_EQ(changeNoteAccessibilityLabel({ChangeCategory::fix, "修好了。"}), "修正：修好了。");
}

TEST(ChangeCategoryTest, TitlesSymbolsAndTintsPerAppearance)
{
    struct Case {
        ChangeCategory category;
        std::string_view title, symbol;
        Rgb light, dark;
    };
    const Case cases[] = {
        {ChangeCategory::newFeature, "新功能", "sparkles", {0.082, 0.451, 0.278}, {0.188, 0.82, 0.345}},
        {ChangeCategory::improvement, "改善", "arrow.up.circle", {0.043, 0.369, 0.843}, {0.0, 0.569, 1.0}},
        {ChangeCategory::fix, "修正", "wrench.adjustable", {0.494, 0.133, 0.808}, {0.78, 0.49, 1.0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(categoryTitle(c.category), c.title);
        EXPECT_EQ(categorySymbol(c.category), c.symbol);
        EXPECT_EQ(categoryTint(c.category, Appearance::light), c.light) << c.title;
        EXPECT_EQ(categoryTint(c.category, Appearance::dark), c.dark) << c.title;
    }
}

}  // namespace
}  // namespace velmora::presentation
