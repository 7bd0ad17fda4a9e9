// One refresh through a scripted transport: which requests go out, and what every answer leads to.

#include "pricing_fixtures.hpp"
#include "test_support/main_thread.hpp"
#include "usage/pricing/pricing_catalog_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace velmora::usage {
namespace {

using namespace testing;
using Failure = PricingRefreshFailure;
using Case = PricingRefreshResult::Case;

const Date now{8e8};

class ServiceTest : public ::testing::Test {
public:
    runtime::TestMainThread main;
    PricingOrigins origins = PricingOrigins::publicSite();
    std::shared_ptr<PricingSnapshotStore> store;
    std::shared_ptr<ScriptedTransport> transport;

    // Answers for the metadata and the payload requests, in order; the last one repeats.
    std::vector<std::function<PricingHTTPResponse(const PricingHTTPRequest&)>> metadata;
    std::vector<std::function<PricingHTTPResponse(const PricingHTTPRequest&)>> payload;

    void SetUp() override { useStore(std::nullopt); }

    void useStore(std::optional<PricingSnapshot> snapshot)
    {
        store = PricingSnapshotStore::make(main.executor(), origins, std::move(snapshot), std::nullopt);
        transport = std::make_shared<ScriptedTransport>([this](const PricingHTTPRequest& request) {
            auto& list = request.kind.kind == PricingHTTPRequestKind::Case::metadata ? metadata : payload;
            const auto sent = std::count_if(requestsSoFar.begin(), requestsSoFar.end(),
                                            [&](auto kind) { return kind == request.kind.kind; });
            requestsSoFar.push_back(request.kind.kind);
            if (list.empty())
                throw std::runtime_error("no answer scripted");
            return list[std::min<std::size_t>(static_cast<std::size_t>(sent), list.size() - 1)](request);
        });
    }

    static std::function<PricingHTTPResponse(const PricingHTTPRequest&)> with(PricingHTTPResponse response)
    {
        return [response](const PricingHTTPRequest&) { return response; };
    }

    PricingRefreshResult refresh()
    {
        const auto service = PricingCatalogService::standard(origins, store, transport);
        return main.run(service.refresh(now));
    }

    std::vector<PricingHTTPRequest> sent() const { return transport->requests(); }

    // A stored fresh snapshot of generation 1 pinned to `sha`.
    PricingSnapshot stored(std::string sha = shaA)
    {
        auto snapshot = sampleSnapshot(origins, std::move(sha));
        useStore(snapshot);
        return snapshot;
    }

    std::vector<PricingHTTPRequestKind::Case> requestsSoFar;
};

TEST_F(ServiceTest, AFirstRefreshPublishesGenerationOne)
{
    metadata = {with(answer(200, commitAnswer(origins, shaA), "\"m1\""))};
    payload = {with(answer(200, samplePriceTable, "\"p1\""))};
    const auto result = refresh();
    ASSERT_EQ(result.kind, Case::published);
    const auto& snapshot = *result.snapshot();
    EXPECT_EQ(snapshot.generation, 1u);
    EXPECT_EQ(snapshot.fetchedAt, now);
    EXPECT_EQ(snapshot.lastSuccessfulRefreshAt, now);
    EXPECT_EQ(snapshot.freshness, PricingSnapshotFreshness::fresh);
    EXPECT_EQ(snapshot.metadataETag, "\"m1\"");
    EXPECT_EQ(snapshot.payloadETag, "\"p1\"");
    EXPECT_EQ(snapshot.identity.commitSHA, shaA);
    EXPECT_EQ(snapshot.version.commitHTMLURL, commitPage(origins, shaA));
    EXPECT_EQ(snapshot.version.dataDate, parseISO8601("2025-01-31T12:00:00Z"));
    EXPECT_EQ(snapshot.records.size(), 4u);
    EXPECT_EQ(main.run(store->snapshot()), snapshot);

    const auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0],
              (PricingHTTPRequest{PricingHTTPRequestKind::metadata(),
                                  PricingSourceIdentity::liteLLM(origins).commitsAPI, std::nullopt}));
    EXPECT_EQ(requests[1],
              (PricingHTTPRequest{PricingHTTPRequestKind::payload(shaA),
                                  PricingSourceIdentity::liteLLM(origins).payloadURL(origins, shaA), std::nullopt}));
}

