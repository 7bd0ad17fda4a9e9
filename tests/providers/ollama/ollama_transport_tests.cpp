// The Ollama transport's checks through an injected lookup and a recording HTTP seam, and its
// failures over real loopback sockets: nothing here ever sends traffic to a LAN address.
#include "providers/ollama/ollama_transport.hpp"

#include "platform/defaults/user_defaults.hpp"
#include "platform/net/loopback_servers.hpp"
#include "platform/net/net_test_support.hpp"
#include "runtime/cancellation.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <expected>

namespace velmora::providers::ollama {
namespace {

namespace nettest = platform::net::testing;
using Case = OllamaTransportFailure::Case;
using Code = ModelProviderFailureCode;
using Method = ProviderWireRequest::Method;
using Retry = ProviderRetryDisposition;

struct FakeLookup final : CloudHostAddressLookup {
    std::vector<ResolvedIPAddress> answer;
    bool cancelled = false;
    bool fails = false;
    int calls = 0;
    runtime::Awaitable<std::vector<ResolvedIPAddress>> addresses(std::string) override
    {
        ++calls;
        if (cancelled)
            throw runtime::CancellationError();
        if (fails)
            throw CloudHostResolutionError(CloudHostResolutionFailure::lookupFailed);
        co_return answer;
    }
};

// Records what would have been sent and answers with a fixed response.
struct RecordingHTTP final : OllamaHTTPTransporting {
    ProviderBoundedHTTPResponse response{200, "{}", std::nullopt};
    std::vector<std::pair<VettedEndpoint, HttpRequest>> sent;
    std::vector<std::int64_t> caps;
    runtime::Awaitable<ProviderBoundedHTTPResponse> send(VettedEndpoint endpoint, HttpRequest request,
                                                         std::int64_t maximumBytes,
                                                         std::shared_ptr<DataPlaneSubmissionLease>) override
    {
        sent.emplace_back(std::move(endpoint), std::move(request));
        caps.push_back(maximumBytes);
        co_return response;
    }
};

// Ends a lease's use of its secret before the test goes on.
boost::asio::awaitable<bool> releasing(std::shared_ptr<consent::InMemoryDraftCredentialLease> lease)
{
    auto releasing = lease->release();
    co_await std::move(releasing);
    co_return true;
}

ResolvedIPAddress address(std::string_view literal) { return *ResolvedIPAddress::fromLiteral(literal); }

ValidatedProviderRoute routeFor(std::string scheme, std::string host, std::int64_t port, EndpointSecurityClass security,
                                std::string path = std::string(ollamaChatPath))
{
    ValidatedProviderRoute route;
    route.origin = *ValidatedProviderOrigin::fromStored(scheme, host, port);
    route.rootAbsolutePath = std::move(path);
    route.stage = models::ModelStage::translation;
    route.modelID = "llama";
    route.providerID = ProviderID{std::string(providerIDs::ollamaNative)};
    route.executionLocation = models::ExecutionLocation::localService;
    route.boundary = security == EndpointSecurityClass::loopbackHTTP || security == EndpointSecurityClass::loopbackHTTPS
        ? ProcessingBoundary::sameDeviceService
        : ProcessingBoundary::localAreaNetwork;
    route.securityClass = security;
    return route;
}

ValidatedProviderRoute loopbackRoute(std::string path = std::string(ollamaChatPath))
{
    return routeFor("http", "127.0.0.1", 11434, EndpointSecurityClass::loopbackHTTP, std::move(path));
}

ProviderWireRequest chat(std::size_t bytes = 2)
{
    return {Method::post, std::string(ollamaChatPath), std::string(bytes, ' ')};
}

class OllamaTransportTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    TempDir folder;
    defaults::UserDefaults defaults{folder.path() / "defaults.json"};
    std::shared_ptr<consent::LANHTTPConsentStore> consents = std::make_shared<consent::LANHTTPConsentStore>(defaults);
    std::shared_ptr<FakeLookup> lookup = std::make_shared<FakeLookup>();
    std::shared_ptr<RecordingHTTP> http = std::make_shared<RecordingHTTP>();
    OllamaTransport transport{[this] {
        OllamaTransportSettings settings;
        settings.httpTransport = http;
        settings.hostLookup = lookup;
        settings.lanHTTPConsentStore = consents;
        return settings;
    }()};

