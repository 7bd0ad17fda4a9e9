#include "providers/gemini/gemini_transport.hpp"

#include "platform/net/loopback_servers.hpp"
#include "platform/net/net_test_support.hpp"
#include "platform/net/test_certificates.hpp"
#include "runtime/cancellation.hpp"

#include <gtest/gtest.h>

#include <expected>

namespace velmora::providers::gemini {
namespace {

namespace nettest = platform::net::testing;
using Case = GeminiTransportFailure::Case;
using Code = ModelProviderFailureCode;
using Method = ProviderWireRequest::Method;
using Retry = ProviderRetryDisposition;
using Kind = ProviderRetrySignal::Kind;

struct LoopbackResolver final : CloudHostResolving {
    std::atomic<int> calls{0};
    runtime::Awaitable<std::vector<ResolvedIPAddress>> resolve(std::string) override
    {
        ++calls;
        co_return std::vector{*ResolvedIPAddress::fromLiteral("127.0.0.1")};
    }
};

AuthorizationLease leaseWith(std::string_view secret)
{
    return std::make_shared<consent::InMemoryDraftCredentialLease>(
        models::ModelStage::translation,
        std::make_shared<const platform::keychain::SecretBytes>(platform::keychain::SecretBytes::fromText(secret)));
}

// A lease whose secret step is cancelled while the key is read.
struct CancelledLease final : consent::ProviderAuthorizationLease {
    platform::Uuid leaseID() const override { return {}; }
    models::ModelStage stage() const override { return models::ModelStage::translation; }
    runtime::Awaitable<void> useSecret(SecretUse) const override
    {
        throw runtime::CancellationError();
        co_return;
    }
};

// Ends a lease's use of its secret before the test goes on.
boost::asio::awaitable<bool> released(std::shared_ptr<consent::InMemoryDraftCredentialLease> lease)
{
    auto releasing = lease->release();
    co_await std::move(releasing);
    co_return true;
}

std::string modelPath(std::string_view model) { return "/v1beta/models/" + std::string(model) + ":generateContent"; }

class GeminiTransportTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    std::shared_ptr<LoopbackResolver> resolver = std::make_shared<LoopbackResolver>();

    GeminiTransport transport(std::uint16_t port)
    {
        GeminiTransportSettings settings;
        settings.origin = *ValidatedProviderOrigin::fromStored("https", "generativelanguage.googleapis.com", port);
        platform::net::TlsTrust trust{nettest::TestCertificates::get().authorityPem};
        settings.httpTransport = std::make_shared<ProviderBoundedHTTPTransport>(
            io.get_executor(), ProviderBoundedHTTPTransportConfiguration{}, trust);
        settings.resolver = resolver;
        return GeminiTransport(std::move(settings));
    }

    std::expected<std::string, GeminiTransportFailure>
    perform(const GeminiTransport& transport, ProviderWireRequest request, AuthorizationLease lease = nullptr)
    {
        auto work =
            [](const GeminiTransport& transport, ProviderWireRequest request,
               AuthorizationLease lease) -> boost::asio::awaitable<std::expected<std::string, GeminiTransportFailure>> {
            try {
                auto performing = transport.perform(std::move(request), std::move(lease), nullptr);
                co_return co_await std::move(performing);
            } catch (const GeminiTransportFailure& failure) {
                co_return std::unexpected(failure);
            }
        };
        return nettest::run(io, work(transport, std::move(request), std::move(lease)));
    }
};

TEST_F(GeminiTransportTest, SendsTheKeyOnlyInItsOwnHeaderToTheResolvedOfficialHost)
{
    nettest::LoopbackHttpServer server([](const nettest::RecordedRequest&) { return nettest::reply(200, "{\"a\":1}"); },
                                       nettest::ServerTls::authoritySigned);
    auto gemini = transport(server.port());
    EXPECT_EQ(perform(gemini, {Method::post, modelPath("gemini-x"), std::string(1048576, ' ')}, leaseWith("k-1")),
              "{\"a\":1}");
    EXPECT_EQ(perform(gemini, {Method::get, "/v1beta/models", std::nullopt}), "{\"a\":1}");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, modelPath("gemini-x"));
    EXPECT_EQ(requests[0].header("x-goog-api-key"), "k-1");
    EXPECT_EQ(requests[0].header("Authorization"), "");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(requests[0].header("Host").find("generativelanguage.googleapis.com"), 0u);
    EXPECT_EQ(requests[0].body.size(), 1048576u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].header("x-goog-api-key"), "");
    EXPECT_EQ(requests[1].header("Content-Type"), "");
    EXPECT_EQ(resolver->calls.load(), 2);  // every request is vetted again
}