TEST_F(ServiceTest, AnUnchangedCommitIsConfirmedWithoutDownload)
{
    const auto before = stored();
    metadata = {with(answer(304, "", "\"m2\""))};
    const auto result = refresh();
    ASSERT_EQ(result.kind, Case::notModified);
    EXPECT_EQ(result.snapshot()->lastSuccessfulRefreshAt, now);
    EXPECT_EQ(result.snapshot()->metadataETag, "\"m2\"");
    EXPECT_EQ(result.snapshot()->generation, before.generation);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].ifNoneMatch, before.metadataETag);
}

TEST_F(ServiceTest, ANewMetadataTagForTheSameCommitAsksForTheFileConditionally)
{
    const auto before = stored();
    metadata = {with(answer(200, commitAnswer(origins, shaA), "\"m3\""))};
    payload = {with(answer(304, "", "\"p-other\""))};
    const auto result = refresh();
    ASSERT_EQ(result.kind, Case::notModified);
    EXPECT_EQ(result.snapshot()->metadataETag, "\"m3\"");  // the metadata answer's tag, not the 304's
    EXPECT_EQ(result.snapshot()->payloadETag, before.payloadETag);
    EXPECT_EQ(sent().at(1).ifNoneMatch, before.payloadETag);
}

TEST_F(ServiceTest, ANewCommitDownloadsUnconditionally)
{
    stored();
    metadata = {with(answer(200, commitAnswer(origins, shaB, "2025-02-01T00:00:00+08:00")))};
    payload = {with(answer(200, samplePriceTable))};
    const auto result = refresh();
    ASSERT_EQ(result.kind, Case::published);
    EXPECT_EQ(result.snapshot()->identity.commitSHA, shaB);
    EXPECT_EQ(result.snapshot()->generation, 2u);
    EXPECT_EQ(sent().at(1).ifNoneMatch, std::nullopt);
}

TEST_F(ServiceTest, ANotModifiedWithoutSnapshotIsAskedOnceMore)
{
    metadata = {with(answer(304)), with(answer(200, commitAnswer(origins, shaA)))};
    payload = {with(answer(200, samplePriceTable))};
    EXPECT_EQ(refresh().kind, Case::published);
    ASSERT_EQ(sent().size(), 3u);
    EXPECT_EQ(sent()[1].ifNoneMatch, std::nullopt);

    useStore(std::nullopt);
    requestsSoFar.clear();
    metadata = {with(answer(304))};
    const auto twice = refresh();
    EXPECT_EQ(twice, PricingRefreshResult::failed(Failure::notModifiedWithoutValidSnapshot, std::nullopt));
    EXPECT_EQ(transport->requests().size(), 2u);

    // A repeated unconditional price file request answered 304 is a failure too.
    useStore(std::nullopt);
    requestsSoFar.clear();
    metadata = {with(answer(200, commitAnswer(origins, shaA)))};
    payload = {with(answer(304))};
    EXPECT_EQ(refresh(), PricingRefreshResult::failed(Failure::notModifiedWithoutValidSnapshot, std::nullopt));
    EXPECT_EQ(transport->requests().size(), 3u);
}

