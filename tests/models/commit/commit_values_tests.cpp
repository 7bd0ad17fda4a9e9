#include "models/commit/values/commit_values.hpp"

#include "models/profile_fixtures.hpp"

#include <gtest/gtest.h>

namespace velmora::models {
namespace {

using consent::CloudDataClass;
using consent::MetadataClass;
using providers::ModelProviderFailureCode;

TEST(CommitValues, ClassListsReadInTheirStoredOrderJoinedByTheIdeographicComma)
{
    struct Case {
        std::vector<MetadataClass> metadata;
        std::vector<CloudDataClass> content;
        std::string metadataText;
        std::string contentText;
    };
    const Case cases[] = {
        {{MetadataClass::accountAuthentication, MetadataClass::model, MetadataClass::provider, MetadataClass::stage},
         {CloudDataClass::audio},
         "帳號驗證資訊、模型識別、供應者識別、處理用途",
         "音訊"},
        {{MetadataClass::stage, MetadataClass::provider},
         {CloudDataClass::finalTranscript},
         "處理用途、供應者識別",
         "已定稿文字"},
        {{},
         {CloudDataClass::audio, CloudDataClass::finalTranscript, CloudDataClass::partialTranscript},
         "",
         "音訊、已定稿文字、暫時逐字稿"},
    };
    for (const auto& c : cases) {
        CloudProcessingDisclosure disclosure;
        disclosure.metadataClasses = c.metadata;
        disclosure.contentDataClasses = c.content;
        EXPECT_EQ(disclosure.metadataClassesText(), c.metadataText);
        EXPECT_EQ(disclosure.contentDataClassesText(), c.contentText);
    }
}

TEST(CommitValues, ClassesAndStagesSortByRawValueNotDeclarationOrder)
{
    EXPECT_EQ(orderedClasses(consent::allMetadataClasses()),
              (std::vector{MetadataClass::accountAuthentication, MetadataClass::model, MetadataClass::provider,
                           MetadataClass::stage}));
    EXPECT_EQ(orderedClasses(std::set{CloudDataClass::finalTranscript, CloudDataClass::audio}),
              (std::vector{CloudDataClass::audio, CloudDataClass::finalTranscript}));

    std::vector stages{ModelStage::translation, ModelStage::transcription};
    sortStagesByRawValue(stages);
    EXPECT_EQ(stages, (std::vector{ModelStage::transcription, ModelStage::translation}));
    std::vector<ModelStage> none;
    sortStagesByRawValue(none);
    EXPECT_TRUE(none.empty());
}

TEST(CommitValues, NilUUIDIsAllZeroAndNoRandomIdentifier)
{
    EXPECT_EQ(nilUUID(), *platform::parseUuid("00000000-0000-0000-0000-000000000000"));
    EXPECT_NE(nilUUID(), platform::randomUuid());
}

CloudProcessingDisclosure sampleDisclosure()
{
    CloudProcessingDisclosure disclosure;
    disclosure.identity.profileID = ModelProfileID{"c1"};
    disclosure.identity.proposedRevision = 2;
    disclosure.identity.providerID = providers::ProviderID{"openai-compatible.v1"};
    disclosure.identity.endpointOrigin = fixtures::origin("https://api.example.com");
    disclosure.identity.metadataClasses = consent::allMetadataClasses();
    disclosure.identity.contentDataClasses = {CloudDataClass::audio};
    disclosure.providerDisplayName = "Caf\u00e9 AI";
    disclosure.modelID = "asr-model";
    disclosure.endpointHost = "api.example.com";
    disclosure.endpointPort = 443;
    disclosure.disclosureVersion = "v1";
    disclosure.metadataClasses = orderedClasses(disclosure.identity.metadataClasses);
    disclosure.contentDataClasses = {CloudDataClass::audio};
    return disclosure;
}

TEST(CommitValues, DisclosuresCompareTextsCanonicallyAndListsByPosition)
{
    const auto base = sampleDisclosure();
    auto decomposed = base;
    decomposed.providerDisplayName = "Cafe\u0301 AI";
    EXPECT_EQ(base, decomposed) << "NFC and NFD forms of one name are the same disclosure";

    auto otherPort = base;
    otherPort.endpointPort = 8443;
    auto otherRevision = base;
    otherRevision.identity.proposedRevision = 3;
    auto reordered = base;
    std::ranges::reverse(reordered.metadataClasses);
    for (const auto* different : {&otherPort, &otherRevision, &reordered})
        EXPECT_NE(base, *different);
}

TEST(CommitValues, OutcomesCompareStageThenCodeAndCommittedProfilesFieldByField)
{
    using O = CloudProfileCommitOutcome;
    using L = LocalAvailabilityCheckOutcome;
    const auto t = ModelStage::transcription;
    EXPECT_EQ(O::availabilityFailed(t, ModelProviderFailureCode::timedOut),
              O::availabilityFailed(t, ModelProviderFailureCode::timedOut));
    EXPECT_NE(O::availabilityFailed(t, ModelProviderFailureCode::timedOut),
              O::availabilityFailed(t, ModelProviderFailureCode::serviceUnavailable));
    EXPECT_NE(O::availabilityFailed(t, ModelProviderFailureCode::timedOut),
              O::availabilityFailed(ModelStage::translation, ModelProviderFailureCode::timedOut));
    EXPECT_NE(L::unavailable(t, ModelProviderFailureCode::timedOut),
              L::unavailable(ModelStage::translation, ModelProviderFailureCode::timedOut));
    EXPECT_NE(O::credentialRequired(t), O::credentialRequired(ModelStage::translation));
    EXPECT_EQ(O::cancelled(), O::cancelled());
    EXPECT_NE(O::rejected(), O::commitFailed());
    EXPECT_NE(L::rejected(), L::commitFailed());

    const auto profile = fixtures::cloudProfile("c1");
    auto later = profile;
    later.updatedAt = Date{2000};
    EXPECT_EQ(O::committed(profile), O::committed(profile));
    EXPECT_NE(O::committed(profile), O::committed(later));
    EXPECT_EQ(describe(O::availabilityFailed(ModelStage::translation, ModelProviderFailureCode::protocolViolation)),
              "availabilityFailed(translation, protocolViolation)");
}

TEST(CommitValues, CopiesOfASetRequestShareOneSecretAndKeepHoldsNone)
{
    CloudStageCommitRequest request{ModelStage::transcription,
                                    CloudCredentialInput::set(std::make_shared<platform::keychain::SecretBytes>(
                                        platform::keychain::SecretBytes::fromText("sk-1"))),
                                    std::nullopt};
    const auto copy = request;
    ASSERT_NE(copy.credential.secret(), nullptr);
    EXPECT_EQ(copy.credential.secret()->get(), request.credential.secret()->get());
    EXPECT_EQ(CloudCredentialInput::keep().secret(), nullptr);
}

}  // namespace
}  // namespace velmora::models