TEST_F(GeminiTransportTest, RequestsOfAnotherShapeOrWithAnUnusableKeyNeverLeave)
{
    nettest::LoopbackHttpServer server([](const nettest::RecordedRequest&) { return nettest::reply(200, "{}"); },
                                       nettest::ServerTls::authoritySigned);
    auto gemini = transport(server.port());
    const std::string body = "{}";
    const struct {
        ProviderWireRequest request;
        AuthorizationLease lease;
        Case expected;
    } cases[] = {
        {{Method::post, modelPath("m"), std::string(1048577, ' ')}, nullptr, Case::invalidRequest},
        {{Method::get, "/v1beta/models", body}, nullptr, Case::invalidRequest},
        {{Method::get, "/v1beta/models/", std::nullopt}, nullptr, Case::invalidRequest},
        {{Method::post, "/v1beta/models", body}, nullptr, Case::invalidRequest},
        {{Method::post, modelPath("m"), std::nullopt}, nullptr, Case::invalidRequest},
        {{Method::post, modelPath(""), body}, nullptr, Case::invalidRequest},
        {{Method::post, modelPath("a/b"), body}, nullptr, Case::invalidRequest},
        {{Method::post, modelPath("a..b"), body}, nullptr, Case::invalidRequest},
        {{Method::post, modelPath("a b"), body}, nullptr, Case::invalidRequest},
        {{Method::post, modelPath("a?b"), body}, nullptr, Case::invalidRequest},
        {{Method::post, modelPath("models/a"), body}, nullptr, Case::invalidRequest},
        {{Method::post, modelPath(std::string(129, 'a')), body}, nullptr, Case::invalidRequest},
        {{Method::post, modelPath("m"), body}, std::make_shared<CancelledLease>(), Case::cancelled},
    };
    for (const auto& c : cases) {
        const auto outcome = perform(gemini, c.request, c.lease);
        ASSERT_FALSE(outcome.has_value()) << c.request.path;
        EXPECT_EQ(outcome.error().value(), c.expected) << c.request.path;
    }
    // A key that cannot be sent as stored is a missing credential, never altered and never sent.
    for (const auto* bad : {"", " ", "k\r\nX-Evil: 1", "k\x01", "k\t1", "k\x7f", "k\xff"}) {
        const auto outcome = perform(gemini, {Method::post, modelPath("m"), body}, leaseWith(bad));
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().asOperationFailure().code, Code::credentialUnavailable)
            << ::testing::PrintToString(std::string(bad));
    }
    EXPECT_EQ(server.connections(), 0);

    // A model part of another script, digits and "-" passes the shape check.
    EXPECT_TRUE(isGeminiGenerateContentPath(modelPath("模型-2.5_x")));
    EXPECT_EQ(perform(gemini, {Method::post, modelPath("模型-2"), body}), "{}");
    EXPECT_EQ(server.requests().at(0).target, "/v1beta/models/%E6%A8%A1%E5%9E%8B-2:generateContent");
}

