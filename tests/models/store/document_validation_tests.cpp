#include "models/store/store_fixture.hpp"

namespace velmora::models::testing {
namespace {

using consent::CloudConsentScope;
using consent::CloudDataClass;
using core::LanguageDirection;

class DocumentValidationTest : public ::testing::Test {
protected:
    providers::ProviderDescriptorCatalog descriptors = providers::ProviderDescriptorCatalog::builtIn();
    DocumentValidator validator{descriptors};
};

AvailabilityRecord record(const char* id, AvailabilityStatus status,
                          std::optional<LanguageDirection> direction = std::nullopt, std::int64_t generation = 0)
{
    auto r = checkedRecord(fixtures::localProfile(id), ModelStage::translation, AvailabilityStatus::unavailable,
                           std::move(direction));
    r.status = status;
    r.generation = generation;
    return r;
}

TEST_F(DocumentValidationTest, AnUnfinishedRecordHidesOlderRecordsOfTheSameCheck)
{
    const auto p1 = fixtures::localProfile("p1");
    const auto done1 = record("p1", AvailabilityStatus::unavailable, std::nullopt, 1);
    const auto done2 = record("p1", AvailabilityStatus::timedOut, std::nullopt, 2);
    const auto checking = record("p1", AvailabilityStatus::checking, std::nullopt, 3);
    const auto toTaiwan = record("p1", AvailabilityStatus::checking, LanguageDirection{{"en"}, {"zh-TW"}});
    const auto toJapanese = record("p1", AvailabilityStatus::unavailable, LanguageDirection{{"en"}, {"ja"}});

    struct Case {
        const char* name;
        std::vector<AvailabilityRecord> records;
        std::vector<AvailabilityRecord> kept;
    };
    const Case cases[] = {
        {"nothing", {}, {}},
        {"completed then checking", {done1, checking}, {}},
        {"completed then completed", {done1, done2}, {done1, done2}},
        {"checking then completed", {checking, done2}, {done2}},
        {"other direction keys", {toJapanese, checking}, {toJapanese}},
        {"zh-TW and zh-Hant are one check", {done1, toTaiwan}, {}},
        {"record of a profile that is not stored",
         {record("gone", AvailabilityStatus::unavailable)},
         {record("gone", AvailabilityStatus::unavailable)}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validator.reconcileAvailabilityRecords(c.records, {p1}), c.kept) << c.name;

    auto unknown = fixtures::localProfile("p2");
    unknown.providerID = providers::ProviderID{"someone.else.v9"};
    EXPECT_TRUE(
        validator.reconcileAvailabilityRecords({record("p2", AvailabilityStatus::unavailable)}, {unknown}).empty());
}

TEST_F(DocumentValidationTest, WholeDocumentRules)
{
    const auto local = fixtures::localProfile("p1");
    auto unknownProvider = fixtures::localProfile("u1");
    unknownProvider.providerID = providers::ProviderID{"someone.else.v9"};

    struct Case {
        const char* name;
        ModelProfileDocument document;
        bool valid;
    };
    auto with = [](std::function<void(ModelProfileDocument&)> change) {
        auto document = documentWith({fixtures::localProfile("p1")});
        change(document);
        return document;
    };
    const Case cases[] = {
        {"default document", documentWith({}), true},
        {"version 4", documentWith({}, 4), false},
        {"version -1", documentWith({}, -1), false},
        {"two profiles with one identifier", documentWith({local, local}), false},
        {"built-in flag", with([](auto& d) { d.profiles[0].isBuiltIn = true; }), false},
        {"reserved identifier", documentWith({fixtures::localProfile("builtin.apple.speech-analyzer.v1")}), false},
        {"selection of a profile nowhere",
         with([](auto& d) { d.stageSelections.translationProfileID = ModelProfileID{"gone"}; }), false},
        {"sound profile of an unknown provider, selected", with([&](auto& d) {
             d.profiles = {unknownProvider};
             d.stageSelections.translationProfileID = ModelProfileID{"u1"};
         }),
         true},
        {"unknown provider without stages", with([&](auto& d) {
             d.profiles = {unknownProvider};
             d.profiles[0].stageConfigurations.clear();
         }),
         false},
        {"unknown provider on the device", with([&](auto& d) {
             d.profiles = {unknownProvider};
             d.profiles[0].executionLocation = ExecutionLocation::appleOnDevice;
         }),
         false},
        {"available without a route", with([](auto& d) {
             auto r = record("p1", AvailabilityStatus::available);
             d.availabilityRecords = {r};
         }),
         false},
        {"available with its route", with([](auto& d) {
             d.availabilityRecords = {
                 checkedRecord(d.profiles[0], ModelStage::translation, AvailabilityStatus::available)};
         }),
         true},
        {"unavailable without route or fingerprint", with([](auto& d) {
             auto r = record("p1", AvailabilityStatus::unavailable);
             r.capabilityFingerprint.reset();
             d.availabilityRecords = {r};
         }),
         true},
        {"record of the previous revision", with([](auto& d) {
             d.availabilityRecords = {record("p1", AvailabilityStatus::unavailable)};
             d.profiles[0].revision = 2;
         }),
         false},
        {"timed out with another fingerprint", with([](auto& d) {
             auto r = record("p1", AvailabilityStatus::timedOut);
             r.capabilityFingerprint = "other";
             d.availabilityRecords = {r};
         }),
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validator.isValidDocument(c.document, false, nullptr), c.valid) << c.name;
}

TEST_F(DocumentValidationTest, ConsentRules)
{
    auto cloud = fixtures::cloudProfile("c1");
    cloud.revision = 2;
    const auto active = activeConsent(cloud, ModelStage::translation, 1);
    auto legacy = active;
    legacy.acceptedAt.reset();
    legacy.validationIntentID.reset();
    auto document = documentWith({cloud});
    auto current = document;
    current.consentRecords = {legacy};

    struct Case {
        const char* name;
        consent::CloudProcessingConsent record;
        bool atLoad;
        bool atCommit;
    };
    auto changed = [&](consent::CloudProcessingConsent record,
                       std::function<void(consent::CloudProcessingConsent&)> change) {
        change(record);
        return record;
    };
    const auto validation = validationConsent(cloud, ModelStage::translation, 2);
    const Case cases[] = {
        {"active and complete", active, true, true},
        {"older form without acceptance", legacy, true, true},
        {"changed older form", changed(legacy, [](auto& r) { r.disclosureVersion = "v2"; }), true, false},
        {"nil identifier", changed(active, [](auto& r) { r.id = platform::nilUuid; }), false, false},
        {"validation for the next revision",
         changed(validation,
                 [](auto& r) {
                     r.profileRevision = 3;
                     r.endpointOrigin = fixtures::origin("https://elsewhere.example.com");
                 }),
         true, true},
        {"validation for an older revision", changed(validation, [](auto& r) { r.profileRevision = 1; }), false, false},
        {"validation with partial transcripts too",
         changed(validation,
                 [](auto& r) {
                     r.dataClasses = {CloudDataClass::finalTranscript, CloudDataClass::partialTranscript};
                 }),
         false, false},
        {"unattached active", changed(active, [](auto& r) { r.profileID = ModelProfileID{"draft"}; }), false, false},
        {"unattached validation", changed(validation, [](auto& r) { r.profileID = ModelProfileID{"draft"}; }), true,
         true},
        {"unattached validation of a provider without disclosure",
         changed(validation,
                 [](auto& r) {
                     r.profileID = ModelProfileID{"draft"};
                     r.providerID = providers::ProviderID{"ollama.native.v1"};
                 }),
         false, false},
    };
    for (const auto& c : cases) {
        auto candidate = document;
        candidate.consentRecords = {c.record};
        EXPECT_EQ(validator.isValidDocument(candidate, false, nullptr), c.atLoad) << c.name;
        EXPECT_EQ(validator.isValidDocument(candidate, true, &current), c.atCommit) << c.name;
    }

    auto duplicate = document;
    duplicate.consentRecords = {active, changed(active, [](auto& r) { r.stage = ModelStage::transcription; })};
    EXPECT_FALSE(validator.isValidDocument(duplicate, false, nullptr));
}

}  // namespace
}  // namespace velmora::models::testing