    std::expected<std::string, OllamaTransportFailure>
    perform(ProviderWireRequest request, ValidatedProviderRoute route, AuthorizationLease lease = nullptr)
    {
        auto work = [this](ProviderWireRequest request, ValidatedProviderRoute route, AuthorizationLease lease)
            -> boost::asio::awaitable<std::expected<std::string, OllamaTransportFailure>> {
            try {
                auto performing = transport.perform(std::move(request), std::move(route), std::move(lease), nullptr);
                co_return co_await std::move(performing);
            } catch (const OllamaTransportFailure& failure) {
                co_return std::unexpected(failure);
            }
        };
        return nettest::run(io, work(std::move(request), std::move(route), std::move(lease)));
    }
};

TEST_F(OllamaTransportTest, LoopbackChatGoesOutWithJSONHeadersAndNoAuthorizationUnderItsCap)
{
    EXPECT_EQ(perform(chat(1048576), loopbackRoute()), "{}");
    EXPECT_EQ(perform({Method::get, std::string(ollamaTagsPath), std::nullopt}, loopbackRoute("/api/tags")), "{}");
    ASSERT_EQ(http->sent.size(), 2u);
    const auto& [endpoint, request] = http->sent[0];
    EXPECT_EQ(endpoint.addresses, std::vector{address("127.0.0.1")});
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/chat");
    const auto has = [&](std::string_view name) {
        return std::any_of(request.headers.begin(), request.headers.end(),
                           [&](const auto& h) { return h.name == name; });
    };
    EXPECT_TRUE(has("Accept"));
    EXPECT_TRUE(has("Content-Type"));
    EXPECT_FALSE(has("Authorization"));
    EXPECT_EQ(http->caps, (std::vector<std::int64_t>{1048576, 262144}));
    EXPECT_EQ(lookup->calls, 0);
}

TEST_F(OllamaTransportTest, RequestsThatDoNotFitTheRouteAreRefusedBeforeAnyLookup)
{
    auto cloud = routeFor("https", "ollama.example", 443, EndpointSecurityClass::cloudHTTPS);
    auto otherProvider = loopbackRoute();
    otherProvider.providerID = ProviderID{std::string(providerIDs::openAICompatible)};
    const struct {
        ProviderWireRequest request;
        ValidatedProviderRoute route;
    } cases[] = {
        {chat(1048577), loopbackRoute()},
        {{Method::get, "/api/tags", std::string("{}")}, loopbackRoute("/api/tags")},
        {{Method::post, "/api/tags", std::string("{}")}, loopbackRoute("/api/tags")},
        {{Method::get, "/api/chat", std::nullopt}, loopbackRoute()},
        {{Method::post, "/api/chat/", std::string("{}")}, loopbackRoute("/api/chat/")},
        {{Method::post, "/api/chat", std::nullopt}, loopbackRoute()},
        {chat(), loopbackRoute("/api/tags")},
        {{Method::get, "/api/tags", std::nullopt}, loopbackRoute()},
        {chat(), otherProvider},
        {chat(), cloud},
    };
    for (const auto& c : cases)
        EXPECT_EQ(perform(c.request, c.route), std::unexpected(OllamaTransportFailure(Case::invalidRoute)))
            << c.request.path;
    EXPECT_EQ(lookup->calls, 0);
    EXPECT_TRUE(http->sent.empty());
}

TEST_F(OllamaTransportTest, ClassificationIsRedoneOnEveryRequestAndOnlyWhatItSawIsDialled)
{
    const auto refused = std::unexpected(OllamaTransportFailure(Case::invalidRoute));
    const auto lan = *ValidatedProviderOrigin::fromStored("http", "192.168.1.20", 11434);
    const auto lanRoute = routeFor("http", "192.168.1.20", 11434, EndpointSecurityClass::lanHTTP);

    EXPECT_EQ(perform(chat(), lanRoute), refused) << "no consent";
    consent::recordLANHTTPConsent(*consents, *ValidatedProviderOrigin::fromStored("http", "192.168.1.20", 11435), "1",
                                  Date::now());
    EXPECT_EQ(perform(chat(), lanRoute), refused) << "another port's consent";
    auto granted = consent::recordLANHTTPConsent(*consents, lan, "1", Date::now());
    EXPECT_EQ(perform(chat(), lanRoute), "{}");
    granted.revokedAt = Date::now();
    consents->recordConsent(granted);
    EXPECT_EQ(perform(chat(), lanRoute), refused) << "revoked";
    ASSERT_EQ(http->sent.size(), 1u);
    EXPECT_EQ(http->sent[0].first.addresses, std::vector{address("192.168.1.20")});

    const auto named = routeFor("https", "ollama.lan", 443, EndpointSecurityClass::lanHTTPS);
    lookup->answer = {address("192.168.1.30"), address("10.0.0.4")};
    EXPECT_EQ(perform(chat(), named), "{}") << "an https name on private addresses needs no consent";
    EXPECT_EQ(http->sent.back().first.addresses, lookup->answer);
    lookup->answer = {address("192.168.1.30"), address("8.8.8.8")};
    EXPECT_EQ(perform(chat(), named), refused) << "one public address";
    lookup->answer = {address("127.0.0.1")};
    EXPECT_EQ(perform(chat(), named), refused) << "a LAN name now resolving to loopback";
    lookup->fails = true;
    EXPECT_EQ(perform(chat(), named), refused) << "a name that does not resolve";
    lookup->fails = false;
    lookup->cancelled = true;
    EXPECT_EQ(perform(chat(), named), std::unexpected(OllamaTransportFailure(Case::cancelled)));
    EXPECT_EQ(lookup->calls, 5);
    EXPECT_EQ(http->sent.size(), 2u);
}

TEST_F(OllamaTransportTest, StatusesAndCredentialsMapToPermanentFailures)
{
    const struct {
        std::int64_t status;
        Code code;
    } statuses[] = {{401, Code::authentication}, {403, Code::authentication},     {404, Code::modelUnavailable},
                    {429, Code::rateLimited},    {503, Code::serviceUnavailable}, {418, Code::protocolViolation}};
    for (const auto& c : statuses) {
        http->response = {c.status, "{}", std::string("1")};
        const auto outcome = perform(chat(), loopbackRoute());
        ASSERT_FALSE(outcome.has_value());
        const auto failure = outcome.error().asProviderOperationFailure();
        EXPECT_EQ(failure.code, c.code) << c.status;
        EXPECT_EQ(failure.retryDisposition, Retry::permanent) << c.status;
        EXPECT_FALSE(failure.retrySignal.has_value());
    }
    http->response = {204, "", std::nullopt};
    EXPECT_EQ(perform(chat(), loopbackRoute()), "");

    const auto lease = [](std::string_view secret) {
        return std::make_shared<consent::InMemoryDraftCredentialLease>(
            models::ModelStage::translation,
            std::make_shared<const platform::keychain::SecretBytes>(platform::keychain::SecretBytes::fromText(secret)));
    };
    // A key that cannot be sent as stored is a missing credential, never altered and never sent.
    const auto sentBeforeKeys = http->sent.size();
    for (const auto* bad : {"", " ", "k\r\nX-Evil: 1", "k\t1", "k\x7f", "k\xff"}) {
        const auto outcome = perform(chat(), loopbackRoute(), lease(bad));
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().asProviderOperationFailure().code, Code::credentialUnavailable)
            << ::testing::PrintToString(std::string(bad));
    }
    EXPECT_EQ(http->sent.size(), sentBeforeKeys);
    auto released = lease("k");
    nettest::run(io, releasing(released));
    EXPECT_EQ(perform(chat(), loopbackRoute(), released),
              std::unexpected(OllamaTransportFailure(Case::networkUnavailable)));
    EXPECT_EQ(OllamaTransportFailure(Case::invalidRequest).asProviderOperationFailure().code, Code::protocolViolation);
    EXPECT_EQ(OllamaTransportFailure(Case::networkUnavailable).asProviderOperationFailure().code,
              Code::connectionFailure);
    EXPECT_EQ(OllamaTransportFailure(Case::invalidRoute).asProviderOperationFailure().code, Code::boundaryChanged);
    const auto unreachable = ModelProviderFailure::fromError(
        std::make_exception_ptr(OllamaTransportFailure(Case::networkUnavailable)), models::ModelStage::translation,
        models::ModelProfileID{"p"}, ProviderID{std::string(providerIDs::ollamaNative)});
    EXPECT_EQ(unreachable.userMessage, "請確認 Ollama 服務已啟動，並檢查 origin 與網路連線。");
    const auto sentBefore = http->sent.size();
    http->response = {200, "{}", std::nullopt};
    EXPECT_EQ(perform(chat(), loopbackRoute(), lease("k")), "{}");
    EXPECT_EQ(http->sent.size(), sentBefore + 1);
}

