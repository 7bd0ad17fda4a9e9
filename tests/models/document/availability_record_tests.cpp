#include "models/document/availability_record.hpp"
#include "models/profile_fixtures.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace velmora::models {
namespace {

using core::LanguageDirection;

AvailabilityRecord completed(const char* id, std::int64_t revision,
                             std::optional<LanguageDirection> direction = std::nullopt)
{
    AvailabilityRecord record;
    record.profileID = ModelProfileID{id};
    record.profileRevision = revision;
    record.stage = ModelStage::translation;
    record.status = AvailabilityStatus::unavailable;
    record.checkedAt = Date{10};
    record.validatedDirection = std::move(direction);
    return record;
}

TEST(AvailabilityRecord, MatchesByRevisionStageAndDirectionKeys)
{
    const auto profile = fixtures::localProfile("p1");
    const LanguageDirection standard{{"en"}, {"zh-Hant"}};
    const auto unspecified = completed("p1", 1);
    EXPECT_TRUE(unspecified.matches(profile, ModelStage::translation, standard));
    EXPECT_TRUE(unspecified.matches(profile, ModelStage::translation, {{"en-US"}, {"zh-TW"}}));
    EXPECT_FALSE(unspecified.matches(profile, ModelStage::translation, {{"ja"}, {"zh-Hant"}}));
    EXPECT_FALSE(unspecified.matches(profile, ModelStage::transcription, standard));
    EXPECT_FALSE(
        completed("p1", 1, LanguageDirection{{"en"}, {"ja"}}).matches(profile, ModelStage::translation, standard));
    auto revised = profile;
    revised.revision = 2;
    EXPECT_FALSE(unspecified.matches(revised, ModelStage::translation, standard));

    for (const auto status : {AvailabilityStatus::checking, AvailabilityStatus::unchecked}) {
        auto unfinished = unspecified;
        unfinished.status = status;
        EXPECT_FALSE(unfinished.matches(profile, ModelStage::translation, standard));
    }
    auto unstamped = unspecified;
    unstamped.checkedAt.reset();
    EXPECT_FALSE(unstamped.isCompleted());
}

TEST(AvailabilityRecordJson, WritesOnlyThePresentMembers)
{
    AvailabilityRecord record;
    record.profileID = ModelProfileID{"p1"};
    record.profileRevision = 2;
    record.status = AvailabilityStatus::timedOut;
    EXPECT_EQ(boost::json::serialize(boost::json::value_from(record)),
              R"({"profileID":"p1","profileRevision":2,"stage":"transcription","generation":0,"status":"timedOut"})");

    auto full = completed("p1", 1, LanguageDirection{{"en"}, {"ja"}});
    full.capabilityFingerprint = "fp";
    full.userMessage = "服務無回應";
    EXPECT_EQ(boost::json::value_to<AvailabilityRecord>(boost::json::value_from(full)), full);
    auto unknownStatus = boost::json::value_from(full).as_object();
    unknownStatus["status"] = "pending";
    EXPECT_THROW(boost::json::value_to<AvailabilityRecord>(boost::json::value(unknownStatus)), json::DecodeError);
}

}  // namespace
}  // namespace velmora::models
