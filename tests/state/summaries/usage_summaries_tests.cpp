// Usage cards: which summaries make one, which entries they keep and how they are named, their
// order, the metric labels, and which lists the settings window reads.
#include "platform/uuid/uuid_text.hpp"
#include "state/summaries/usage_summaries.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

namespace velmora::state {
namespace {

using models::ExecutionLocation;
using models::ModelStage;
using providers::ProcessingBoundary;
using usage::ProviderUsageMetric;

platform::Uuid usageUuid(unsigned char tag)
{
    platform::Uuid id{};
    id.data[0] = 0xab;
    id.data[15] = tag;
    return id;
}

const platform::Uuid session = usageUuid(1);

SessionUsageStageDisplayIdentity cloudIdentity(ModelStage stage, unsigned char assignment)
{
    return {session,
            usageUuid(assignment),
            stage,
            models::ModelProfileID{"cloud"},
            2,
            providers::ProviderID{"openai.official.v1"},
            "OpenAI",
            "gpt-4o-mini",
            ExecutionLocation::cloudService,
            ProcessingBoundary::publicCloud,
            "公開雲端",
            "fp-2"};
}

usage::SessionUsageSummaryEntry usageEntry(const SessionUsageStageDisplayIdentity& identity, ProviderUsageMetric metric,
                                           const char* value, std::int64_t revision = 2, std::string route = "fp-2")
{
    return *usage::SessionUsageSummaryEntry::make({identity.profileID, revision, std::move(route), identity.stage,
                                                   identity.providerID, identity.modelID, metric,
                                                   usage::ProviderUsageUnit::token, *usage::decimalFromText(value),
                                                   usage::ProviderUsageSource::providerResponse});
}

usage::SessionUsageSummary usageOf(const SessionUsageStageDisplayIdentity& identity, double startedAt,
                                   std::vector<usage::SessionUsageSummaryEntry> entries = {})
{
    usage::SessionUsageSummary summary;
    summary.sessionID = identity.sessionID;
    summary.assignmentID = identity.assignmentID;
    summary.startedAt = Date{startedAt};
    summary.endedAt = Date{startedAt + 60};
    summary.entries = std::move(entries);
    summary.operationCount = 3;
    summary.requestCount = 4;
    summary.retryCount = 1;
    summary.availability = usage::SessionUsageAvailability::partiallyAvailable;
    return summary;
}

TEST(UsageCards, OnlyCloudStagesOfTheSameSessionMakeACard)
{
    const auto cloud = cloudIdentity(ModelStage::translation, 10);
    const auto summary = usageOf(cloud, 100);
    const auto withIdentity = [&](std::function<void(SessionUsageStageDisplayIdentity&)> change) {
        auto identity = cloud;
        change(identity);
        return SessionUsageStageIdentities{{identity.assignmentID, identity}};
    };
    const struct Case {
        const char* name;
        SessionUsageStageIdentities identities;
        bool card;
    } cases[] = {
        {"cloud", withIdentity([](auto&) {}), true},
        {"cloud service of undetermined boundary", withIdentity([](auto& i) { i.processingBoundary.reset(); }), true},
        {"public cloud boundary at a local location",
         withIdentity([](auto& i) { i.executionLocation = ExecutionLocation::localService; }), true},
        {"on the device", withIdentity([](auto& i) {
             i.executionLocation = ExecutionLocation::appleOnDevice;
             i.processingBoundary = ProcessingBoundary::appleOnDevice;
         }),
         false},
        {"local service on the same computer", withIdentity([](auto& i) {
             i.executionLocation = ExecutionLocation::localService;
             i.processingBoundary = ProcessingBoundary::sameDeviceService;
         }),
         false},
        {"local network", withIdentity([](auto& i) {
             i.executionLocation = ExecutionLocation::localService;
             i.processingBoundary = ProcessingBoundary::localAreaNetwork;
         }),
         false},
        {"identity of another session", withIdentity([](auto& i) { i.sessionID = usageUuid(2); }), false},
        {"no identity for the assignment", withIdentity([](auto& i) { i.assignmentID = usageUuid(11); }), false},
        {"no identities", {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(makeCloudUsageDisplaySummary(summary, c.identities).has_value(), c.card) << c.name;

    // A card without matching entries still shows its counters.
    const auto card = makeCloudUsageDisplaySummary(summary, {{cloud.assignmentID, cloud}});
    EXPECT_TRUE(card->entries.empty());
    EXPECT_EQ(card->id(), cloud.assignmentID);
    EXPECT_EQ(card->operationCount, 3);
    EXPECT_EQ(card->requestCount, 4);
    EXPECT_EQ(card->retryCount, 1);
    EXPECT_EQ(card->availability, usage::SessionUsageAvailability::partiallyAvailable);
    EXPECT_EQ(card->disclaimerVersion, "provider-reported-reference-v1");
    EXPECT_EQ(card->endedAt, Date{160});
    EXPECT_EQ(card->providerDisplayName, "OpenAI");
    EXPECT_EQ(card->boundarySummary, "公開雲端");
}

TEST(UsageCards, KeptEntriesAreNumberedAmongThemselves)
{
    const auto cloud = cloudIdentity(ModelStage::translation, 10);
    auto otherModel = cloud;
    otherModel.modelID = "gpt-4o";
    const auto summary = usageOf(cloud, 100,
                                 {
                                     usageEntry(cloud, ProviderUsageMetric::inputTokens, "120"),
                                     usageEntry(cloud, ProviderUsageMetric::outputTokens, "7", 1),
                                     usageEntry(cloud, ProviderUsageMetric::outputTokens, "8", 2, "fp-1"),
                                     usageEntry(otherModel, ProviderUsageMetric::outputTokens, "9"),
                                     usageEntry(cloud, ProviderUsageMetric::outputTokens, "0.000000000000000000001"),
                                     usageEntry(cloud, ProviderUsageMetric::cachedInputTokens, "-3"),
                                 });
    const auto card = makeCloudUsageDisplaySummary(summary, {{cloud.assignmentID, cloud}});
    ASSERT_TRUE(card);
    ASSERT_EQ(card->entries.size(), 3u);
    const auto prefix = platform::uuidString(cloud.assignmentID);
    EXPECT_EQ(prefix, "AB000000-0000-0000-0000-00000000000A");
    const struct {
        std::string id;
        ProviderUsageMetric metric;
        const char* value;
    } expected[] = {
        {prefix + "|0", ProviderUsageMetric::inputTokens, "120"},
        {prefix + "|1", ProviderUsageMetric::outputTokens, "0.000000000000000000001"},
        {prefix + "|2", ProviderUsageMetric::cachedInputTokens, "-3"},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& entry = card->entries[i];
        EXPECT_EQ(entry.id, expected[i].id);
        EXPECT_EQ(entry.metric, expected[i].metric);
        // Exact amounts: a value below double's resolution next to 1 still compares exactly.
        EXPECT_EQ(entry.value, *usage::decimalFromText(expected[i].value));
        EXPECT_EQ(entry.providerDisplayName, "OpenAI");
        EXPECT_EQ(entry.boundarySummary, "公開雲端");
        EXPECT_EQ(entry.routeFingerprint, "fp-2");
    }
    auto changed = card->entries[1];
    changed.value = *usage::decimalFromText("0.000000000000000000002");
    EXPECT_NE(changed, card->entries[1]);
}

TEST(UsageCards, EarlierStartFirstAndTranscriptionBeforeTranslation)
{
    const auto translationA = cloudIdentity(ModelStage::translation, 1);
    const auto transcriptionA = cloudIdentity(ModelStage::transcription, 2);
    const auto translationB = cloudIdentity(ModelStage::translation, 3);
    const auto transcriptionB = cloudIdentity(ModelStage::transcription, 4);
    const auto onDevice = [] {
        auto identity = cloudIdentity(ModelStage::transcription, 5);
        identity.executionLocation = ExecutionLocation::appleOnDevice;
        identity.processingBoundary = ProcessingBoundary::appleOnDevice;
        return identity;
    }();
    SessionUsageStageIdentities identities;
    for (const auto& identity : {translationA, transcriptionA, translationB, transcriptionB, onDevice})
        identities[identity.assignmentID] = identity;
    const auto cards =
        cloudUsageDisplaySummaries({usageOf(translationB, 200), usageOf(onDevice, 50), usageOf(translationA, 100),
                                    usageOf(transcriptionB, 200), usageOf(transcriptionA, 100)},
                                   identities);
    std::vector<platform::Uuid> order;
    for (const auto& card : cards)
        order.push_back(card.assignmentID);
    EXPECT_EQ(order,
              (std::vector{transcriptionA.assignmentID, translationA.assignmentID, transcriptionB.assignmentID,
                           translationB.assignmentID}));
}

TEST(UsageCards, MetricLabels)
{
    const std::pair<ProviderUsageMetric, const char*> labels[] = {
        {ProviderUsageMetric::inputTokens, "輸入 token"},
        {ProviderUsageMetric::outputTokens, "輸出 token"},
        {ProviderUsageMetric::cachedInputTokens, "快取輸入 token"},
        {ProviderUsageMetric::audioUnits, "音訊單位"},
        {ProviderUsageMetric::audioDuration, "音訊時間"},
        {ProviderUsageMetric::promptEvalCount, "提示評估次數"},
        {ProviderUsageMetric::promptEvalDuration, "提示評估時間"},
        {ProviderUsageMetric::evalCount, "評估次數"},
        {ProviderUsageMetric::evalDuration, "評估時間"},
        {ProviderUsageMetric::loadDuration, "載入時間"},
        {ProviderUsageMetric::totalDuration, "總時間"},
    };
    for (const auto& [metric, label] : labels) {
        CloudUsageDisplayEntry entry;
        entry.metric = metric;
        EXPECT_EQ(entry.metricLabel(), label);
    }
}

TEST(UsageCards, TheDisplayedListsFollowCapturing)
{
    runtime::TestMainThread main;
    auto model = AppStateModel::make({main.executor(), std::make_shared<runtime::SystemClock>(), nullptr, nullptr,
                                      core::LanguageDirection::defaultDirection()});
    const auto running = cloudIdentity(ModelStage::translation, 1);
    const auto last = cloudIdentity(ModelStage::translation, 2);
    model->setActiveSessionUsageSummaries({usageOf(running, 1)});
    model->setActiveSessionUsageStageIdentities({{running.assignmentID, running}});
    model->setRecentSessionUsageSummaries({usageOf(last, 1)});
    model->setRecentSessionUsageStageIdentities({{last.assignmentID, last}});

    EXPECT_EQ(displayedSessionUsageSummaries(*model).front().assignmentID, last.assignmentID);
    EXPECT_TRUE(displayedSessionUsageStageIdentities(*model).contains(last.assignmentID));
    model->setIsCapturing(true);
    EXPECT_EQ(displayedSessionUsageSummaries(*model).front().assignmentID, running.assignmentID);
    EXPECT_TRUE(displayedSessionUsageStageIdentities(*model).contains(running.assignmentID));

    // A view subscribed to what the lists read hears the start and stop.
    int changes = 0;
    const auto subscription =
        model->observation().observe(displayedSessionUsageReads(), [&](AppStateProperty) { ++changes; });
    model->setIsCapturing(false);
    model->setRecentSessionUsageSummaries({});
    EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace velmora::state
