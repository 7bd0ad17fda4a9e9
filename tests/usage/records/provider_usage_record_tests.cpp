#include "usage/records/provider_usage_record.hpp"
#include "usage/records/provider_usage_sink.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace velmora::usage {
namespace {

using Error = ProviderUsageValidationError;
using Kind = providers::ProviderOperationKind;
using Fields = ProviderUsageRecordFields;

Uuid uuid(std::string_view text) { return *platform::parseUuid(text); }

Decimal number(std::string_view text) { return *decimalFromText(text); }

// A reported translation-batch input-token total, valid as it stands.
Fields validFields()
{
    Fields f;
    f.sessionID = uuid("11111111-1111-1111-1111-111111111111");
    f.sessionEpoch = 0;
    f.assignmentID = uuid("22222222-2222-2222-2222-222222222222");
    f.profileID = models::ModelProfileID{"profile-a"};
    f.profileRevision = 3;
    f.routeFingerprint = "route-1";
    f.operationID = uuid("33333333-3333-3333-3333-333333333333");
    f.attemptID = uuid("44444444-4444-4444-4444-444444444444");
    f.operationKind = Kind::translationBatch;
    f.stage = models::ModelStage::translation;
    f.providerID = providers::ProviderID{"openai.official.v1"};
    f.modelID = "gpt-4o-mini";
    f.metric = ProviderUsageMetric::inputTokens;
    f.value = Decimal(0);
    f.unit = ProviderUsageUnit::token;
    f.receivedAt = Date{800000000.25};
    return f;
}

void noValue(Fields& f)
{
    f.reportingStatus = ProviderUsageReportingStatus::notProvided;
    f.metric.reset();
    f.value.reset();
    f.unit.reset();
}

void outsideSession(Fields& f)
{
    f.operationKind = Kind::semanticProbe;
    f.sessionID.reset();
    f.sessionEpoch.reset();
    f.assignmentID.reset();
}

TEST(ProviderUsageRecord, RulesReportTheEarliestBrokenRule)
{
    struct Case {
        const char* name;
        std::function<void(Fields&)> change;
        std::optional<Error> expected;
    };
    const std::string eventOf512(512, 'e');
    const Case cases[] = {
        {"valid as it stands", [](Fields&) {}, std::nullopt},
        {"revision 0", [](Fields& f) { f.profileRevision = 0; }, std::nullopt},
        {"negative revision before empty model",
         [](Fields& f) {
             f.profileRevision = -1;
             f.modelID = "";
         },
         Error::invalidProfileRevision},
        {"empty route", [](Fields& f) { f.routeFingerprint = ""; }, Error::invalidRouteFingerprint},
        {"empty model before negative sequence",
         [](Fields& f) {
             f.modelID = "";
             f.usageSequence = -1;
         },
         Error::invalidModelID},
        {"model with leading space", [](Fields& f) { f.modelID = " gpt"; }, Error::invalidModelID},
        {"model with trailing newline", [](Fields& f) { f.modelID = "gpt\n"; }, Error::invalidModelID},
        {"model with inner space", [](Fields& f) { f.modelID = "gpt 4o"; }, std::nullopt},
        {"provider padded with no-break space", [](Fields& f) { f.providerID.rawValue = "openai\xC2\xA0"; },
         Error::invalidProviderID},
        {"negative sequence before missing session",
         [](Fields& f) {
             f.usageSequence = -1;
             f.sessionID.reset();
             f.sessionEpoch.reset();
         },
         Error::invalidUsageSequence},
        {"session without epoch", [](Fields& f) { f.sessionEpoch.reset(); }, Error::invalidSessionIdentity},
        {"epoch without session, outside a session",
         [](Fields& f) {
             outsideSession(f);
             f.sessionEpoch = 1;
         },
         Error::invalidSessionIdentity},
        {"negative epoch", [](Fields& f) { f.sessionEpoch = -1; }, Error::invalidSessionIdentity},
        {"runtime kind without assignment", [](Fields& f) { f.assignmentID.reset(); },
         Error::runtimeOperationRequiresSession},
        {"runtime kind without session",
         [](Fields& f) {
             f.operationKind = Kind::finalize;
             f.sessionID.reset();
             f.sessionEpoch.reset();
         },
         Error::runtimeOperationRequiresSession},
        {"probe with assignment and session", [](Fields& f) { f.operationKind = Kind::semanticProbe; },
         Error::nonRuntimeOperationCarriesAssignment},
        {"preflight with session only",
         [](Fields& f) {
             f.operationKind = Kind::startPreflight;
             f.assignmentID.reset();
         },
         Error::nonRuntimeOperationCarriesSession},
        {"outside a session", outsideSession, std::nullopt},
        {"terminal total with sequence", [](Fields& f) { f.usageSequence = 1; }, Error::unexpectedUsageSequence},
        {"snapshot without sequence",
         [](Fields& f) { f.valueSemantics = ProviderUsageValueSemantics::cumulativeSnapshot; },
         Error::missingUsageSequence},
        {"snapshot with sequence 0",
         [](Fields& f) {
             f.valueSemantics = ProviderUsageValueSemantics::cumulativeSnapshot;
             f.usageSequence = 0;
         },
         std::nullopt},
        {"delta with sequence",
         [](Fields& f) {
             f.valueSemantics = ProviderUsageValueSemantics::delta;
             f.usageSequence = 0;
             f.providerEventID = "e";
         },
         Error::unexpectedUsageSequence},
        {"delta without event", [](Fields& f) { f.valueSemantics = ProviderUsageValueSemantics::delta; },
         Error::missingProviderEventID},
        {"delta with empty event",
         [](Fields& f) {
             f.valueSemantics = ProviderUsageValueSemantics::delta;
             f.providerEventID = "";
         },
         Error::missingProviderEventID},
        {"delta with padded event",
         [](Fields& f) {
             f.valueSemantics = ProviderUsageValueSemantics::delta;
             f.providerEventID = "e1 ";
         },
         Error::missingProviderEventID},
        {"delta with tab in event",
         [](Fields& f) {
             f.valueSemantics = ProviderUsageValueSemantics::delta;
             f.providerEventID = "e\t1";
         },
         Error::missingProviderEventID},
        {"delta with U+200B in event",
         [](Fields& f) {
             f.valueSemantics = ProviderUsageValueSemantics::delta;
             f.providerEventID = "e\xE2\x80\x8B"
                                 "1";
         },
         Error::missingProviderEventID},
        {"delta with 512-byte event",
         [&](Fields& f) {
             f.valueSemantics = ProviderUsageValueSemantics::delta;
             f.providerEventID = eventOf512;
         },
         std::nullopt},
        {"delta with 513-byte event",
         [&](Fields& f) {
             f.valueSemantics = ProviderUsageValueSemantics::delta;
             f.providerEventID = eventOf512 + "e";
         },
         Error::missingProviderEventID},
        {"delta with 513 bytes in 171 three-byte characters",
         [](Fields& f) {
             f.valueSemantics = ProviderUsageValueSemantics::delta;
             f.providerEventID.emplace();
             for (int i = 0; i < 171; ++i)
                 *f.providerEventID += "\xE5\xAD\x97";
         },
         Error::missingProviderEventID},
        {"terminal total keeps an empty event", [](Fields& f) { f.providerEventID = ""; }, std::nullopt},
        {"missing metric",
         [](Fields& f) {
             f.metric.reset();
             f.value.reset();
         },
         Error::missingMetric},
        {"missing value",
         [](Fields& f) {
             f.value.reset();
             f.unit.reset();
         },
         Error::missingValue},
        {"missing unit", [](Fields& f) { f.unit.reset(); }, Error::missingUnit},
        {"NaN before sign and unit",
         [](Fields& f) {
             f.value = -std::numeric_limits<Decimal>::quiet_NaN();
             f.unit = ProviderUsageUnit::second;
         },
         Error::nonFiniteValue},
        {"infinite", [](Fields& f) { f.value = std::numeric_limits<Decimal>::infinity(); }, Error::nonFiniteValue},
        {"negative before unit",
         [](Fields& f) {
             f.value = number("-0.5");
             f.unit = ProviderUsageUnit::second;
         },
         Error::negativeValue},
        {"tokens in seconds", [](Fields& f) { f.unit = ProviderUsageUnit::second; }, Error::incompatibleMetricUnit},
        {"audio units in tokens", [](Fields& f) { f.metric = ProviderUsageMetric::audioUnits; },
         Error::incompatibleMetricUnit},
        {"partial follows the same rules",
         [](Fields& f) {
             f.reportingStatus = ProviderUsageReportingStatus::partial;
             f.unit.reset();
         },
         Error::missingUnit},
        {"not provided, whatever the semantics",
         [](Fields& f) {
             noValue(f);
             f.valueSemantics = ProviderUsageValueSemantics::delta;
         },
         std::nullopt},
        {"not provided with metric",
         [](Fields& f) {
             noValue(f);
             f.metric = ProviderUsageMetric::inputTokens;
         },
         Error::unexpectedMetric},
        {"unavailable with value",
         [](Fields& f) {
             noValue(f);
             f.reportingStatus = ProviderUsageReportingStatus::unavailable;
             f.value = Decimal(1);
         },
         Error::unexpectedValue},
        {"not provided with unit",
         [](Fields& f) {
             noValue(f);
             f.unit = ProviderUsageUnit::token;
         },
         Error::unexpectedUnit},
        {"not provided with sequence",
         [](Fields& f) {
             noValue(f);
             f.usageSequence = 2;
         },
         Error::unexpectedUsageSequence},
        {"not provided with event",
         [](Fields& f) {
             noValue(f);
             f.providerEventID = "e1";
         },
         Error::unexpectedUsageSequence},
    };
    for (const auto& c : cases) {
        Fields f = validFields();
        c.change(f);
        const auto record = ProviderUsageRecord::make(f);
        if (c.expected) {
            ASSERT_FALSE(record) << c.name;
            EXPECT_EQ(record.error(), *c.expected) << c.name << ": " << json::enumToString(record.error());
        } else {
            EXPECT_TRUE(record) << c.name << ": " << json::enumToString(record.error());
        }
    }
}

TEST(ProviderUsageRecord, DurationsTakeTimeUnitsOnly)
{
    for (auto unit : {ProviderUsageUnit::second, ProviderUsageUnit::millisecond, ProviderUsageUnit::nanosecond})
        EXPECT_TRUE(isCompatible(unit, ProviderUsageMetric::audioDuration));
    for (auto unit : {ProviderUsageUnit::token, ProviderUsageUnit::audioUnit})
        EXPECT_FALSE(isCompatible(unit, ProviderUsageMetric::audioDuration));
}

TEST(ProviderUsageRecord, TheDedupeIdentityLeavesOutWhatMayDiffer)
{
    auto a = validFields();
    auto b = validFields();
    b.value = Decimal(7);
    b.receivedAt = Date{1};
    b.source = ProviderUsageSource::providerFinalEvent;
    b.reportingStatus = ProviderUsageReportingStatus::partial;
    // The same model name in another normalisation form is the same text.
    a.modelID = "mod\u00e9le";
    b.modelID = "mode\u0301le";
    const auto first = ProviderUsageRecord::make(a)->dedupeIdentity();
    const auto second = ProviderUsageRecord::make(b)->dedupeIdentity();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(std::hash<ProviderUsageDedupeIdentity>{}(*first), std::hash<ProviderUsageDedupeIdentity>{}(*second));

    b.authoritySlot = ProviderUsageAuthoritySlot::finalUsageEvent;
    EXPECT_NE(*first, *ProviderUsageRecord::make(b)->dedupeIdentity());

    auto none = validFields();
    noValue(none);
    EXPECT_EQ(ProviderUsageRecord::make(none)->dedupeIdentity(), std::nullopt);

    EXPECT_EQ(decodeDedupeIdentity(dedupeIdentityValue(*first)), *first);
}

TEST(ProviderUsageRecordJSON, RoundTripsWithExactValueAndAbsentMembersLeftOut)
{
    auto f = validFields();
    f.value = number("12345678901234567890.123456789");
    f.valueSemantics = ProviderUsageValueSemantics::cumulativeSnapshot;
    f.usageSequence = 4;
    const auto record = *ProviderUsageRecord::make(f);
    const std::string text = encodeProviderUsageRecord(record);
    EXPECT_NE(text.find("\"value\":12345678901234567890.123456789,"), std::string::npos) << text;
    EXPECT_EQ(text.find("providerEventID"), std::string::npos);
    EXPECT_EQ(decodeProviderUsageRecord(text), record);

    // Null and missing optionals read alike; unknown members are ignored.
    auto outside = validFields();
    outsideSession(outside);
    const std::string bare = encodeProviderUsageRecord(*ProviderUsageRecord::make(outside));
    EXPECT_EQ(bare.find("sessionID"), std::string::npos);
    std::string withNull = bare;
    withNull.insert(1, R"("sessionID":null,"extra":[1,2],)");
    EXPECT_EQ(decodeProviderUsageRecord(withNull), *ProviderUsageRecord::make(outside));
}

TEST(ProviderUsageRecordJSON, ReadingFailsAsTheConstructorWouldOrAsTheCoderDoes)
{
    auto f = validFields();
    const std::string text = encodeProviderUsageRecord(*ProviderUsageRecord::make(f));
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string copy = text;
        copy.replace(copy.find(from), from.size(), to);
        return copy;
    };
    try {
        decodeProviderUsageRecord(replaced(R"("profileRevision":3)", R"("profileRevision":-2)"));
        ADD_FAILURE();
    } catch (const ProviderUsageValidationFailure& failure) {
        EXPECT_EQ(failure.error(), Error::invalidProfileRevision);
    }
    try {
        decodeProviderUsageRecord(replaced(R"("unit":"token")", R"("unit":"second")"));
        ADD_FAILURE();
    } catch (const ProviderUsageValidationFailure& failure) {
        EXPECT_EQ(failure.error(), Error::incompatibleMetricUnit);
    }
    // Shape errors come first, from the coder: an unknown raw value, a string value, a missing member.
    for (const auto& broken :
         {replaced(R"("stage":"translation")", R"("stage":"Translation")"), replaced(R"("value":0)", R"("value":"0")"),
          replaced(R"("modelID":"gpt-4o-mini",)", ""), replaced(R"("modelID")", R"("model\u0049D":"x","modelID")")}) {
        EXPECT_THROW(decodeProviderUsageRecord(broken), json::DecodeError) << broken;
    }
}

