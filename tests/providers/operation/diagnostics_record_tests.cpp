#include "providers/operation/diagnostics_record.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <unordered_set>

namespace velmora::providers {
namespace {

using Key = ProviderDiagnosticsCollector::AggregateKey;
using KeyHash = ProviderDiagnosticsCollector::AggregateKeyHash;

ProviderDiagnosticRecord sample()
{
    boost::uuids::random_generator uuid;
    ProviderDiagnosticRecord record;
    record.providerID = ProviderID{"google.gemini.official.v1"};
    record.modelID = "gemini-test";
    record.stage = models::ModelStage::translation;
    record.safeCode = ModelProviderFailureCode::rateLimited;
    record.occurredAt = Date{800'000'000.25};
    record.count = 3;
    record.opaqueIDs.profileID = models::ModelProfileID{"profile-7"};
    record.opaqueIDs.sessionID = uuid();
    record.opaqueIDs.operationID = uuid();
    record.opaqueIDs.attemptID = uuid();
    record.opaqueIDs.credentialLeaseID = uuid();
    return record;
}

ProviderDiagnosticRecord read(const boost::json::value& value)
{
    return boost::json::value_to<ProviderDiagnosticRecord>(value);
}

TEST(ProviderDiagnosticRecord, JSONRoundTrip)
{
    const auto record = sample();
    const auto written = boost::json::value_from(record);
    const auto& object = written.as_object();
    EXPECT_EQ(object.at("occurredAt"), "2026-05-09T06:13:20.250Z");
    EXPECT_EQ(object.at("opaqueIDs").as_object().at("sessionID"),
              boost::json::value(boost::uuids::to_string(*record.opaqueIDs.sessionID)));
    EXPECT_FALSE(object.at("opaqueIDs").as_object().contains("workID"));
    EXPECT_EQ(read(written), record);

    // Without identifiers the object is empty and reads back empty.
    auto bare = record;
    bare.opaqueIDs = {};
    const auto bareJSON = boost::json::value_from(bare);
    EXPECT_EQ(bareJSON.as_object().at("opaqueIDs"), boost::json::object{});
    EXPECT_EQ(read(bareJSON).opaqueIDs, ProviderDiagnosticsOpaqueIDs{});
}

TEST(ProviderDiagnosticRecord, IdentifiersReadNullAsAbsentAndRefuseOtherText)
{
    const auto ids = boost::json::value_to<ProviderDiagnosticsOpaqueIDs>(json::parse(
        R"({"profileID":null,"sessionID":null,"workID":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","other":1})"));
    EXPECT_EQ(ids.profileID, std::nullopt);
    EXPECT_EQ(ids.sessionID, std::nullopt);
    ASSERT_TRUE(ids.workID.has_value());
    EXPECT_EQ(boost::uuids::to_string(*ids.workID), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

    for (const auto* text :
         {R"({"workID":"0f1e2d3c4b5a69788796a5b4c3d2e1f0"})", R"({"workID":"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"})",
          R"({"workID":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg"})", R"({"workID":""})", R"({"workID":7})"}) {
        EXPECT_THROW(boost::json::value_to<ProviderDiagnosticsOpaqueIDs>(json::parse(text)), json::DecodeError) << text;
    }
}

TEST(ProviderDiagnosticRecord, EverySevenKeysAreRequired)
{
    const auto written = boost::json::value_from(sample());
    for (const auto* key : {"providerID", "modelID", "stage", "safeCode", "occurredAt", "count", "opaqueIDs"}) {
        auto missing = written.as_object();
        missing.erase(key);
        EXPECT_THROW(read(missing), json::DecodeError) << key;
        auto null = written.as_object();
        null[key] = nullptr;
        EXPECT_THROW(read(null), json::DecodeError) << key;
    }
    const std::pair<const char*, boost::json::value> broken[] = {
        {"stage", "subtitles"}, {"safeCode", "slowness"}, {"count", "3"}, {"occurredAt", 12.5}, {"opaqueIDs", "none"},
    };
    for (const auto& [key, value] : broken) {
        auto changed = written.as_object();
        changed[key] = value;
        EXPECT_THROW(read(changed), json::DecodeError) << key;
    }
}

TEST(ProviderDiagnosticRecord, TimeAndCountLieOutsideTheKey)
{
    const auto record = sample();
    auto later = record;
    later.occurredAt = record.occurredAt.adding(60);
    auto counted = record;
    counted.count += 1;
    EXPECT_NE(later, record);
    EXPECT_NE(counted, record);
    EXPECT_EQ(Key::of(later), Key::of(record));
    EXPECT_EQ(Key::of(counted), Key::of(record));
    EXPECT_EQ(KeyHash{}(Key::of(later)), KeyHash{}(Key::of(record)));

    // Another attempt of the same operation, or the same failure in another session, is another key.
    boost::uuids::random_generator uuid;
    auto otherAttempt = record;
    otherAttempt.opaqueIDs.attemptID = uuid();
    auto otherSession = record;
    otherSession.opaqueIDs.sessionID = uuid();
    auto noSession = record;
    noSession.opaqueIDs.sessionID.reset();
    const std::unordered_set<Key, KeyHash> keys{Key::of(record), Key::of(otherAttempt), Key::of(otherSession),
                                                Key::of(noSession)};
    EXPECT_EQ(keys.size(), 4u);
    const std::unordered_set<ProviderDiagnosticRecord> records{record, later, counted, record};
    EXPECT_EQ(records.size(), 3u);
}

TEST(ProviderDiagnosticsCollector, AggregatesByKeyUpToItsCap)
{
    ProviderDiagnosticsCollector collector(2);
    const auto first = sample();
    auto again = first;
    again.count = 2;
    again.occurredAt = first.occurredAt.adding(5);
    auto second = sample();
    auto third = sample();

    EXPECT_TRUE(collector.record(first));
    EXPECT_TRUE(collector.record(again));
    EXPECT_TRUE(collector.record(second));
    EXPECT_FALSE(collector.record(third));  // full: a new key is refused
    auto held = collector.records();
    ASSERT_EQ(held.size(), 2u);
    const auto aggregated =
        std::find_if(held.begin(), held.end(), [&](const auto& r) { return Key::of(r) == Key::of(first); });
    ASSERT_NE(aggregated, held.end());
    EXPECT_EQ(aggregated->count, 5);
    EXPECT_EQ(aggregated->occurredAt, again.occurredAt);
    // An existing key still aggregates when full.
    EXPECT_TRUE(collector.record(second));
}

}  // namespace
}  // namespace velmora::providers