TEST_F(ServiceTest, MetadataAnswersThatNameNoCommit)
{
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
    const auto inner = [&](const std::string& sha) {
        const auto text = commitAnswer(origins, sha);
        return text.substr(1, text.size() - 2);
    };
    const auto commitWith = [&](const std::string& member) {
        return "[{\"sha\":\"" + shaA + "\"," + std::string(member) +
            "\"commit\":{\"committer\":{\"date\":\"2025-01-31T12:00:00Z\"}}}]";
    };
    struct Row {
        const char* name;
        PricingHTTPResponse metadataAnswer;
        std::optional<Failure> failure;  // none: published
    };
    const Row rows[] = {
        {"empty array", answer(200, "[]"), Failure::invalidMetadata},
        {"two commits", answer(200, "[" + inner(shaA) + "," + inner(shaB) + "]"), Failure::invalidMetadata},
        {"39 digits", answer(200, commitAnswer(origins, shaA.substr(1))), Failure::invalidMetadata},
        {"upper-case commit", answer(200, commitAnswer(origins, upper)), std::nullopt},
        {"fractional seconds", answer(200, commitAnswer(origins, shaA, "2025-01-31T12:00:00.5Z")),
         Failure::invalidMetadata},
        {"no zone", answer(200, commitAnswer(origins, shaA, "2025-01-31T12:00:00")), Failure::invalidMetadata},
        {"date not text", answer(200, "[{\"sha\":\"" + shaA + "\",\"commit\":{\"committer\":{\"date\":1}}}]"),
         Failure::invalidMetadata},
        {"no committer", answer(200, "[{\"sha\":\"" + shaA + "\",\"commit\":{}}]"), Failure::invalidMetadata},
        {"html_url not a URL", answer(200, commitWith(R"("html_url":"a b",)")), Failure::invalidMetadata},
        {"html_url a number", answer(200, commitWith(R"("html_url":7,)")), Failure::invalidMetadata},
        {"sha twice", answer(200, commitWith("\"sha\":\"" + shaB + "\",")), Failure::invalidMetadata},
        {"not JSON", answer(200, "<html>"), Failure::invalidMetadata},
        {"403", answer(403, commitAnswer(origins, shaA)), Failure::invalidMetadata},
        {"500", answer(500), Failure::invalidMetadata},
        {"302", answer(302), Failure::invalidMetadata},
        {"body over the cap", answer(200, commitAnswer(origins, shaA) + std::string(262144, ' ')),
         Failure::invalidMetadata},
    };
    for (const auto& row : rows) {
        useStore(std::nullopt);
        requestsSoFar.clear();
        metadata = {with(row.metadataAnswer)};
        payload = {with(answer(200, samplePriceTable))};
        const auto result = refresh();
        if (row.failure) {
            EXPECT_EQ(result, PricingRefreshResult::failed(*row.failure, std::nullopt)) << row.name;
        } else {
            ASSERT_EQ(result.kind, Case::published) << row.name;
            EXPECT_EQ(result.snapshot()->identity.commitSHA, shaA) << row.name;  // stored in lower case
        }
    }
}

TEST_F(ServiceTest, TheCommitPageIsKeptOnlyWhenItIsThisCommitsPage)
{
    const auto withURL = [&](const std::string& url) {
        return "[{\"sha\":\"" + shaA + "\",\"html_url\":\"" + url + "\",\"commit\":{\"committer\":{}}}]";
    };
    const std::string path = "/BerriAI/litellm/commit/" + shaA;
    struct Row {
        std::string url;
        bool kept;
    };
    const Row rows[] = {
        {"https://gitlab.com" + path, false},
        {"http://github.com" + path, false},
        {"https://github.com/BerriAI/litellm/commit/" + shaB, false},
        {"https://github.com/BERRIAI/LITELLM/COMMIT/" + shaA, true},
        {"https://github.com" + path + "/", true},
    };
    for (const auto& row : rows) {
        useStore(std::nullopt);
        requestsSoFar.clear();
        metadata = {with(answer(200, withURL(row.url)))};
        payload = {with(answer(200, samplePriceTable))};
        const auto result = refresh();
        ASSERT_EQ(result.kind, Case::published) << row.url;
        EXPECT_EQ(result.snapshot()->version.commitHTMLURL.has_value(), row.kept) << row.url;
        EXPECT_EQ(result.snapshot()->version.dateStatus, PricingDateStatus::unavailable);
    }
    // The right page with a query passes parsing but fails validity: the candidate is rejected.
    useStore(std::nullopt);
    metadata = {with(answer(200, withURL("https://github.com" + path + "?diff=split")))};
    EXPECT_EQ(refresh(), PricingRefreshResult::failed(Failure::payloadRejected, std::nullopt));
}

