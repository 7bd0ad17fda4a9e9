#include "consent/gate/provider_consent_egress_gate.hpp"
#include "models/profile_fixtures.hpp"
#include "providers/operation/operation_executor.hpp"
#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <unordered_set>

namespace velmora::consent {
namespace {

using namespace std::chrono_literals;
using models::ModelStage;
using providers::ProviderOperationEnvelope;
using providers::ProviderOperationKind;
using Gate = ProviderConsentEgressGate;
using Kind = ProviderOperationKind;

platform::Uuid uuid(unsigned char tag)
{
    platform::Uuid id{};
    id.data[0] = 0x40;
    id.data[15] = tag;
    return id;
}

const platform::Uuid consentID = uuid(1);
const platform::Uuid intentID = uuid(2);
const platform::Uuid probeID = uuid(3);
const platform::Uuid draftID = uuid(4);
const platform::Uuid assignmentID = uuid(5);
const platform::Uuid sessionID = uuid(6);

const models::ModelProfile profile = models::fixtures::cloudProfile("c1");

// The consent dates of every scenario: accepted at 100, validation written at 200, draft consumed
// at 150, active consent committed at 300. Each scenario is judged at its decisive date.
CloudProcessingConsent activeRecord()
{
    CloudProcessingConsent record;
    record.id = consentID;
    record.profileID = profile.id;
    record.profileRevision = profile.revision;
    record.providerID = profile.providerID;
    record.endpointOrigin = *profile.endpointOrigin;
    record.stage = ModelStage::translation;
    record.modelID = "mt-model";
    record.dataClasses = {CloudDataClass::finalTranscript};
    record.disclosureVersion = "v1";
    record.scope = CloudConsentScope::active;
    record.decision = ConsentDecision::accepted;
    record.acceptedAt = Date{100};
    record.validationConsentCommittedAt = Date{200};
    record.consentCommittedAt = Date{300};
    record.validationIntentID = intentID;
    record.semanticProbeOperationID = probeID;
    return record;
}

CapabilityConsentEvidence metadataEvidence()
{
    DraftConsentAcceptance draft;
    draft.draftID = draftID;
    draft.profileID = profile.id;
    draft.proposedRevision = profile.revision;
    draft.providerID = profile.providerID;
    draft.endpointOrigin = *profile.endpointOrigin;
    draft.stage = ModelStage::translation;
    draft.metadataClasses = allMetadataClasses();
    draft.contentDataClasses = {CloudDataClass::finalTranscript};
    draft.disclosureVersion = "v1";
    draft.draftConsentAcceptedAt = Date{100};
    draft.consumedAt = Date{150};
    return CapabilityConsentEvidence::fromDraftAcceptance(draft);
}

CapabilityConsentEvidence semanticEvidence()
{
    return CapabilityConsentEvidence::fromSemanticValidationConsent({consentID,
                                                                     profile.id,
                                                                     profile.revision,
                                                                     profile.providerID,
                                                                     *profile.endpointOrigin,
                                                                     ModelStage::translation,
                                                                     {CloudDataClass::finalTranscript},
                                                                     "v1",
                                                                     intentID,
                                                                     probeID,
                                                                     Date{100},
                                                                     Date{200}});
}

// One gate's parameters, an attempt the gate admits, and the date it is asked at.
struct Scenario {
    Gate::Parameters gate;
    ProviderOperationEnvelope envelope;
    Date now;
};

ProviderOperationEnvelope envelopeFor(Kind kind)
{
    ProviderOperationEnvelope e;
    e.providerID = profile.providerID;
    e.stage = ModelStage::translation;
    e.operationKind = kind;
    e.operationID = uuid(20);
    e.logicalRequestID = uuid(21);
    e.attemptID = uuid(22);
    e.profileID = profile.id;
    e.profileRevision = profile.revision;
    e.modelID = "mt-model";
    e.routeFingerprint = "route-fp";
    e.rootAbsolutePath = "/v1";
    return e;
}

Gate::Parameters parametersFor(Gate::Phase phase, CapabilityConsentEvidence evidence)
{
    return {.phase = phase,
            .evidence = std::move(evidence),
            .profileID = profile.id,
            .profileRevision = profile.revision,
            .providerID = profile.providerID,
            .stage = ModelStage::translation,
            .modelID = "mt-model",
            .routeFingerprint = "route-fp"};
}

Scenario scenario(Gate::Phase phase)
{
    switch (phase) {
    case Gate::Phase::metadataAvailability: {
        Scenario s{parametersFor(phase, metadataEvidence()), envelopeFor(Kind::metadataAvailability), Date{150}};
        s.gate.authorityFence = std::make_shared<ProviderConsentEgressAuthorityFence>();
        s.envelope.operationID = draftID;
        return s;
    }
    case Gate::Phase::semanticContent: {
        Scenario s{parametersFor(phase, semanticEvidence()), envelopeFor(Kind::semanticProbe), Date{200}};
        s.gate.authorityFence = std::make_shared<ProviderConsentEgressAuthorityFence>();
        s.envelope.operationID = probeID;
        s.envelope.logicalRequestID = intentID;
        return s;
    }
    case Gate::Phase::activeRuntime: {
        Scenario s{parametersFor(phase, CapabilityConsentEvidence::fromActiveConsent(activeRecord())),
                   envelopeFor(Kind::translationBatch), Date{300}};
        s.gate.assignmentID = assignmentID;
        s.gate.sessionID = sessionID;
        s.envelope.assignmentID = assignmentID;
        s.envelope.sessionID = sessionID;
        return s;
    }
    }
    throw std::logic_error("phase");
}

constexpr Gate::Phase phases[] = {Gate::Phase::metadataAvailability, Gate::Phase::semanticContent,
                                  Gate::Phase::activeRuntime};

bool admitted(const Scenario& s) { return Gate(s.gate).admits(s.envelope, s.now); }

TEST(ProviderConsentEgressGate, EachPhaseAdmitsItsOwnAttemptAtItsDecisiveDate)
{
    for (const auto phase : phases)
        EXPECT_TRUE(admitted(scenario(phase))) << toString(phase);
}

struct AdmissionCase {
    const char* name;
    std::function<void(Scenario&)> change;
    // The answer per phase: metadata, semantic, active; nothing where the case does not apply.
    std::optional<bool> metadata, semantic, active;
};

TEST(ProviderConsentEgressGate, AdmissionTable)
{
    using S = Scenario;
    const AdmissionCase cases[] = {
        // Attempts.
        {"second attempt", [](S& s) { s.envelope.attemptNumber = 2; }, true, true, true},
        {"third attempt", [](S& s) { s.envelope.attemptNumber = 3; }, false, false, false},
        {"nil attempt", [](S& s) { s.envelope.attemptID = platform::nilUuid; }, false, false, false},
        {"nil operation", [](S& s) { s.envelope.operationID = platform::nilUuid; }, false, false, false},
        {"nil logical request", [](S& s) { s.envelope.logicalRequestID = platform::nilUuid; }, false, false, false},
        {"schema version 2", [](S& s) { s.envelope.schemaVersion = "2.0"; }, false, false, false},
        // Destination.
        {"route fingerprint differs in letter case", [](S& s) { s.envelope.routeFingerprint = "Route-fp"; }, false,
         false, false},
        {"other model", [](S& s) { s.envelope.modelID = "mt-model-2"; }, false, false, false},
        {"other profile revision", [](S& s) { s.envelope.profileRevision = 2; }, false, false, false},
        {"other stage", [](S& s) { s.envelope.stage = ModelStage::transcription; }, false, false, false},
        {"route fingerprint of spaces", [](S& s) { s.gate.routeFingerprint = s.envelope.routeFingerprint = "  "; },
         false, false, false},
        {"evidence of another revision", [](S& s) { s.gate.evidence.profileRevision = 2; }, false, false, false},
        {"gate origin differs from the evidence only in port",
         [](S& s) { s.gate.endpointOrigin = models::fixtures::origin("https://api.example.com:8443"); }, false, false,
         false},
        // What the consent covers.
        {"disclosure version of spaces", [](S& s) { s.gate.evidence.disclosureVersion = "   "; }, false, false, false},
        {"partial transcripts as well",
         [](S& s) { s.gate.evidence.contentDataClasses.insert(CloudDataClass::partialTranscript); }, false, false,
         false},
        {"audio for a translation stage", [](S& s) { s.gate.evidence.contentDataClasses = {CloudDataClass::audio}; },
         false, false, false},
        {"no account authentication metadata",
         [](S& s) { s.gate.evidence.metadataClasses.erase(MetadataClass::accountAuthentication); }, false, false,
         false},
        {"nil consent", [](S& s) { s.gate.evidence.consentID = platform::nilUuid; }, false, false, false},
        {"no consent identifier", [](S& s) { s.gate.evidence.consentID.reset(); }, false, false, false},
        // Authority.
        {"fence retired", [](S& s) { s.gate.authorityFence->retire(); }, false, false, std::nullopt},
        {"no fence", [](S& s) { s.gate.authorityFence = nullptr; }, false, false, true},
        {"current fence on a session gate",
         [](S& s) { s.gate.authorityFence = std::make_shared<ProviderConsentEgressAuthorityFence>(); }, std::nullopt,
         std::nullopt, true},
        {"retired fence on a session gate",
         [](S& s) {
             s.gate.authorityFence = std::make_shared<ProviderConsentEgressAuthorityFence>();
             s.gate.authorityFence->retire();
         },
         std::nullopt, std::nullopt, false},
        // Dates.
        {"one second before the decisive date", [](S& s) { s.now = s.now.adding(-1); }, false, false, false},
        {"draft accepted after it was consumed", [](S& s) { s.gate.evidence.acceptedAt = Date{151}; }, false,
         std::nullopt, std::nullopt},
        {"draft never consumed", [](S& s) { s.gate.evidence.consumedAt.reset(); }, false, std::nullopt, std::nullopt},
        {"probe under a record without validation time but committed before",
         [](S& s) {
             s.gate.evidence.validationConsentCommittedAt.reset();
             s.gate.evidence.consentCommittedAt = Date{199};
         },
         std::nullopt, true, std::nullopt},
        {"consent accepted after its commit", [](S& s) { s.gate.evidence.acceptedAt = Date{301}; }, std::nullopt,
         std::nullopt, false},
        {"consent without acceptance time", [](S& s) { s.gate.evidence.acceptedAt.reset(); }, std::nullopt,
         std::nullopt, false},
        // Decision and identifiers bound to the attempt.
        {"revoked", [](S& s) { s.gate.evidence.decision = ConsentDecision::revoked; }, std::nullopt, false, false},
        {"operation other than the draft", [](S& s) { s.envelope.operationID = uuid(30); }, false, std::nullopt,
         std::nullopt},
        {"probe operation, other logical request", [](S& s) { s.envelope.logicalRequestID = uuid(30); }, std::nullopt,
         false, std::nullopt},
        {"probe identifier given but evidence without one",
         [](S& s) {
             s.gate.expectedOperationID = probeID;
             s.gate.evidence.semanticProbeOperationID.reset();
         },
         std::nullopt, false, std::nullopt},
        {"envelope without session", [](S& s) { s.envelope.sessionID.reset(); }, std::nullopt, std::nullopt, false},
        {"envelope of another assignment", [](S& s) { s.envelope.assignmentID = uuid(30); }, std::nullopt, std::nullopt,
         false},
        {"gate unbound to session and assignment",
         [](S& s) {
             s.gate.sessionID.reset();
             s.gate.assignmentID.reset();
             s.envelope.sessionID = uuid(31);
             s.envelope.assignmentID.reset();
         },
         std::nullopt, std::nullopt, true},
        {"validation-scoped record as session evidence",
         [](S& s) {
             auto record = activeRecord();
             record.scope = CloudConsentScope::validationScoped;
             s.gate.evidence = CapabilityConsentEvidence::fromActiveConsent(record);
         },
         std::nullopt, std::nullopt, false},
        // Operation kinds.
        {"probe kind", [](S& s) { s.envelope.operationKind = Kind::semanticProbe; }, false, std::nullopt, false},
        {"metadata kind", [](S& s) { s.envelope.operationKind = Kind::metadataAvailability; }, std::nullopt, false,
         false},
        {"translation batch kind", [](S& s) { s.envelope.operationKind = Kind::translationBatch; }, false, false, true},
        {"realtime append kind", [](S& s) { s.envelope.operationKind = Kind::realtimeAppend; }, false, false, true},
        {"finalize kind", [](S& s) { s.envelope.operationKind = Kind::finalize; }, false, false, true},
        {"start preflight kind", [](S& s) { s.envelope.operationKind = Kind::startPreflight; }, false, false, true},
        // A gate of one phase over evidence of another.
        {"evidence of the metadata phase", [](S& s) { s.gate.evidence = metadataEvidence(); }, std::nullopt, false,
         false},
        {"evidence of the semantic phase", [](S& s) { s.gate.evidence = semanticEvidence(); }, false, std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        const std::optional<bool> expected[] = {c.metadata, c.semantic, c.active};
        for (std::size_t i = 0; i < 3; ++i) {
            if (!expected[i])
                continue;
            auto s = scenario(phases[i]);
            c.change(s);
            EXPECT_EQ(admitted(s), *expected[i]) << c.name << " / " << toString(phases[i]);
        }
    }
}

TEST(ProviderConsentEgressGate, RetiringTheFenceRefusesTheGateAndItsCopiesButNotTheirEquality)
{
    auto s = scenario(Gate::Phase::semanticContent);
    const Gate gate(s.gate);
    const Gate copy = gate;
    ASSERT_TRUE(copy.admits(s.envelope, s.now));

    s.gate.authorityFence->retire();
    EXPECT_FALSE(gate.admits(s.envelope, s.now));
    EXPECT_FALSE(copy.admits(s.envelope, s.now));

    // Equality sees the fence's identity, never whether it is current.
    auto rebuilt = s.gate;
    EXPECT_EQ(Gate(rebuilt), gate);
    rebuilt.authorityFence = std::make_shared<ProviderConsentEgressAuthorityFence>(s.gate.authorityFence->identity());
    EXPECT_EQ(Gate(rebuilt), gate);
    EXPECT_EQ(std::hash<Gate>{}(Gate(rebuilt)), std::hash<Gate>{}(gate));
    rebuilt.authorityFence = std::make_shared<ProviderConsentEgressAuthorityFence>();
    EXPECT_NE(Gate(rebuilt), gate);
}

TEST(ProviderConsentEgressGate, ExpectedIdentifiersDefaultFromTheEvidence)
{
    const Gate metadata(scenario(Gate::Phase::metadataAvailability).gate);
    EXPECT_EQ(metadata.expectedOperationID(), draftID);
    EXPECT_EQ(metadata.expectedLogicalRequestID(), std::nullopt);
    EXPECT_EQ(metadata.endpointOrigin(), *profile.endpointOrigin) << "taken from the evidence";

    const Gate semantic(scenario(Gate::Phase::semanticContent).gate);
    EXPECT_EQ(semantic.expectedOperationID(), probeID);
    EXPECT_EQ(semantic.expectedLogicalRequestID(), intentID);

    // A metadata gate over other evidence expects no operation of its own.
    const Gate mismatched(parametersFor(Gate::Phase::metadataAvailability, semanticEvidence()));
    EXPECT_EQ(mismatched.expectedOperationID(), std::nullopt);
    const Gate active(scenario(Gate::Phase::activeRuntime).gate);
    EXPECT_EQ(active.expectedOperationID(), std::nullopt);
    EXPECT_EQ(active.expectedLogicalRequestID(), std::nullopt);
}

providers::ResolvedStageSnapshot cloudStage()
{
    providers::ValidatedProviderRoute route;
    route.origin = *profile.endpointOrigin;
    route.rootAbsolutePath = "/v1";
    route.stage = ModelStage::translation;
    route.modelID = "mt-model";
    route.capabilityFingerprint = "route-fp";
    route.providerID = profile.providerID;
    route.executionLocation = models::ExecutionLocation::cloudService;
    providers::SessionStageAssignment assignment;
    assignment.assignmentID = assignmentID;
    assignment.stage = ModelStage::translation;
    assignment.profileID = profile.id;
    assignment.profileRevision = profile.revision;
    assignment.providerID = profile.providerID;
    assignment.modelID = "mt-model";
    assignment.executionLocation = models::ExecutionLocation::cloudService;
    assignment.validatedRoute = route;
    assignment.consentRecord = activeRecord();
    return {assignment, "雲端服務"};
}

TEST(ProviderConsentEgressGate, SessionStageGateIsBuiltFromTheAssignmentAndValidFromTheCommit)
{
    const auto gate = Gate::activeRuntime(cloudStage(), sessionID);
    ASSERT_TRUE(gate);
    EXPECT_EQ(gate->routeFingerprint(), "route-fp");
    EXPECT_EQ(gate->assignmentID(), assignmentID);
    const providers::ProviderConsentEgressGate& carried = *gate;
    EXPECT_EQ(carried.sessionID(), sessionID) << "as the engine factories read it";
    EXPECT_EQ(gate->authorityFence(), nullptr);
    EXPECT_TRUE(gate->isValid(Date{300}));
    EXPECT_FALSE(gate->isValid(Date{299}));
    EXPECT_EQ(*gate, Gate(scenario(Gate::Phase::activeRuntime).gate));

    auto revoked = cloudStage();
    auto revokedRecord = activeRecord();
    revokedRecord.decision = ConsentDecision::revoked;
    revoked.assignment.consentRecord = revokedRecord;
    EXPECT_FALSE(Gate::activeRuntime(revoked, sessionID)->isValid(Date{400}));
    EXPECT_FALSE(Gate(scenario(Gate::Phase::metadataAvailability).gate).isValid(Date{400}))
        << "only session gates are valid";
}

TEST(ProviderConsentEgressGate, OnlyCloudStagesWithConsentAndRouteGetASessionGate)
{
    const std::pair<const char*, std::function<void(providers::SessionStageAssignment&)>> cases[] = {
        {"local service", [](auto& a) { a.executionLocation = models::ExecutionLocation::localService; }},
        {"on device", [](auto& a) { a.executionLocation = models::ExecutionLocation::appleOnDevice; }},
        {"no consent record", [](auto& a) { a.consentRecord.reset(); }},
        {"no validated route", [](auto& a) { a.validatedRoute.reset(); }},
    };
    for (const auto& [name, change] : cases) {
        auto stage = cloudStage();
        change(stage.assignment);
        EXPECT_EQ(Gate::activeRuntime(stage, sessionID), std::nullopt) << name;
    }
}

TEST(ProviderConsentEgressGate, PhasesReadOnlyTheirExactRawText)
{
    EXPECT_EQ(gatePhaseFromString("semanticContent"), Gate::Phase::semanticContent);
    EXPECT_EQ(gatePhaseFromString("SemanticContent"), std::nullopt);
    EXPECT_EQ(gatePhaseFromString(""), std::nullopt);
}

// The executor asks the gate before each attempt: once the validation intent is retired, the
// probe fails with the consent refusal and never runs.
TEST(ProviderConsentEgressGate, ExecutorSendsNothingOnceTheIntentIsRetired)
{
    runtime::TestMainThread main;
    auto clock = std::make_shared<runtime::ManualClock>(runtime::BootClock::time_point(1h));
    providers::ProviderOperationExecutor executor(main.executor(), clock, [] { return Date{200}; });
    auto s = scenario(Gate::Phase::semanticContent);
    const auto gate = std::make_shared<const Gate>(s.gate);
    int sent = 0;
    auto probe =
        [&sent](ProviderOperationEnvelope) -> runtime::Awaitable<providers::ProviderOperationAttemptResult<int>> {
        ++sent;
        co_return providers::ProviderOperationAttemptResult<int>(7);
    };
    const auto run = [&](ProviderOperationEnvelope envelope) {
        envelope.absoluteDeadline = clock->now() + 10s;
        auto generation = std::make_shared<providers::ProviderOperationGenerationGate>(0);
        auto execute = [&, envelope, generation] { return executor.execute(envelope, generation, gate, probe); };
        auto task =
            runtime::Task<providers::ProviderOperationExecution<int>>::spawn(main.executor(), std::move(execute));
        EXPECT_TRUE(main.runUntil([&] { return task.isDone(); }));
        return main.run(task.value());
    };

    EXPECT_EQ(run(s.envelope).value, 7);
    s.gate.authorityFence->retire();
    s.envelope.attemptID = uuid(40);
    try {
        run(s.envelope);
        ADD_FAILURE() << "admitted after retirement";
    } catch (const providers::ProviderOperationFailure& failure) {
        EXPECT_EQ(failure, providers::ProviderOperationExecutor::consentRefusal());
    }
    EXPECT_EQ(sent, 1);
}

}  // namespace
}  // namespace velmora::consent
