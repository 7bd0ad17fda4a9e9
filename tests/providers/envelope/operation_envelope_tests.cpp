#include "providers/envelope/operation_envelope.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>

#include <functional>
#include <string>

namespace velmora::providers {
namespace {

using namespace std::chrono_literals;

ProviderOperationEnvelope validEnvelope()
{
    boost::uuids::random_generator uuid;
    ProviderOperationEnvelope envelope;
    envelope.providerID = ProviderID{"openai.official.v1"};
    envelope.stage = models::ModelStage::translation;
    envelope.operationKind = ProviderOperationKind::translationBatch;
    envelope.operationID = uuid();
    envelope.logicalRequestID = uuid();
    envelope.attemptID = uuid();
    envelope.profileID = models::ModelProfileID{"profile-1"};
    envelope.profileRevision = 3;
    envelope.modelID = "gpt-test";
    envelope.routeFingerprint = "route-fingerprint";
    envelope.rootAbsolutePath = "/v1";
    envelope.absoluteDeadline = runtime::BootClock::time_point(90s);
    envelope.orderedSegmentIDs = {uuid(), uuid()};
    envelope.operationGeneration = 7;
    return envelope;
}

TEST(ProviderOperationEnvelope, Validity)
{
    const auto duplicate = boost::uuids::random_generator()();
    struct Case {
        const char* name;
        std::function<void(ProviderOperationEnvelope&)> change;
        bool valid;
    };
    const Case cases[] = {
        {"as built", [](auto&) {}, true},
        {"schema 1", [](auto& e) { e.schemaVersion = "1"; }, true},
        {"schema 1.9.9", [](auto& e) { e.schemaVersion = "1.9.9"; }, true},
        {"schema .1", [](auto& e) { e.schemaVersion = ".1"; }, true},
        {"schema empty", [](auto& e) { e.schemaVersion = ""; }, false},
        {"schema dot", [](auto& e) { e.schemaVersion = "."; }, false},
        {"schema 2.0", [](auto& e) { e.schemaVersion = "2.0"; }, false},
        {"schema 10.0", [](auto& e) { e.schemaVersion = "10.0"; }, false},
        {"schema 01.0", [](auto& e) { e.schemaVersion = "01.0"; }, false},
        {"schema leading space", [](auto& e) { e.schemaVersion = " 1.0"; }, false},
        {"attempt 2", [](auto& e) { e.attemptNumber = 2; }, true},
        {"attempt 0", [](auto& e) { e.attemptNumber = 0; }, false},
        {"attempt 3", [](auto& e) { e.attemptNumber = 3; }, false},
        {"blank model", [](auto& e) { e.modelID = " \t\n\u3000\u2028"; }, false},
        {"empty model", [](auto& e) { e.modelID = ""; }, false},
        {"padded model", [](auto& e) { e.modelID = " m "; }, true},
        {"fingerprint of one space", [](auto& e) { e.routeFingerprint = " "; }, true},
        {"empty fingerprint", [](auto& e) { e.routeFingerprint = ""; }, false},
        {"root slash", [](auto& e) { e.rootAbsolutePath = "/"; }, true},
        {"empty root", [](auto& e) { e.rootAbsolutePath = ""; }, false},
        {"relative root", [](auto& e) { e.rootAbsolutePath = "v1"; }, false},
        {"double-slash root", [](auto& e) { e.rootAbsolutePath = "//host/v1"; }, false},
        {"no segments", [](auto& e) { e.orderedSegmentIDs.clear(); }, true},
        {"segment twice",
         [&](auto& e) {
             e.orderedSegmentIDs = {duplicate, e.operationID, duplicate};
         },
         false},
        // Nothing else is tested: neither the deadline nor the pairing of stage and kind.
        {"deadline long past", [](auto& e) { e.absoluteDeadline = {}; }, true},
        {"append for translation", [](auto& e) { e.operationKind = ProviderOperationKind::realtimeAppend; }, true},
    };
    for (const auto& c : cases) {
        auto envelope = validEnvelope();
        c.change(envelope);
        EXPECT_EQ(envelope.isValid(), c.valid) << c.name;
    }
}

TEST(ProviderOperationEnvelope, NextAttemptSharesTheOperationAndItsDeadline)
{
    const auto first = validEnvelope();
    const auto attemptID = boost::uuids::random_generator()();
    const auto second = first.nextAttempt(attemptID);

    EXPECT_EQ(second.attemptID, attemptID);
    EXPECT_EQ(second.attemptNumber, 2);
    auto expected = first;
    expected.attemptID = attemptID;
    expected.attemptNumber = 2;
    EXPECT_EQ(second, expected);  // operation, logical request, deadline and generation kept
    EXPECT_TRUE(second.isValid());
    // There is no third attempt.
    EXPECT_FALSE(second.nextAttempt(boost::uuids::random_generator()()).isValid());
}

TEST(ProviderOperationEnvelope, EqualityAndHashingCoverEveryField)
{
    const auto base = validEnvelope();
    const std::hash<ProviderOperationEnvelope> hash;
    EXPECT_EQ(hash(base), hash(validEnvelope() = base));

    const std::function<void(ProviderOperationEnvelope&)> changes[] = {
        [](auto& e) { e.sessionID = boost::uuids::uuid{}; },
        [](auto& e) { e.sessionEpoch = 0; },
        [](auto& e) { e.connectionEpoch = 1; },
        [](auto& e) { e.assignmentID = boost::uuids::uuid{}; },
        [](auto& e) { e.absoluteDeadline += 1ns; },
        [](auto& e) { std::swap(e.orderedSegmentIDs[0], e.orderedSegmentIDs[1]); },
        [](auto& e) {
            e.audioChunkSequence = ProviderSequenceRange{0, 0};
        },
        [](auto& e) { e.utteranceSequence = 0; },
        [](auto& e) { e.operationGeneration += 1; },
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
        auto changed = base;
        changes[i](changed);
        EXPECT_NE(changed, base) << i;
        EXPECT_NE(hash(changed), hash(base)) << i;
    }
}

TEST(ProviderOperationKind, RawStrings)
{
    EXPECT_EQ(boost::json::value_from(ProviderOperationKind::metadataAvailability), "metadataAvailability");
    EXPECT_EQ(boost::json::value_to<ProviderOperationKind>(boost::json::value("startPreflight")),
              ProviderOperationKind::startPreflight);
    EXPECT_THROW(boost::json::value_to<ProviderOperationKind>(boost::json::value("append")), json::DecodeError);
}

}  // namespace
}  // namespace velmora::providers