TEST_F(ServiceTest, FailuresMarkTheStoredSnapshotStaleAndRetainIt)
{
    struct Row {
        const char* name;
        std::function<void(ServiceTest&)> script;
        Failure failure;
    };
    const Row rows[] = {
        {"network down",
         [](ServiceTest& t) {
             t.metadata = {[](const auto&) -> PricingHTTPResponse { throw std::runtime_error("down"); }};
         },
         Failure::metadataUnavailable},
        {"answer from another URL",
         [](ServiceTest& t) {
             t.metadata = {[](const auto&) {
                 auto a = answer(304);
                 a.finalURL = "https://elsewhere.example/";
                 return a;
             }};
         },
         Failure::metadataUnavailable},
        {"metadata 500", [](ServiceTest& t) { t.metadata = {with(answer(500))}; }, Failure::invalidMetadata},
        {"payload 404",
         [](ServiceTest& t) {
             t.metadata = {with(answer(200, commitAnswer(t.origins, shaB)))};
             t.payload = {with(answer(404))};
         },
         Failure::payloadUnavailable},
        {"payload throws",
         [](ServiceTest& t) {
             t.metadata = {with(answer(200, commitAnswer(t.origins, shaB)))};
             t.payload = {[](const auto&) -> PricingHTTPResponse {
                 throw PricingTransportFailure(PricingTransportFailure::Case::responseTooLarge, 8388608);
             }};
         },
         Failure::payloadUnavailable},
        {"payload not JSON",
         [](ServiceTest& t) {
             t.metadata = {with(answer(200, commitAnswer(t.origins, shaB)))};
             t.payload = {with(answer(200, "not json"))};
         },
         Failure::payloadRejected},
        {"payload tag too long",
         [](ServiceTest& t) {
             t.metadata = {with(answer(200, commitAnswer(t.origins, shaB)))};
             t.payload = {with(answer(200, samplePriceTable, std::string(4097, 't')))};
         },
         Failure::payloadRejected},
        {"304 whose tag cannot be stored", [](ServiceTest& t) { t.metadata = {with(answer(304, "", "a\nb"))}; },
         Failure::notModifiedWithoutValidSnapshot},
    };
    for (const auto& row : rows) {
        const auto before = stored();
        requestsSoFar.clear();
        payload.clear();
        row.script(*this);
        auto staleBefore = before;
        staleBefore.freshness = PricingSnapshotFreshness::stale;
        EXPECT_EQ(refresh(), PricingRefreshResult::failed(row.failure, staleBefore)) << row.name;
        EXPECT_EQ(main.run(store->snapshot()), staleBefore) << row.name;
    }
}

TEST_F(ServiceTest, AnOvertakenOrOlderCandidateLeavesTheStoreAsItIs)
{
    const auto before = stored();
    metadata = {with(answer(200, commitAnswer(origins, shaB)))};
    payload = {with(answer(200, samplePriceTable))};
    transport->holdRequests(true);
    const auto service = PricingCatalogService::standard(origins, store, transport);
    std::optional<PricingRefreshResult> result;
    auto refreshing = [&]() -> runtime::Awaitable<void> { result = co_await service.refresh(now); };
    boost::asio::co_spawn(main.executor(), refreshing(), boost::asio::detached);
    ASSERT_TRUE(main.runUntil([&] { return transport->held() == 1; }));
    ASSERT_TRUE(transport->releaseOne());  // metadata
    ASSERT_TRUE(main.runUntil([&] { return transport->held() == 1; }));
    EXPECT_EQ(main.run(store->reserveGeneration()), 3u);  // a later refresh begins meanwhile
    ASSERT_TRUE(transport->releaseOne());  // payload
    ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, PricingRefreshResult::failed(Failure::candidateOlderThanCurrent, before));

    // A commit dated before the stored one.
    transport->holdRequests(false);
    requestsSoFar.clear();
    metadata = {with(answer(200, commitAnswer(origins, shaB, "1990-01-01T00:00:00Z")))};
    EXPECT_EQ(refresh(), PricingRefreshResult::failed(Failure::candidateOlderThanCurrent, before));
    EXPECT_EQ(main.run(store->snapshot()), before);
}

TEST_F(ServiceTest, AFailureOfAnOvertakenRefreshMarksNothing)
{
    const auto before = stored();
    metadata = {with(answer(500))};
    transport->holdRequests(true);
    const auto service = PricingCatalogService::standard(origins, store, transport);
    std::optional<PricingRefreshResult> result;
    auto refreshing = [&]() -> runtime::Awaitable<void> { result = co_await service.refresh(now); };
    boost::asio::co_spawn(main.executor(), refreshing(), boost::asio::detached);
    ASSERT_TRUE(main.runUntil([&] { return transport->held() == 1; }));
    main.run(store->reserveGeneration());
    transport->releaseOne();
    ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, PricingRefreshResult::failed(Failure::invalidMetadata, before));
    EXPECT_EQ(main.run(store->snapshot())->freshness, PricingSnapshotFreshness::fresh);
}

}  // namespace
}  // namespace velmora::usage
