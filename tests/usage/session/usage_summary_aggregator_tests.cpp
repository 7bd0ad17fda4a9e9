// The counting rules of one stage's aggregator: every reported value counts at most once.

#include "usage/session/usage_summary_aggregator.hpp"
#include "usage_records_fixture.hpp"

#include <gtest/gtest.h>

namespace velmora::usage {
namespace {

using namespace testing;
using Semantics = ProviderUsageValueSemantics;
using Status = ProviderUsageReportingStatus;
using Fields = ProviderUsageRecordFields;

class AggregatorTest : public ::testing::Test {
protected:
    ProviderUsageSummaryAggregator aggregator{sessionID, translationAssignment, 3, Date{500},
                                              std::string(SessionUsageSummary::currentDisclaimerVersion)};

    void ingest(const Fields& fields) { aggregator.ingest(recordOf(fields)); }
    SessionUsageSummary summary() const { return aggregator.summary(std::nullopt); }

    // Values of the summary's entries, in order.
    std::vector<Decimal> values() const
    {
        std::vector<Decimal> result;
        for (const auto& entry : summary().entries)
            result.push_back(entry.fields().value);
        return result;
    }

    // A record that a rule must drop, marked partial: had it been counted, the availability would
    // no longer be "available".
    static Fields mustNotCount(Fields fields)
    {
        fields.reportingStatus = Status::partial;
        return fields;
    }

    static Fields delta(std::string event, std::string_view value)
    {
        auto f = recordFields();
        f.valueSemantics = Semantics::delta;
        f.providerEventID = std::move(event);
        f.value = number(value);
        return f;
    }

