#include "capture/catalog/catalog_values.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora::capture {
namespace {

using core::SafeSourceFailureCategory;

TEST(CatalogValues, RawStringsReadBackExactlyAndNothingElse)
{
    for (auto kind : allTransportKinds)
        EXPECT_EQ(transportKindFromString(toString(kind)), kind);
    EXPECT_EQ(toString(TransportKind::virtualDevice), "virtual");
    struct Case {
        std::string text;
        std::optional<TransportKind> transport;
        std::optional<CatalogFreshness> freshness;
    };
    const std::vector<Case> cases = {
        {"usb", TransportKind::usb, std::nullopt}, {"USB", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},          {"fresh", std::nullopt, CatalogFreshness::fresh},
        {"Fresh", std::nullopt, std::nullopt},     {"refreshing", std::nullopt, CatalogFreshness::refreshing},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transportKindFromString(c.text), c.transport) << c.text;
        EXPECT_EQ(catalogFreshnessFromString(c.text), c.freshness) << c.text;
    }
    EXPECT_EQ(allTransportKinds,
              (std::array{TransportKind::builtIn, TransportKind::usb, TransportKind::bluetooth,
                          TransportKind::virtualDevice, TransportKind::other}));
}

LogicalApplicationCandidate candidate()
{
    return LogicalApplicationCandidate{
        {"org.example.Player", "Player"}, "Player",    {300, 100, 200}, {"org.example.Player"}, {7, 9},
        SourceAvailability::available(),  std::nullopt};
}

TEST(CatalogValues, SetsCompareAsSetsAndListsInOrder)
{
    auto a = candidate();
    auto b = candidate();
    b.mainProcessIDs = {200, 300, 100};  // inserted in another order
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<LogicalApplicationCandidate>{}(a), std::hash<LogicalApplicationCandidate>{}(b));

    auto reordered = candidate();
    reordered.captureProcessObjectIDs = {9, 7};
    EXPECT_NE(a, reordered);

    auto emptyText = candidate();
    emptyText.disambiguationText = "";
    EXPECT_NE(a, emptyText) << "an absent text differs from an empty one";
    EXPECT_NE(std::hash<LogicalApplicationCandidate>{}(a), std::hash<LogicalApplicationCandidate>{}(emptyText));

    EXPECT_NE(SourceAvailability::unavailable(SafeSourceFailureCategory::sourceUnavailable),
              SourceAvailability::unavailable(std::nullopt));
}

TEST(CatalogValues, SnapshotsOfTwoRefreshesDifferEvenWithTheSameContent)
{
    SourceCatalogSnapshot first{.observationEpoch = 1, .generation = 4, .applications = {candidate()}};
    auto second = first;
    second.generation = 5;
    EXPECT_NE(first, second);
    EXPECT_NE(std::hash<SourceCatalogSnapshot>{}(first), std::hash<SourceCatalogSnapshot>{}(second));
    EXPECT_EQ(std::hash<SourceCatalogSnapshot>{}(first),
              std::hash<SourceCatalogSnapshot>{}(SourceCatalogSnapshot(first)));
}

}  // namespace
}  // namespace velmora::capture