// What the real transport throws is no operation failure: the failure factory takes it as any
// error it does not know, so a time-out reads as the service being unavailable, and only a
// connection that could not be made gets the hint about the Ollama service.
TEST_F(OllamaTransportTest, ItsOwnTimeOutAndRefusalTakeTheFailureFactorysGeneralRules)
{
    nettest::LoopbackHttpServer silent([](const nettest::RecordedRequest&) { return nettest::RawReply{"", true}; });
    boost::asio::ip::tcp::socket closed(io);  // bound and never listening: connections are refused
    closed.open(boost::asio::ip::tcp::v4());
    closed.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    OllamaTransportSettings settings;
    settings.httpTransport =
        std::make_shared<BoundedOllamaHTTPTransport>(std::make_shared<ProviderBoundedHTTPTransport>(
            io.get_executor(), ProviderBoundedHTTPTransportConfiguration{0.2, 5}));
    settings.hostLookup = lookup;
    settings.lanHTTPConsentStore = consents;
    transport = OllamaTransport(std::move(settings));

    const auto timedOut =
        perform(chat(), routeFor("http", "127.0.0.1", silent.port(), EndpointSecurityClass::loopbackHTTP));
    ASSERT_EQ(timedOut, std::unexpected(OllamaTransportFailure(Case::timedOut)));
    const auto refused = perform(
        chat(), routeFor("http", "127.0.0.1", closed.local_endpoint().port(), EndpointSecurityClass::loopbackHTTP));
    ASSERT_EQ(refused, std::unexpected(OllamaTransportFailure(Case::networkUnavailable)));

    const auto failure = [](const OllamaTransportFailure& error, std::string_view provider) {
        return ModelProviderFailure::fromError(std::make_exception_ptr(error), models::ModelStage::translation,
                                               models::ModelProfileID{"p"}, ProviderID{std::string(provider)});
    };
    EXPECT_EQ(failureCategory(std::make_exception_ptr(timedOut.error())), ModelProviderFailureCategory::unavailable);
    for (const auto provider : {providerIDs::ollamaNative, providerIDs::openAICompatible}) {
        const auto late = failure(timedOut.error(), provider);
        EXPECT_EQ(late.code, Code::serviceUnavailable) << provider;
        EXPECT_EQ(late.userMessage, "翻譯服務目前不可用，請重試或改選其他模型。") << provider;
        EXPECT_EQ(late.recoveryAction, ModelProviderRecoveryAction::retryAvailability) << provider;
        EXPECT_EQ(late.retryDisposition, Retry::manualOnly) << provider;
        EXPECT_EQ(late.outcomeCertainty, ProviderOutcomeCertainty::knownFailure) << provider;
        EXPECT_TRUE(late.isRetryable) << provider;
    }
    const auto unreachable = failure(refused.error(), providerIDs::ollamaNative);
    EXPECT_EQ(unreachable.userMessage, "請確認 Ollama 服務已啟動，並檢查 origin 與網路連線。");
    EXPECT_EQ(unreachable.retryDisposition, Retry::permanent);
    EXPECT_EQ(failure(refused.error(), providerIDs::openAICompatible).userMessage,
              "翻譯服務目前不可用，請重試或改選其他模型。");
}

}  // namespace
}  // namespace velmora::providers::ollama
