// The session's collector: which records reach a stage's aggregator, and the frozen summaries.

#include "test_support/main_thread.hpp"
#include "usage/session/session_usage_collector.hpp"
#include "usage_records_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace velmora::usage {
namespace {

using namespace testing;
using Lifecycle = SessionProviderUsageCollector::LifecycleCase;
using models::ModelStage;

providers::ResolvedStageSnapshot stageSnapshot(ModelStage stage, Uuid assignmentID)
{
    providers::ResolvedStageSnapshot snapshot;
    auto& a = snapshot.assignment;
    a.assignmentID = assignmentID;
    a.stage = stage;
    a.profileID = models::ModelProfileID{"profile-a"};
    a.profileRevision = 9;
    a.providerID = providers::ProviderID{"openai.official.v1"};
    a.modelID = "gpt-4o-mini";
    a.capabilityFingerprint = "route-1";
    snapshot.safeDisplayName = "OpenAI";
    return snapshot;
}

ProviderUsageRecordFields transcriptionFields()
{
    auto f = recordFields();
    f.stage = ModelStage::transcription;
    f.assignmentID = transcriptionAssignment;
    f.operationKind = providers::ProviderOperationKind::finalize;
    f.metric = ProviderUsageMetric::audioDuration;
    f.unit = ProviderUsageUnit::second;
    return f;
}

class CollectorTest : public ::testing::Test {
protected:
    runtime::TestMainThread main;
    std::shared_ptr<SessionProviderUsageCollector> collector = SessionProviderUsageCollector::make(
        main.executor(), sessionID, Date{500},
        {{ModelStage::transcription, stageSnapshot(ModelStage::transcription, transcriptionAssignment)},
         {ModelStage::translation, stageSnapshot(ModelStage::translation, translationAssignment)}});

    void begin(std::int64_t epoch = 3) { main.run(collector->beginSession(epoch)); }
    void report(const ProviderUsageRecordFields& f) { main.run(collector->record(recordOf(f))); }
    std::vector<SessionUsageSummary> freeze(Date at) { return main.run(collector->freezeSummaries(at)); }
    std::vector<SessionUsageSummary> current() { return main.run(collector->currentSummaries()); }
    Lifecycle lifecycle() { return main.run(collector->lifecycle()).state; }

    std::size_t translationEntries()
    {
        auto summaries = current();
        return summaries.size() == 2 ? summaries[1].entries.size() : 0;
    }
};

TEST_F(CollectorTest, RecordsBeforeBeginAndAfterFreezeAreIgnored)
{
    report(recordFields());
    begin();
    EXPECT_EQ(translationEntries(), 0u);
    report(recordFields());
    const auto frozen = freeze(Date{900});
    ASSERT_EQ(frozen.size(), 2u);
    EXPECT_EQ(frozen[1].entries.size(), 1u);
    auto later = recordFields();
    later.operationID = uuid(2);
    report(later);
    EXPECT_EQ(current(), frozen);
}

TEST_F(CollectorTest, FreezingTwiceReturnsTheSameSummariesAndBeginningAfterwardsDoesNothing)
{
    begin();
    report(recordFields());
    const auto first = freeze(Date{900});
    const auto second = freeze(Date{950});
    EXPECT_EQ(first, second);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].endedAt, Date{900});
    begin(4);
    EXPECT_EQ(lifecycle(), Lifecycle::retired);
    EXPECT_EQ(current(), first);
}

TEST_F(CollectorTest, FreezingAnUnbegunCollectorGivesNothingForGood)
{
    EXPECT_TRUE(freeze(Date{900}).empty());
    EXPECT_TRUE(current().empty());
    EXPECT_EQ(lifecycle(), Lifecycle::retired);
}

