// The external translation engine under the translation contract: built by the registry through
// its factory against a loopback service that publishes its capabilities and translates, or built
// directly against a service that takes every request and never answers.
#include "platform/net/loopback_servers.hpp"
#include "providers/descriptors/provider_descriptor.hpp"
#include "providers/external/translation/translation_factory.hpp"
#include "providers/registry/provider_registry.hpp"
#include "test_support/engine_contract/translation_engine_contract.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

namespace velmora::providers::external {
namespace {

namespace nettest = platform::net::testing;
using models::ExecutionLocation;
using models::ModelStage;
using test_support::TranslationEngineContract;

constexpr std::string_view contractDocument =
    R"({"protocolVersion":"1.0","stages":{"translation":{"translatePath":"/v1/translate","modelID":"m1"}}})";

nettest::RawReply serve(const nettest::RecordedRequest& request)
{
    if (request.target == "/v1/capabilities")
        return nettest::reply(200, std::string(contractDocument));
    const auto decoded = decodeTranslationRequest(request.body);
    TranslationProviderResponse response{"1.0", decoded.requestID, decoded.modelID, {}};
    for (const auto& segment : decoded.segments)
        response.translations.push_back({segment.id, "譯:" + segment.text});
    return nettest::reply(200, encodeTranslationResponse(response));
}

ResolvedProviderContext contextFor(std::uint16_t port)
{
    const auto parsed = decodeProviderCapabilities(contractDocument);
    const auto origin = *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", port);
    auto route = parsed.validatedRoute(ModelStage::translation, "m1", origin,
                                       *parsed.capabilityFingerprint(ModelStage::translation, "m1"),
                                       ExecutionLocation::localService, std::nullopt);
    ResolvedProviderContext context;
    auto& assignment = context.snapshot.assignment;
    assignment.assignmentID = platform::randomUuid();
    assignment.stage = ModelStage::translation;
    assignment.profileID = models::ModelProfileID{"contract"};
    assignment.profileRevision = 1;
    assignment.providerID = route.providerID;
    assignment.modelID = "m1";
    assignment.executionLocation = ExecutionLocation::localService;
    assignment.capabilityFingerprint = route.capabilityFingerprint;
    assignment.validatedRoute = route;
    context.direction = core::LanguageDirection::defaultDirection();
    return context;
}

// Takes every translate request and holds it until the subject goes.
class StalledService {
public:
    StalledService()
        : server_([this](const nettest::RecordedRequest&) {
              std::call_once(arrived_, [this] { arrival_.set_value(); });
              released_.wait();
              return nettest::reply(503, "{}");
          })
    {
    }
    ~StalledService() { release_.set_value(); }
    std::uint16_t port() const { return server_.port(); }
    bool waitForRequest()
    {
        return arrival_.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }
    bool reached() const { return server_.connections() > 0; }

private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    std::once_flag arrived_;
    std::promise<void> arrival_;
    nettest::LoopbackHttpServer server_;  // last: its thread stops before the rest goes
};

class ExternalSubject final : public test_support::TranslationEngineContractSubject {
public:
    explicit ExternalSubject(runtime::Executor executor) : executor_(std::move(executor)), service_(serve) { }

    std::shared_ptr<core::TranslationEngine> engine() override
    {
        ProviderEnvironment environment;
        environment.executor = executor_;
        const auto registry = ProviderRegistry::make(ModelProviderDescriptor::builtIn(), {},
                                                     externalTranslationFactories(client(), environment));
        auto making = registry.makeTranslationEngine(contextFor(service_.port()));
        return boost::asio::co_spawn(executor_, std::move(making), boost::asio::use_future).get();
    }

    // Built directly: the factory's preflight would itself wait on the silent service.
    std::shared_ptr<core::TranslationEngine> stalledEngine() override
    {
        const auto context = contextFor(stalled_.port());
        ExternalTranslationEngineFields fields;
        fields.transport = client();
        fields.route = *context.assignment().validatedRoute;
        fields.modelID = "m1";
        fields.profileID = context.assignment().profileID;
        fields.profileRevision = 1;
        fields.providerID = context.assignment().providerID;
        fields.direction = context.direction;
        fields.operationExecutor = std::make_shared<ProviderOperationExecutor>(executor_);
        return std::make_shared<ExternalTranslationEngine>(std::move(fields));
    }
    bool waitForStalledRequest() override { return stalled_.waitForRequest(); }
    bool stalledServiceReached() override { return stalled_.reached(); }

private:
    std::shared_ptr<ExternalProviderTransportClient> client()
    {
        ExternalProviderTransportSettings settings;
        settings.executor = executor_;
        return std::make_shared<ExternalProviderTransportClient>(std::move(settings));
    }

    runtime::Executor executor_;
    nettest::LoopbackHttpServer service_;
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

INSTANTIATE_TEST_SUITE_P(, TranslationEngineContract,
                         ::testing::Values(test_support::TranslationEngineContractCase{
                             "ExternalCompatible",
                             {"en"},
                             {"zh-Hant"},
                             [](runtime::Executor executor) { return std::make_unique<ExternalSubject>(executor); },
                             isProviderCancellation}),
                         test_support::translationEngineContractName);

}  // namespace
}  // namespace velmora::providers::external
