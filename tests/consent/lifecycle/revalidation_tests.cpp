#include "lifecycle_fixture.hpp"

#include <functional>

namespace velmora::consent::testing {
namespace {

using models::fixtures::cloudProfile;

const Date later{400};

// A saved cloud profile with an active consent for transcription and two for translation.
class RevalidationTest : public LifecycleTest {
protected:
    void SetUp() override
    {
        auto document = documentWith({saved});
        document.consentRecords = {storedConsent(saved, translation, uuid(71)),
                                   storedConsent(saved, translation, uuid(72)),
                                   storedConsent(saved, transcription, uuid(73))};
        ready(document);
        ASSERT_TRUE(coordinator->beginValidationIntent(intentID, saved.id, bothStages));
    }

    ModelProfile saved = cloudProfile("c1");
    const Uuid intentID = uuid(1);
};

TEST_F(RevalidationTest, TheFirstAuthorizingConsentYieldsADraftThatPassesThePhasesLikeAnAcceptedOne)
{
    const auto authority = coordinator->prepareRevalidation(saved, translation, intentID, later);
    ASSERT_TRUE(authority.has_value());
    EXPECT_EQ(authority->activeConsentID, uuid(71));
    EXPECT_EQ(authority->validationIntentID, intentID);
    const auto& draft = authority->draftConsent;
    EXPECT_EQ(draft.proposedRevision, saved.revision) << "the stored revision itself";
    EXPECT_EQ(draft.draftConsentAcceptedAt, Date{100});
    EXPECT_EQ(draft.disclosureVersion, "v1");
    EXPECT_EQ(draft.contentDataClasses, std::set{CloudDataClass::finalTranscript});
    EXPECT_FALSE(draft.consumedByCheckGeneration.has_value());
    EXPECT_TRUE(coordinator->isRevalidationAuthorityValid(*authority, saved, translation, later));

    const auto consumed = coordinator->consumeDraftForMetadataCheck(draft, saved, translation, 3, Date{410});
    ASSERT_TRUE(consumed.has_value()) << toString(consumed.error());
    const auto receipt = coordinator->recordMetadataSucceeded(*consumed, saved, translation, Date{420});
    ASSERT_TRUE(receipt.has_value());
    const auto record = coordinator->persistValidationConsents(saved, translation, "v1", intentID, uuid(80), receipt,
                                                               Date{430}, uuid(81));
    EXPECT_TRUE(coordinator->authorizeSemanticProbe(record.id, saved, translation, "v1", intentID, uuid(80), Date{440})
                    .has_value());

    // The authority stands as issued; the consumed copy of its draft does not take its place.
    EXPECT_TRUE(coordinator->isRevalidationAuthorityValid(*authority, saved, translation, Date{450}));
    auto withConsumedDraft = *authority;
    withConsumedDraft.draftConsent = *consumed;
    EXPECT_FALSE(coordinator->isRevalidationAuthorityValid(withConsumedDraft, saved, translation, Date{450}));
}

TEST_F(RevalidationTest, NoAuthorityWithoutAnAuthorizingConsentOrWhileTheTargetIsBlocked)
{
    struct Call {
        ModelProfile profile;
        Uuid intentID;
        Date at;
    };
    struct Case {
        const char* name;
        std::function<void(Call&)> arrange;
    };
    const Case cases[] = {
        {"consents revoked", [this](Call&) { store->revokeCloudConsent(saved.id, translation); }},
        {"revocation in flight", [this](Call&) { coordinator->beginConsentRevocation(saved.id, translation); }},
        {"provider without disclosure",
         [](Call& call) { call.profile.providerID = providers::ProviderID{"ollama.native.v1"}; }},
        {"no endpoint origin", [](Call& call) { call.profile.endpointOrigin.reset(); }},
        {"before the consents were committed", [](Call& call) { call.at = Date{299}; }},
        {"intent retired", [this](Call& call) { coordinator->retireValidationIntent(call.intentID); }},
        {"intent holds only the other stage",
         [this](Call& call) {
             call.intentID = uuid(2);
             ASSERT_TRUE(coordinator->beginValidationIntent(call.intentID, saved.id, {transcription}));
         }},
        {"cleanup required",
         [this](Call&) {
             corruptTheDocument();
             cleanUp();
         }},
    };
    for (const auto& [name, arrange] : cases) {
        SCOPED_TRACE(name);
        SetUp();
        Call call{saved, intentID, later};
        arrange(call);
        EXPECT_FALSE(coordinator->prepareRevalidation(call.profile, translation, call.intentID, call.at).has_value());
    }
}

TEST_F(RevalidationTest, AnAuthorityLapsesWhenReissuedWithdrawnOrRetired)
{
    const auto first = coordinator->prepareRevalidation(saved, translation, intentID, later);
    const auto second = coordinator->prepareRevalidation(saved, translation, intentID, later);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->draftConsent.draftID, second->draftConsent.draftID);
    EXPECT_FALSE(coordinator->isRevalidationAuthorityValid(*first, saved, translation, later));
    EXPECT_TRUE(coordinator->isRevalidationAuthorityValid(*second, saved, translation, later));
    const auto other = coordinator->prepareRevalidation(saved, transcription, intentID, later);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->activeConsentID, uuid(73));

    store->revokeCloudConsent(saved.id, translation);
    EXPECT_FALSE(coordinator->isRevalidationAuthorityValid(*second, saved, translation, later));
    EXPECT_TRUE(coordinator->isRevalidationAuthorityValid(*other, saved, transcription, later));
    coordinator->retireValidationIntent(intentID);
    EXPECT_FALSE(coordinator->isRevalidationAuthorityValid(*other, saved, transcription, later));
}

}  // namespace
}  // namespace velmora::consent::testing
