// The snapshot value: which snapshots are valid, and the file form that reads back unchanged.

#include "pricing_fixtures.hpp"
#include "usage/pricing/pricing_snapshot.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::usage {
namespace {

using namespace testing;

const PricingOrigins& origins() { return PricingOrigins::publicSite(); }

TEST(PricingSource, TheLiteLLMSourceOnThePublicSite)
{
    const auto source = PricingSourceIdentity::liteLLM(origins());
    EXPECT_EQ(source.repository, "BerriAI/litellm");
    EXPECT_EQ(source.branch, "litellm_internal_staging");
    EXPECT_EQ(source.browserURL,
              "https://github.com/BerriAI/litellm/blob/litellm_internal_staging/model_prices_and_context_window.json");
    EXPECT_EQ(source.commitsAPI,
              "https://api.github.com/repos/BerriAI/litellm/commits?"
              "path=model_prices_and_context_window.json&sha=litellm_internal_staging&per_page=1");
    EXPECT_EQ(source.payloadURL(origins(), shaA),
              "https://raw.githubusercontent.com/BerriAI/litellm/" + shaA + "/model_prices_and_context_window.json");
    EXPECT_EQ(PricingSourceIdentity::liteLLM(loopbackOrigins(8080)).commitsAPI.substr(0, 48),
              "http://127.0.0.1:8080/repos/BerriAI/litellm/comm");
}

TEST(PricingSnapshotValidity, EachRuleOnItsOwn)
{
    struct Case {
        const char* name;
        std::function<void(PricingSnapshot&)> change;
        bool valid;
    };
    const std::string tag4096(4096, 'x');
    const Case cases[] = {
        {"sample", [](auto&) {}, true},
        {"another branch", [](auto& s) { s.identity.source.branch = "main"; }, false},
        {"upper-case commit in both places",
         [](auto& s) {
             for (auto& c : s.identity.commitSHA)
                 c = static_cast<char>(std::toupper(c));
             s.version.commitSHA = s.identity.commitSHA;
             s.version.commitHTMLURL.reset();
         },
         true},
        {"version commit differs in letter case only",
         [](auto& s) {
             s.version.commitSHA = s.identity.commitSHA;
             s.version.commitSHA[10] = 'A';
             s.identity.commitSHA[10] = 'a';
         },
         false},
        {"39 digits",
         [](auto& s) {
             s.identity.commitSHA.pop_back();
             s.version.commitSHA.pop_back();
             s.version.commitHTMLURL.reset();
         },
         false},
        {"41 digits",
         [](auto& s) {
             s.identity.commitSHA += "0";
             s.version.commitSHA += "0";
             s.version.commitHTMLURL.reset();
         },
         false},
        {"a g",
         [](auto& s) {
             s.identity.commitSHA[0] = 'g';
             s.version.commitSHA[0] = 'g';
             s.version.commitHTMLURL.reset();
         },
         false},
        {"10000 records",
         [](auto& s) {
             s.records.clear();
             for (int i = 0; i < 10000; ++i)
                 s.records.push_back({"m" + std::to_string(i), {}});
         },
         true},
        {"10001 records",
         [](auto& s) {
             s.records.clear();
             for (int i = 0; i < 10001; ++i)
                 s.records.push_back({"m" + std::to_string(i), {}});
         },
         false},
        {"available without date", [](auto& s) { s.version.dataDate.reset(); }, false},
        {"unavailable with date", [](auto& s) { s.version.dateStatus = PricingDateStatus::unavailable; }, false},
        {"unavailable without date",
         [](auto& s) {
             s.version.dataDate.reset();
             s.version.dateStatus = PricingDateStatus::unavailable;
         },
         true},
        {"commit page in other letter case",
         [](auto& s) { s.version.commitHTMLURL = "https://github.com/berriai/LITELLM/commit/" + shaA; }, true},
        {"commit page with upper-case commit",
         [](auto& s) {
             std::string upper = shaA;
             for (auto& c : upper)
                 c = static_cast<char>(std::toupper(c));
             s.version.commitHTMLURL = "https://github.com/BerriAI/litellm/commit/" + upper;
         },
         true},
        {"commit page with port",
         [](auto& s) { s.version.commitHTMLURL = "https://github.com:8443/BerriAI/litellm/commit/" + shaA; }, true},
        {"commit page with query", [](auto& s) { *s.version.commitHTMLURL += "?diff=split"; }, false},
        {"commit page with fragment", [](auto& s) { *s.version.commitHTMLURL += "#top"; }, false},
        {"commit page over http",
         [](auto& s) { s.version.commitHTMLURL = "http://github.com/BerriAI/litellm/commit/" + shaA; }, false},
        {"commit page on another host",
         [](auto& s) { s.version.commitHTMLURL = "https://gitlab.com/BerriAI/litellm/commit/" + shaA; }, false},
        {"commit page of another commit",
         [](auto& s) { s.version.commitHTMLURL = "https://github.com/BerriAI/litellm/commit/" + shaB; }, false},
        {"commit page with user",
         [](auto& s) { s.version.commitHTMLURL = "https://me@github.com/BerriAI/litellm/commit/" + shaA; }, false},
        {"no commit page", [](auto& s) { s.version.commitHTMLURL.reset(); }, true},
        {"entity tag of 4096 bytes", [&](auto& s) { s.payloadETag = tag4096; }, true},
        {"entity tag of 4097 bytes", [&](auto& s) { s.metadataETag = tag4096 + "x"; }, false},
        {"entity tag with line feed", [](auto& s) { s.payloadETag = "a\nb"; }, false},
        {"entity tag with carriage return", [](auto& s) { s.metadataETag = "a\rb"; }, false},
        {"empty entity tag", [](auto& s) { s.metadataETag = ""; }, true},
        {"key of 512 bytes", [](auto& s) { s.records[0].sourceModelKey = std::string(512, 'k'); }, true},
        {"key of 513 bytes", [](auto& s) { s.records[0].sourceModelKey = std::string(513, 'k'); }, false},
        {"empty key", [](auto& s) { s.records[0].sourceModelKey = ""; }, false},
        {"key twice", [](auto& s) { s.records[1].sourceModelKey = s.records[0].sourceModelKey; }, false},
        {"key twice in two normalisation forms",
         [](auto& s) {
             s.records[0].sourceModelKey = "mod\u00e8le";
             s.records[1].sourceModelKey = "mode\u0300le";
         },
         false},
        {"zero price", [](auto& s) { s.records[0].prices[0].amountUSD = 0; }, true},
        {"negative price", [](auto& s) { s.records[0].prices[0].amountUSD = amount("-0.01"); }, false},
        {"NaN price", [](auto& s) { s.records[0].prices[0].amountUSD = std::numeric_limits<Decimal>::quiet_NaN(); },
         false},
        {"one slot twice with two units",
         [](auto& s) {
             auto twin = s.records[0].prices[0];
             twin.unit = PricingUnit::usdPerSecond;
             s.records[0].prices.push_back(twin);
         },
         false},
        {"one slot in two records", [](auto& s) { s.records[1].prices = s.records[0].prices; }, true},
        {"record without prices", [](auto& s) { s.records[0].prices.clear(); }, true},
    };
    for (const auto& c : cases) {
        auto snapshot = sampleSnapshot(origins());
        c.change(snapshot);
        EXPECT_EQ(snapshot.isValid(origins()), c.valid) << c.name;
    }
}

TEST(PricingSnapshotJSON, TheFileFormReadsBackEqual)
{
    auto snapshot = sampleSnapshot(origins());
    snapshot.records[0].prices[0].amountUSD = amount("123456789012345678901234567890.0000000000000000001");
    snapshot.lastSuccessfulRefreshAt = Date{0.1 + 0.2};
    const std::string text = encodePricingSnapshot(snapshot);
    // Compact, sorted, "/" escaped, amounts bare with their digits.
    EXPECT_TRUE(text.starts_with(
        R"({"fetchedAt":790000000.1234568,"freshness":"fresh","generation":1,"identity":{"commitSHA":)"))
        << text;
    EXPECT_NE(text.find(R"("browserURL":"https:\/\/github.com\/BerriAI\/)"), std::string::npos);
    EXPECT_NE(text.find(R"("amountUSD":123456789012345678901234567890.0000000000000000001,)"), std::string::npos);
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(decodePricingSnapshot(text), snapshot);

    // A reader takes "/" unescaped too, and keys in any order, and ignores unknown keys.
    std::string plain = text;
    for (auto at = plain.find("\\/"); at != std::string::npos; at = plain.find("\\/"))
        plain.erase(at, 1);
    plain.insert(1, R"("unknown":{"x":[1]},)");
    EXPECT_EQ(decodePricingSnapshot(plain), snapshot);
}

TEST(PricingSnapshotJSON, AbsentTagsAreLeftOutAndBadDocumentsFailWhole)
{
    auto snapshot = sampleSnapshot(origins());
    snapshot.metadataETag.reset();
    snapshot.payloadETag.reset();
    const std::string text = encodePricingSnapshot(snapshot);
    EXPECT_EQ(text.find("ETag"), std::string::npos);
    EXPECT_EQ(decodePricingSnapshot(text), snapshot);

    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string copy = text;
        copy.replace(copy.find(from), from.size(), to);
        return copy;
    };
    for (const auto& broken :
         {replaced(R"("freshness":"fresh")", R"("freshness":"old")"),
          replaced(R"("generation":1)", R"("generation":-1)"), replaced(R"("generation":1)", R"("generation":"1")"),
          replaced(R"("amountUSD":0.3)", R"("amountUSD":"0.3")"), replaced(R"("freshness":"fresh",)", ""),
          replaced(R"("generation":1)", R"("generation":1,"generation":2)"), std::string("[]"), std::string("")}) {
        EXPECT_THROW(decodePricingSnapshot(broken), json::DecodeError) << broken;
    }
}

TEST(PricingSnapshotEquality, DatesExactlyAmountsByValue)
{
    auto a = sampleSnapshot(origins());
    auto b = a;
    b.records[0].prices[0].amountUSD = amount("0.30");
    EXPECT_EQ(a, b);
    b.lastSuccessfulRefreshAt = a.lastSuccessfulRefreshAt.adding(0.001);
    EXPECT_NE(a, b);
}

TEST(PricingRefreshResult, TheSnapshotEachCaseCarries)
{
    const auto snapshot = sampleSnapshot(origins());
    EXPECT_EQ(PricingRefreshResult::failed(PricingRefreshFailure::payloadRejected, std::nullopt).snapshot(),
              std::nullopt);
    EXPECT_EQ(PricingRefreshResult::stale(snapshot).snapshot(), snapshot);
    EXPECT_EQ(PricingRefreshResult::failed(PricingRefreshFailure::payloadRejected, snapshot).snapshot(), snapshot);
    EXPECT_NE(PricingRefreshResult::failed(PricingRefreshFailure::payloadRejected, snapshot),
              PricingRefreshResult::failed(PricingRefreshFailure::invalidMetadata, snapshot));
}

TEST(PricingCommitSHA, FortyHexadecimalDigitsInEitherCase)
{
    EXPECT_TRUE(isValidCommitSHA(shaA));
    EXPECT_TRUE(isValidCommitSHA("0123456789ABCDEF0123456789ABCDEF01234567"));
    EXPECT_FALSE(isValidCommitSHA(shaA.substr(1)));
    EXPECT_FALSE(isValidCommitSHA(shaA + "0"));
    EXPECT_FALSE(isValidCommitSHA("g" + shaA.substr(1)));
}

}  // namespace
}  // namespace velmora::usage