TEST_F(CollectorTest, TwoStagesGiveTwoSummariesTranscriptionFirst)
{
    begin();
    report(recordFields());
    auto live = current();
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].assignmentID, transcriptionAssignment);
    EXPECT_EQ(live[0].availability, SessionUsageAvailability::notProvided);
    EXPECT_TRUE(live[0].entries.empty());
    EXPECT_EQ(live[1].assignmentID, translationAssignment);
    EXPECT_EQ(live[1].endedAt, std::nullopt);
    EXPECT_EQ(live[1].startedAt, Date{500});

    report(transcriptionFields());
    const auto frozen = freeze(Date{900});
    EXPECT_EQ(frozen[0].entries.size(), 1u);
    EXPECT_EQ(frozen[0].endedAt, Date{900});
}

TEST_F(CollectorTest, OnlyRecordsOfThisSessionEpochAndAssignmentCount)
{
    struct Case {
        const char* name;
        std::function<void(ProviderUsageRecordFields&)> change;
    };
    const Case cases[] = {
        {"other epoch", [](auto& f) { f.sessionEpoch = 4; }},
        {"other session", [](auto& f) { f.sessionID = uuid(9); }},
        {"other assignment", [](auto& f) { f.assignmentID = transcriptionAssignment; }},
        {"other profile", [](auto& f) { f.profileID.rawValue = "profile-b"; }},
        {"other revision", [](auto& f) { f.profileRevision = 10; }},
        {"other provider", [](auto& f) { f.providerID.rawValue = "google.gemini.official.v1"; }},
        {"other model", [](auto& f) { f.modelID = "gpt-4o"; }},
        {"other route", [](auto& f) { f.routeFingerprint = "route-2"; }},
        {"semantic probe",
         [](auto& f) {
             f.operationKind = providers::ProviderOperationKind::semanticProbe;
             f.sessionID.reset();
             f.sessionEpoch.reset();
             f.assignmentID.reset();
         }},
    };
    begin();
    for (const auto& c : cases) {
        auto f = recordFields();
        c.change(f);
        report(f);
        EXPECT_EQ(translationEntries(), 0u) << c.name;
    }
    report(recordFields());
    EXPECT_EQ(translationEntries(), 1u);
}

TEST_F(CollectorTest, ANegativeEpochLeavesTheCollectorInactive)
{
    begin(-1);
    EXPECT_EQ(lifecycle(), Lifecycle::inactive);
    report(recordFields());
    EXPECT_TRUE(current().empty());
    begin(3);
    EXPECT_EQ(lifecycle(), Lifecycle::active);
    begin(5);  // outside the contract: the first epoch stays
    auto f = recordFields();
    report(f);
    EXPECT_EQ(translationEntries(), 1u);
}

// Engines report from their own tasks while the pipeline freezes: every record lands in the
// frozen summaries or in none, and later freezes agree with the first.
TEST(CollectorConcurrency, RecordsFromManyTasksAndAFreeze)
{
    runtime::TestMainThread main;
    runtime::WorkerPool pool(3);
    auto collector = SessionProviderUsageCollector::make(
        pool.executor(), sessionID, Date{500},
        {{ModelStage::translation, stageSnapshot(ModelStage::translation, translationAssignment)}});
    main.run(collector->beginSession(3));
    constexpr int records = 200;
    std::atomic<int> finished{0};
    for (int i = 0; i < records; ++i) {
        auto f = recordFields();
        f.operationID = uuid(i + 1);
        auto work = collector->record(recordOf(f));
        boost::asio::co_spawn(pool.executor(), std::move(work), [&](std::exception_ptr) { ++finished; });
    }
    const auto frozen = main.run(collector->freezeSummaries(Date{900}));
    ASSERT_TRUE(main.runUntil([&] { return finished.load() == records; }));
    ASSERT_EQ(frozen.size(), 1u);
    EXPECT_EQ(static_cast<std::int64_t>(frozen[0].entries.size()), frozen[0].operationCount);
    EXPECT_EQ(main.run(collector->freezeSummaries(Date{950})), frozen);
    EXPECT_EQ(main.run(collector->currentSummaries()), frozen);
    pool.join();
}

}  // namespace
}  // namespace velmora::usage