TEST_F(GeminiTransportTest, AReleasedLeaseIsNetworkUnavailableAndAnOversizedAnswerTooLarge)
{
    nettest::LoopbackHttpServer server(
        [](const nettest::RecordedRequest& request) {
            return nettest::reply(request.method == "GET" ? 204 : 200,
                                  request.method == "GET" ? "" : std::string(1048577, ' '));
        },
        nettest::ServerTls::authoritySigned);
    auto gemini = transport(server.port());
    auto lease = std::make_shared<consent::InMemoryDraftCredentialLease>(
        models::ModelStage::translation,
        std::make_shared<const platform::keychain::SecretBytes>(platform::keychain::SecretBytes::fromText("k")));
    nettest::run(io, released(lease));
    EXPECT_EQ(perform(gemini, {Method::post, modelPath("m"), "{}"}, lease),
              std::unexpected(GeminiTransportFailure(Case::networkUnavailable)));
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(perform(gemini, {Method::post, modelPath("m"), "{}"}),
              std::unexpected(GeminiTransportFailure(Case::responseTooLarge)));
    EXPECT_EQ(perform(gemini, {Method::get, "/v1beta/models", std::nullopt}), "");
}

std::string errorBody(int code, std::string_view status, std::string_view details)
{
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"status":")" + std::string(status) + R"(","details":)" +
        std::string(details) + "}}";
}

std::string retryInfo(std::string_view delay)
{
    return R"({"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":")" + std::string(delay) + "\"}";
}

