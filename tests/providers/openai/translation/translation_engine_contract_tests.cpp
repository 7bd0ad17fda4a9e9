// Both OpenAI translation engines, built by their factories, under the translation contract: the
// official one over TLS under its official host through the host seam, the compatible one over
// plain HTTP on this computer, each against the loopback fake or a service that never answers.
#include "platform/net/test_certificates.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/openai/factories/openai_translation_factories.hpp"
#include "providers/openai/fake/openai_fake.hpp"
#include "providers/registry/provider_registry.hpp"
#include "test_support/engine_contract/translation_engine_contract.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

namespace velmora::providers::openai {
namespace {

namespace nettest = platform::net::testing;
using models::ExecutionLocation;
using models::ModelStage;
using test_support::TranslationEngineContract;
using testing::FakeProtocol;

struct LoopbackResolver final : CloudHostResolving, CloudHostAddressLookup {
    runtime::Awaitable<std::vector<ResolvedIPAddress>> resolve(std::string) override
    {
        co_return std::vector{*ResolvedIPAddress::fromLiteral("127.0.0.1")};
    }
    runtime::Awaitable<std::vector<ResolvedIPAddress>> addresses(std::string host) override
    {
        return resolve(std::move(host));
    }
};

struct StoreLease final : consent::ModelCredentialLease {
    platform::Uuid id = platform::randomUuid();
    models::CredentialID credential{platform::randomUuid()};
    platform::Uuid leaseID() const override { return id; }
    ModelStage stage() const override { return ModelStage::translation; }
    models::CredentialID credentialID() const override { return credential; }
    runtime::Awaitable<void> release() override { co_return; }
    runtime::Awaitable<void> useSecret(SecretUse body) const override
    {
        const auto secret = platform::keychain::SecretBytes::fromText("sk-contract");
        co_await body(secret);
    }
};

struct AdmitAll final : ProviderConsentEgressGate {
    bool admits(const ProviderOperationEnvelope&, Date) const override { return true; }
    std::optional<platform::Uuid> sessionID() const override { return std::nullopt; }
};

ResolvedProviderContext contextFor(FakeProtocol protocol, std::uint16_t port)
{
    ValidatedProviderRoute route;
    route.stage = ModelStage::translation;
    route.modelID = std::string(testing::fakeTranslationModel);
    route.capabilityFingerprint = "contract";
    ResolvedProviderContext context;
    auto& assignment = context.snapshot.assignment;
    if (protocol == FakeProtocol::openai) {
        route.origin = publicOpenAIProviderOrigin();
        route.rootAbsolutePath = "/v1/responses";
        route.protocolVersion = "openai-responses-v1";
        route.providerID = ProviderID{std::string(providerIDs::openAIOfficial)};
        route.executionLocation = ExecutionLocation::cloudService;
        route.boundary = ProcessingBoundary::publicCloud;
        route.securityClass = EndpointSecurityClass::cloudHTTPS;
        auto lease = std::make_shared<StoreLease>();
        assignment.credentialID = lease->credential;
        assignment.credentialLeaseID = lease->id;
        context.authorization = lease;
        context.consentGate = std::make_shared<AdmitAll>();
    } else {
        route.origin = *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", port);
        route.rootAbsolutePath = "/v1/chat/completions";
        route.protocolVersion = "openai-compatible-v1";
        route.providerID = ProviderID{std::string(providerIDs::openAICompatible)};
        route.executionLocation = ExecutionLocation::localService;
        route.boundary = ProcessingBoundary::sameDeviceService;
        route.securityClass = EndpointSecurityClass::loopbackHTTP;
    }
    assignment.assignmentID = platform::randomUuid();
    assignment.stage = ModelStage::translation;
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

// A service that takes every request and holds it until the subject goes.
class StalledService {
public:
    explicit StalledService(bool tls)
        : server_(
              [this](const nettest::RecordedRequest&) {
                  arrival_.count_down();
                  released_.wait();
                  return nettest::reply(503, "{}");
              },
              tls ? nettest::ServerTls::authoritySigned : nettest::ServerTls::none)
    {
    }
    ~StalledService() { release_.set_value(); }
    std::uint16_t port() const { return server_.port(); }
    bool waitForRequest() { return arrival_.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
    bool reached() const { return server_.connections() > 0; }

private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    struct Arrival {
        std::promise<void> promise;
        std::shared_future<void> future = promise.get_future().share();
        std::once_flag once;
        void count_down()
        {
            std::call_once(once, [this] { promise.set_value(); });
        }
        std::future_status wait_for(std::chrono::seconds limit) const { return future.wait_for(limit); }
    } arrival_;
    nettest::LoopbackHttpServer server_;  // last: its thread stops before the rest goes
};

class OpenAISubject final : public test_support::TranslationEngineContractSubject {
public:
    OpenAISubject(FakeProtocol protocol, runtime::Executor executor)
        : protocol_(protocol), executor_(std::move(executor)), fake_(protocol),
          stalled_(protocol == FakeProtocol::openai)
    {
    }
    std::shared_ptr<core::TranslationEngine> engine() override { return make(fake_.port()); }
    std::shared_ptr<core::TranslationEngine> stalledEngine() override { return make(stalled_.port()); }
    bool waitForStalledRequest() override { return stalled_.waitForRequest(); }
    bool stalledServiceReached() override { return stalled_.reached(); }

private:
    std::shared_ptr<core::TranslationEngine> make(std::uint16_t port)
    {
        ProviderEnvironment environment;
        environment.executor = executor_;
        auto resolver = std::make_shared<LoopbackResolver>();
        environment.cloudResolver = resolver;
        environment.hostLookup = resolver;
        environment.trust = {nettest::TestCertificates::get().authorityPem};
        const auto officialOrigin = *ValidatedProviderOrigin::fromStored("https", "api.openai.com", port);
        const auto registry = ProviderRegistry::make(ModelProviderDescriptor::builtIn(), {},
                                                     openAITranslationFactories(environment, officialOrigin));
        auto making = registry.makeTranslationEngine(contextFor(protocol_, port));
        return boost::asio::co_spawn(executor_, std::move(making), boost::asio::use_future).get();
    }

    FakeProtocol protocol_;
    runtime::Executor executor_;
    testing::OpenAIFakeService fake_;
    StalledService stalled_;
};

bool isProviderCancellation(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ModelProviderFailure& failure) {
        return failure.code == ModelProviderFailureCode::cancelled;
    } catch (...) {
        return false;
    }
}

test_support::TranslationEngineContractCase contractCase(std::string name, FakeProtocol protocol)
{
    return {std::move(name),
            {"en"},
            {"zh-Hant"},
            [protocol](runtime::Executor executor) { return std::make_unique<OpenAISubject>(protocol, executor); },
            isProviderCancellation};
}

INSTANTIATE_TEST_SUITE_P(, TranslationEngineContract,
                         ::testing::Values(contractCase("OpenAIResponsesOverTLS", FakeProtocol::openai),
                                           contractCase("OpenAICompatibleChatCompletions", FakeProtocol::compatible)),
                         test_support::translationEngineContractName);

}  // namespace
}  // namespace velmora::providers::openai
