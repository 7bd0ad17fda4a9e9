// Both OpenAI realtime transcription engines, built by their factories through the registry, under
// the transcription contract against the loopback fake: the official one over TLS under its
// official host through the host seam, committing at drains; the compatible one over plain HTTP on
// this computer, with the fake's server-side voice detection committing after silence as well.
#include "platform/net/test_certificates.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/openai/factories/openai_transcription_factories.hpp"
#include "providers/openai/fake/openai_fake.hpp"
#include "providers/registry/provider_registry.hpp"
#include "test_support/engine_contract/transcription_engine_contract.hpp"

namespace velmora::providers::openai {
namespace {

using test_support::TranscriptionEngineContract;

namespace nettest = platform::net::testing;
using models::ExecutionLocation;
using models::ModelStage;
using testing::FakeProtocol;

struct RealtimeLoopbackResolver final : CloudHostResolving, CloudHostAddressLookup {
    runtime::Awaitable<std::vector<ResolvedIPAddress>> resolve(std::string) override
    {
        co_return std::vector{*ResolvedIPAddress::fromLiteral("127.0.0.1")};
    }
    runtime::Awaitable<std::vector<ResolvedIPAddress>> addresses(std::string host) override
    {
        return resolve(std::move(host));
    }
};

struct RealtimeStoreLease final : consent::ModelCredentialLease {
    platform::Uuid id = platform::randomUuid();
    models::CredentialID credential{platform::randomUuid()};
    platform::Uuid leaseID() const override { return id; }
    ModelStage stage() const override { return ModelStage::transcription; }
    models::CredentialID credentialID() const override { return credential; }
    runtime::Awaitable<void> release() override { co_return; }
    runtime::Awaitable<void> useSecret(SecretUse body) const override
    {
        const auto secret = platform::keychain::SecretBytes::fromText("sk-contract");
        co_await body(secret);
    }
};

struct RealtimeAdmitAll final : ProviderConsentEgressGate {
    bool admits(const ProviderOperationEnvelope&, Date) const override { return true; }
    std::optional<platform::Uuid> sessionID() const override { return std::nullopt; }
};

ResolvedProviderContext realtimeContextFor(FakeProtocol protocol, std::uint16_t port)
{
    ValidatedProviderRoute route;
    route.stage = ModelStage::transcription;
    route.modelID = "fake-transcribe-1";
    route.capabilityFingerprint = "contract";
    route.rootAbsolutePath = "/v1/realtime";
    ResolvedProviderContext context;
    auto& assignment = context.snapshot.assignment;
    if (protocol == FakeProtocol::openai) {
        route.origin = publicOpenAIProviderOrigin();
        route.protocolVersion = "openai-realtime-v1";
        route.providerID = ProviderID{std::string(providerIDs::openAIOfficial)};
        route.executionLocation = ExecutionLocation::cloudService;
        route.boundary = ProcessingBoundary::publicCloud;
        route.securityClass = EndpointSecurityClass::cloudHTTPS;
        auto lease = std::make_shared<RealtimeStoreLease>();
        assignment.credentialID = lease->credential;
        assignment.credentialLeaseID = lease->id;
        context.authorization = lease;
        context.consentGate = std::make_shared<RealtimeAdmitAll>();
    } else {
        route.origin = *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", port);
        route.protocolVersion = "openai-compatible-v1";
        route.providerID = ProviderID{std::string(providerIDs::openAICompatible)};
        route.executionLocation = ExecutionLocation::localService;
        route.boundary = ProcessingBoundary::sameDeviceService;
        route.securityClass = EndpointSecurityClass::loopbackHTTP;
    }
    assignment.assignmentID = platform::randomUuid();
    assignment.stage = ModelStage::transcription;
    assignment.profileID = models::ModelProfileID{"contract"};
    assignment.profileRevision = 1;
    assignment.providerID = route.providerID;
    assignment.modelID = route.modelID;
    assignment.executionLocation = route.executionLocation;
    assignment.capabilityFingerprint = route.capabilityFingerprint;
    assignment.validatedRoute = route;
    context.direction = core::LanguageDirection::defaultDirection();
    context.usageSink = std::make_shared<usage::DiscardingProviderUsageSink>();
    return context;
}

class RealtimeSubject final : public test_support::TranscriptionEngineContractSubject {
public:
    RealtimeSubject(FakeProtocol protocol, std::string mode, runtime::TestMainThread& main)
        : protocol_(protocol), main_(main), fake_(protocol, std::move(mode))
    {
    }
    std::shared_ptr<core::TranscriptionEngine> engine() override
    {
        ProviderEnvironment environment;
        environment.executor = main_.executor();
        auto resolver = std::make_shared<RealtimeLoopbackResolver>();
        environment.cloudResolver = resolver;
        environment.hostLookup = resolver;
        environment.trust = {nettest::TestCertificates::get().authorityPem};
        const auto officialOrigin = *ValidatedProviderOrigin::fromStored("https", "api.openai.com", fake_.port());
        const auto registry = ProviderRegistry::make(ModelProviderDescriptor::builtIn(),
                                                     openAITranscriptionFactories(environment, officialOrigin));
        return main_.run(registry.makeTranscriptionEngine(realtimeContextFor(protocol_, fake_.port())));
    }
    // Half a second of speech, then the 0.6 s of silence after which server-side detection commits.
    std::vector<std::vector<float>> speech() override
    {
        std::vector<std::vector<float>> chunks(5, std::vector<float>(1600, 0.1f));
        chunks.resize(11, std::vector<float>(1600, 0.0f));
        return chunks;
    }

private:
    FakeProtocol protocol_;
    runtime::TestMainThread& main_;
    testing::OpenAIFakeService fake_;
};

test_support::TranscriptionEngineContractCase realtimeCase(std::string name, FakeProtocol protocol, std::string mode)
{
    return {std::move(name), [protocol, mode](runtime::TestMainThread& main) {
                return std::make_unique<RealtimeSubject>(protocol, mode, main);
            }};
}

INSTANTIATE_TEST_SUITE_P(, TranscriptionEngineContract,
                         ::testing::Values(realtimeCase("OpenAIRealtimeCommits", FakeProtocol::openai, "translate"),
                                           realtimeCase("OpenAICompatibleRealtimeServerVAD", FakeProtocol::compatible,
                                                        "server-vad")),
                         test_support::transcriptionEngineContractName);

}  // namespace
}  // namespace velmora::providers::openai