TEST(ProviderUsageValidationErrorJSON, OneCaseMemberHoldingAnObject)
{
    EXPECT_EQ(json::serializeSorted(validationErrorValue(Error::missingUnit)), R"({"missingUnit":{}})");
    EXPECT_EQ(decodeValidationError(json::parse(R"({"missingUnit":{}})")), Error::missingUnit);
    EXPECT_EQ(decodeValidationError(json::parse(R"({"missingUnit":{"x":1},"notACase":3})")), Error::missingUnit);
    for (const char* text : {"{}", R"({"missingUnit":{},"missingValue":{}})", R"({"other":{}})"}) {
        try {
            decodeValidationError(json::parse(text));
            ADD_FAILURE() << text;
        } catch (const UsageErrorKeyCountError& error) {
            EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
            EXPECT_EQ(error.kind(), json::DecodeErrorKind::wrongType);
        }
    }
    EXPECT_THROW(decodeValidationError(json::parse(R"({"missingUnit":true})")), json::DecodeError);
}

TEST(DiscardingProviderUsageSink, TakesAnyRecordAndKeepsNothing)
{
    DiscardingProviderUsageSink sink;
    auto work = sink.record(*ProviderUsageRecord::make(validFields()));
    boost::asio::io_context io;
    bool done = false;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr error) { done = !error; });
    io.run();
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace velmora::usage