TEST(GeminiErrorAnswerTest, OnlyAMatchingRetryInfoOfAtMostFiveSecondsMakesAFailureRetryable)
{
    const std::string otherDetail = R"({"@type":"type.googleapis.com/google.rpc.ErrorInfo"})";
    std::string sixteenOthers = "[";
    for (int i = 0; i < 16; ++i)
        sixteenOthers += otherDetail + ",";
    const struct {
        int status;
        std::string body;
        Code code;
        Retry retry;
        std::optional<ProviderRetrySignal> signal;
    } cases[] = {
        {429, errorBody(429, "RESOURCE_EXHAUSTED", "[" + retryInfo("1.5s") + "]"), Code::rateLimited,
         Retry::retryableOnce, ProviderRetrySignal{Kind::rateLimited, 1500}},
        {429, errorBody(429, "RESOURCE_EXHAUSTED", "[" + retryInfo("5s") + "]"), Code::rateLimited,
         Retry::retryableOnce, ProviderRetrySignal{Kind::rateLimited, 5000}},
        {429, errorBody(429, "RESOURCE_EXHAUSTED", "[" + otherDetail + "," + retryInfo("2s") + "]"), Code::rateLimited,
         Retry::retryableOnce, ProviderRetrySignal{Kind::rateLimited, 2000}},
        {429, errorBody(429, "RESOURCE_EXHAUSTED", "[" + retryInfo("5.001s") + "]"), Code::rateLimited, Retry::none,
         std::nullopt},
        {429, errorBody(429, "RESOURCE_EXHAUSTED", "[" + retryInfo("6s") + "]"), Code::rateLimited, Retry::none,
         std::nullopt},
        {429, errorBody(429, "RESOURCE_EXHAUSTED", "[" + retryInfo(" 2s") + "]"), Code::rateLimited, Retry::none,
         std::nullopt},
        {429, errorBody(429, "RESOURCE_EXHAUSTED", "[" + retryInfo("2 s") + "]"), Code::rateLimited, Retry::none,
         std::nullopt},
        {429, errorBody(429, "RESOURCE_EXHAUSTED", "[" + retryInfo("1,5s") + "]"), Code::rateLimited, Retry::none,
         std::nullopt},
        {429, errorBody(429, "RESOURCE_EXHAUSTED", "[" + retryInfo("2") + "]"), Code::rateLimited, Retry::none,
         std::nullopt},
        {429, errorBody(429, "RESOURCE_EXHAUSTED", sixteenOthers + retryInfo("1s") + "]"), Code::rateLimited,
         Retry::none, std::nullopt},
        {429, errorBody(429, "RESOURCE_EXHAUSTED", "[]"), Code::rateLimited, Retry::none, std::nullopt},
        {429, errorBody(500, "RESOURCE_EXHAUSTED", "[" + retryInfo("1s") + "]"), Code::rateLimited, Retry::none,
         std::nullopt},
        {503, errorBody(503, "UNAVAILABLE", "[" + retryInfo("0.25s") + "]"), Code::temporarilyUnavailable,
         Retry::retryableOnce, ProviderRetrySignal{Kind::temporaryUnavailable, 250}},
        {429, errorBody(429, "UNAVAILABLE", "[" + retryInfo("0.25s") + "]"), Code::rateLimited, Retry::none,
         std::nullopt},
        {503, errorBody(500, "UNAVAILABLE", "[" + retryInfo("0.25s") + "]"), Code::serviceUnavailable, Retry::none,
         std::nullopt},
        {401, "not json", Code::authentication, Retry::permanent, std::nullopt},
        {403, "", Code::authentication, Retry::permanent, std::nullopt},
        {404, "{}", Code::modelUnavailable, Retry::permanent, std::nullopt},
        {418, "{}", Code::protocolViolation, Retry::permanent, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto failure = geminiErrorResponseFailure(c.status, c.body);
        EXPECT_EQ(failure.code, c.code) << c.body;
        EXPECT_EQ(failure.retryDisposition, c.retry) << c.body;
        EXPECT_EQ(failure.retrySignal, c.signal) << c.body;
        EXPECT_EQ(failure.outcomeCertainty, ProviderOutcomeCertainty::knownFailure);
    }
}

TEST(GeminiErrorAnswerTest, TransportFailuresBecomeOperationFailures)
{
    using Certainty = ProviderOutcomeCertainty;
    const struct {
        GeminiTransportFailure failure;
        Code code;
        Retry retry;
        Certainty certainty;
    } cases[] = {
        {GeminiTransportFailure::httpStatus(401), Code::authentication, Retry::permanent, Certainty::knownFailure},
        {GeminiTransportFailure::httpStatus(429), Code::rateLimited, Retry::none, Certainty::knownFailure},
        {GeminiTransportFailure::httpStatus(502), Code::serviceUnavailable, Retry::none, Certainty::knownFailure},
        {GeminiTransportFailure::httpStatus(404), Code::protocolViolation, Retry::permanent, Certainty::knownFailure},
        {GeminiTransportFailure(Case::invalidOrigin), Code::protocolViolation, Retry::permanent,
         Certainty::knownFailure},
        {GeminiTransportFailure(Case::responseTooLarge), Code::protocolViolation, Retry::permanent,
         Certainty::knownFailure},
        {GeminiTransportFailure(Case::networkUnavailable), Code::connectionFailure, Retry::none,
         Certainty::knownFailure},
        {GeminiTransportFailure(Case::timedOut), Code::timedOut, Retry::manualOnly, Certainty::unknownAcceptance},
        {GeminiTransportFailure(Case::cancelled), Code::cancelled, Retry::manualOnly, Certainty::knownFailure},
    };
    for (const auto& c : cases) {
        const auto failure = c.failure.asOperationFailure();
        EXPECT_EQ(failure.code, c.code) << c.failure.what();
        EXPECT_EQ(failure.retryDisposition, c.retry) << c.failure.what();
        EXPECT_EQ(failure.outcomeCertainty, c.certainty) << c.failure.what();
    }
    const ProviderOperationFailure carried{Code::rateLimited, Retry::retryableOnce, Certainty::knownFailure,
                                           ProviderRetrySignal{Kind::rateLimited, 1000}};
    EXPECT_EQ(GeminiTransportFailure::operationFailure(carried).asOperationFailure(), carried);
}

}  // namespace
}  // namespace velmora::providers::gemini