    static Fields snapshot(std::int64_t sequence, std::string_view value)
    {
        auto f = recordFields();
        f.valueSemantics = Semantics::cumulativeSnapshot;
        f.usageSequence = sequence;
        f.value = number(value);
        return f;
    }
};

TEST_F(AggregatorTest, NothingIngestedIsNotProvided)
{
    const auto s = summary();
    EXPECT_TRUE(s.entries.empty());
    EXPECT_EQ(s.operationCount, 0);
    EXPECT_EQ(s.requestCount, 0);
    EXPECT_EQ(s.retryCount, 0);
    EXPECT_EQ(s.availability, SessionUsageAvailability::notProvided);
    EXPECT_EQ(s.sessionID, sessionID);
    EXPECT_EQ(s.assignmentID, translationAssignment);
    EXPECT_EQ(s.startedAt, Date{500});
    EXPECT_EQ(s.disclaimerVersion, "provider-reported-reference-v1");
}

TEST_F(AggregatorTest, ARepeatedTerminalTotalCountsOnceAndAnotherTotalIsDropped)
{
    ingest(recordFields());
    ingest(recordFields());
    auto other = recordFields();
    other.value = Decimal(11);
    ingest(mustNotCount(other));
    EXPECT_EQ(values(), std::vector{Decimal(10)});
    const auto s = summary();
    EXPECT_EQ(s.operationCount, 1);
    EXPECT_EQ(s.requestCount, 1);
    EXPECT_EQ(s.availability, SessionUsageAvailability::available);
}

TEST_F(AggregatorTest, AMetricThatTwoAuthoritiesReportIsInNoSummary)
{
    ingest(recordFields());
    auto event = recordFields();
    event.authoritySlot = ProviderUsageAuthoritySlot::finalUsageEvent;
    event.source = ProviderUsageSource::providerFinalEvent;
    ingest(event);
    ingest(recordFields());  // the first authority again: still conflicting
    auto output = recordFields();
    output.metric = ProviderUsageMetric::outputTokens;
    ingest(output);
    const auto s = summary();
    ASSERT_EQ(s.entries.size(), 1u);
    EXPECT_EQ(s.entries[0].fields().metric, ProviderUsageMetric::outputTokens);
    EXPECT_EQ(s.operationCount, 1);
}

TEST_F(AggregatorTest, CumulativeSnapshotsKeepTheHighestSequence)
{
    auto third = snapshot(3, "30");
    third.source = ProviderUsageSource::providerFinalEvent;
    ingest(snapshot(1, "10"));
    ingest(third);
    ingest(snapshot(2, "20"));  // stale: counted, changes nothing
    ingest(mustNotCount(snapshot(3, "31")));
    const auto s = summary();
    ASSERT_EQ(s.entries.size(), 1u);
    EXPECT_EQ(s.entries[0].fields().value, Decimal(30));
    EXPECT_EQ(s.entries[0].fields().source, ProviderUsageSource::providerFinalEvent);  // labelled by sequence 3
    EXPECT_EQ(s.availability, SessionUsageAvailability::available);
}

TEST_F(AggregatorTest, DeltasAddOncePerEvent)
{
    ingest(delta("e1", "5"));
    ingest(delta("e2", "7"));
    ingest(delta("e1", "5"));
    ingest(mustNotCount(delta("e1", "6")));
    EXPECT_EQ(values(), std::vector{Decimal(12)});
    EXPECT_EQ(summary().availability, SessionUsageAvailability::available);

    // An event identifier already counted for another metric is not counted again.
    auto output = delta("e2", "7");
    output.metric = ProviderUsageMetric::outputTokens;
    ingest(mustNotCount(output));
    EXPECT_EQ(summary().entries.size(), 1u);
    EXPECT_EQ(summary().availability, SessionUsageAvailability::available);
}

TEST_F(AggregatorTest, ADeltaWhoseSumLeavesTheRangeIsDropped)
{
    const auto largest = (std::numeric_limits<Decimal>::max)();
    auto first = delta("e1", "0");
    first.value = largest;
    ingest(first);
    auto second = delta("e2", "0");
    second.value = largest;
    ingest(mustNotCount(second));
    EXPECT_EQ(values(), std::vector{largest});
    EXPECT_EQ(summary().availability, SessionUsageAvailability::available);
}

TEST_F(AggregatorTest, OtherSessionsEpochsAndAssignmentsAreIgnored)
{
    auto otherEpoch = recordFields();
    otherEpoch.sessionEpoch = 4;
    auto otherAssignment = recordFields();
    otherAssignment.assignmentID = transcriptionAssignment;
    auto otherSession = recordFields();
    otherSession.sessionID = uuid(7);
    for (const auto& f : {otherEpoch, otherAssignment, otherSession})
        ingest(f);
    EXPECT_EQ(summary().operationCount, 0);
    EXPECT_TRUE(summary().entries.empty());
}

TEST_F(AggregatorTest, AvailabilityFollowsTheDistinctStatuses)
{
    struct Case {
        std::vector<Status> statuses;
        SessionUsageAvailability expected;
    };
    const Case cases[] = {
        {{Status::unavailable, Status::unavailable}, SessionUsageAvailability::unavailable},
        {{Status::reported, Status::unavailable}, SessionUsageAvailability::partiallyAvailable},
        {{Status::partial}, SessionUsageAvailability::partiallyAvailable},
        {{Status::notProvided}, SessionUsageAvailability::notProvided},
        {{Status::reported, Status::reported}, SessionUsageAvailability::available},
    };
    for (const auto& c : cases) {
        ProviderUsageSummaryAggregator fresh(sessionID, translationAssignment, 3, Date{500}, "v");
        int n = 0;
        for (const auto status : c.statuses) {
            auto f = recordFields();
            f.operationID = uuid(++n);
            f.reportingStatus = status;
            if (status == Status::unavailable || status == Status::notProvided) {
                f.metric.reset();
                f.value.reset();
                f.unit.reset();
            }
            fresh.ingest(recordOf(f));
        }
        EXPECT_EQ(fresh.summary(std::nullopt).availability, c.expected) << c.statuses.size();
        if (c.expected == SessionUsageAvailability::unavailable) {
            EXPECT_TRUE(fresh.summary(std::nullopt).entries.empty());
        }
    }
}

TEST_F(AggregatorTest, EntriesSortByTextsWithTheRevisionAsDigits)
{
    auto nine = recordFields();
    auto ten = recordFields();
    ten.profileRevision = 10;
    ten.operationID = uuid(2);
    auto output = recordFields();
    output.metric = ProviderUsageMetric::outputTokens;
    output.operationID = uuid(3);
    auto cached = recordFields();
    cached.metric = ProviderUsageMetric::cachedInputTokens;
    cached.operationID = uuid(4);
    for (const auto& f : {output, nine, cached, ten})
        ingest(f);
    std::vector<std::pair<ProviderUsageMetric, std::int64_t>> order;
    for (const auto& entry : summary().entries)
        order.emplace_back(entry.fields().metric, entry.fields().profileRevision);
    const std::vector<std::pair<ProviderUsageMetric, std::int64_t>> expected{
        {ProviderUsageMetric::cachedInputTokens, 9},
        {ProviderUsageMetric::inputTokens, 10},
        {ProviderUsageMetric::inputTokens, 9},
        {ProviderUsageMetric::outputTokens, 9},
    };
    EXPECT_EQ(order, expected);
    const auto s = summary();
    EXPECT_EQ(s.operationCount, 4);
    EXPECT_EQ(s.requestCount, 1);  // one attempt identifier throughout
    EXPECT_EQ(s.retryCount, 0);
}

TEST_F(AggregatorTest, RetriesAreAttemptsBeyondOperations)
{
    auto retry = recordFields();
    retry.attemptID = uuid(102);
    ingest(recordFields());
    ingest(retry);
    const auto s = summary();
    EXPECT_EQ(s.entries.size(), 2u);  // one entry per attempt, never summed
    EXPECT_EQ(s.operationCount, 1);
    EXPECT_EQ(s.requestCount, 2);
    EXPECT_EQ(s.retryCount, 1);
}

TEST(SessionUsageSummaryJSON, RoundTripsWithExactValuesAndChecksEntries)
{
    ProviderUsageSummaryAggregator aggregator(sessionID, translationAssignment, 3, Date{500.125},
                                              "provider-reported-reference-v1");
    auto f = recordFields();
    f.value = number("1234567890.0987654321");
    aggregator.ingest(recordOf(f));
    const auto live = aggregator.summary(std::nullopt);
    const std::string text = encodeSessionUsageSummary(live);
    EXPECT_TRUE(text.starts_with(R"({"sessionID":"00000000-0000-0000-0000-0000000003E8","assignmentID":)")) << text;
    EXPECT_EQ(text.find("endedAt"), std::string::npos);
    EXPECT_NE(text.find(R"("value":1234567890.0987654321,)"), std::string::npos);
    EXPECT_EQ(decodeSessionUsageSummary(text), live);

    const auto frozen = aggregator.summary(Date{900.5});
    EXPECT_EQ(decodeSessionUsageSummary(encodeSessionUsageSummary(frozen)), frozen);

    std::string badUnit = text;
    badUnit.replace(badUnit.find(R"("unit":"token")"), 14, R"("unit":"second")");
    try {
        decodeSessionUsageSummary(badUnit);
        ADD_FAILURE();
    } catch (const ProviderUsageValidationFailure& failure) {
        EXPECT_EQ(failure.error(), ProviderUsageValidationError::incompatibleMetricUnit);
    }
}

TEST(SessionUsageSummaryEntry, ChecksInOrderAndAllowsANegativeValue)
{
    using Error = ProviderUsageValidationError;
    SessionUsageSummaryEntryFields valid{models::ModelProfileID{"p"},
                                         0,
                                         "route",
                                         models::ModelStage::translation,
                                         providers::ProviderID{"x"},
                                         "model",
                                         ProviderUsageMetric::evalDuration,
                                         ProviderUsageUnit::millisecond,
                                         Decimal(-1),
                                         ProviderUsageSource::providerResponse};
    EXPECT_TRUE(SessionUsageSummaryEntry::make(valid));
    auto f = valid;
    f.profileRevision = -1;
    f.modelID = "";
    EXPECT_EQ(SessionUsageSummaryEntry::make(f).error(), Error::invalidProfileRevision);
    f = valid;
    f.value = std::numeric_limits<Decimal>::quiet_NaN();
    f.unit = ProviderUsageUnit::token;
    EXPECT_EQ(SessionUsageSummaryEntry::make(f).error(), Error::nonFiniteAggregate);
    f = valid;
    f.unit = ProviderUsageUnit::token;
    EXPECT_EQ(SessionUsageSummaryEntry::make(f).error(), Error::incompatibleMetricUnit);
    f = valid;
    f.routeFingerprint = "\troute";
    EXPECT_EQ(SessionUsageSummaryEntry::make(f).error(), Error::invalidRouteFingerprint);
}

}  // namespace
}  // namespace velmora::usage
