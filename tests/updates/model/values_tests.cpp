#include "updates/model/update_values.hpp"

#include <gtest/gtest.h>

namespace velmora::updates {
namespace {

TEST(UpdateValues, RawValuesAreTheCaseNamesAndNothingElseReads)
{
    EXPECT_EQ(toString(UpdateFailureCode::publisherIdentityMismatch), "publisherIdentityMismatch");
    EXPECT_EQ(updateFailureCodeFromString("captureStopTimedOut"), UpdateFailureCode::captureStopTimedOut);
    EXPECT_EQ(updateConsentFromString("granted"), UpdateConsent::granted);
    EXPECT_EQ(updateConsentFromString("GRANTED"), std::nullopt);
    EXPECT_EQ(updateFailureStageFromString(""), std::nullopt);
    EXPECT_EQ(updateIncompatibilityFromString("systemTooNew"), UpdateIncompatibility::systemTooNew);
    for (auto code : allUpdateFailureCodes)
        EXPECT_EQ(updateFailureCodeFromString(toString(code)), code);
    EXPECT_EQ(allUpdateFailureCodes.size(), 15u);
    EXPECT_EQ(allUpdateFailureCodes[12], UpdateFailureCode::installFailed);
    EXPECT_EQ(allUpdateFailureCodes[13], UpdateFailureCode::feedReplayed);
    EXPECT_EQ(updateFailureCodeFromString("notConfigured"), UpdateFailureCode::notConfigured);
}

TEST(UpdateValues, EachCodeCarriesItsStage)
{
    struct Case {
        UpdateFailureCode code;
        UpdateFailureStage withoutUpdate;
        UpdateFailureStage withUpdate;
    };
    using C = UpdateFailureCode;
    using S = UpdateFailureStage;
    const Case cases[] = {
        {C::siteUnreachable, S::check, S::check},
        {C::checkTimedOut, S::check, S::check},
        {C::feedMalformed, S::check, S::check},
        {C::insecureTransport, S::check, S::download},
        {C::downloadStalled, S::check, S::download},
        {C::downloadFailed, S::check, S::download},
        {C::contentTampered, S::verify, S::verify},
        {C::signatureMismatch, S::verify, S::verify},
        {C::publisherIdentityMismatch, S::verify, S::verify},
        {C::verificationFailed, S::verify, S::verify},
        {C::installLocationNotWritable, S::install, S::install},
        {C::captureStopTimedOut, S::install, S::install},
        {C::installFailed, S::install, S::install},
        {C::feedReplayed, S::verify, S::verify},
        {C::notConfigured, S::check, S::check},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toString(c.code));
        EXPECT_EQ(stageForFailureCode(c.code, false), c.withoutUpdate);
        EXPECT_EQ(stageForFailureCode(c.code, true), c.withUpdate);
    }
}

TEST(UpdateValues, NewerComparesBuildsOnly)
{
    const UpdateVersion running{120, "1.2.0"};
    EXPECT_TRUE((UpdateVersion{121, "0.1"}).isNewerThan(running));
    EXPECT_FALSE((UpdateVersion{119, "9.9.9"}).isNewerThan(running));
    EXPECT_FALSE((UpdateVersion{120, "1.2.1"}).isNewerThan(running));
    EXPECT_NE((UpdateVersion{120, "1.2.1"}), running);
}

TEST(UpdateValues, BuildNumbersAreDecimalTextOnly)
{
    EXPECT_EQ(parseDecimalBuild("38"), 38);
    EXPECT_EQ(parseDecimalBuild("+7"), 7);
    EXPECT_EQ(parseDecimalBuild("-2"), -2);
    EXPECT_EQ(parseDecimalBuild("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(parseDecimalBuild("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    for (std::string_view bad : {"", "+", "1.2", " 1", "1a", "9223372036854775808", "0x10"})
        EXPECT_EQ(parseDecimalBuild(bad), std::nullopt) << bad;
}

TEST(UpdateValues, ReportFieldsGiveMarketingVersionsAndTheTargetOnlyWhenKnown)
{
    UpdateFailure failure{
        UpdateFailureStage::install, UpdateFailureCode::captureStopTimedOut, {120, "1.2.0"}, std::nullopt};
    EXPECT_EQ(failure.reportFields(),
              (diagnostics::UpdateFailureReportFields{
                  {"stage", "install"}, {"code", "captureStopTimedOut"}, {"currentVersion", "1.2.0"}}));
    failure.targetVersion = UpdateVersion{130, "1.3.0"};
    EXPECT_EQ(failure.reportFields().size(), 4u);
    EXPECT_EQ(failure.reportFields().at("targetVersion"), "1.3.0");
}

TEST(UpdateValues, OutcomesCompareByCaseAndPayload)
{
    EXPECT_EQ(UpdateCheckOutcome(UpdateCancelled{}), UpdateCheckOutcome(UpdateCancelled{}));
    EXPECT_NE(UpdateCheckOutcome(UpdateCancelled{}), UpdateCheckOutcome(UpdateCancelled{UpdateVersion{2, "2"}}));
    EXPECT_NE(UpdateCheckOutcome(UpdateUpToDate{}), UpdateCheckOutcome(UpdateCancelled{}));
    EXPECT_EQ(describe(UpdateFailed{{UpdateFailureStage::check, UpdateFailureCode::siteUnreachable, {}, {}}}),
              "failed(check, siteUnreachable)");
}

}  // namespace
}  // namespace velmora::updates
