#include "providers/openai/transport/openai_transport.hpp"
#include "providers/openai/wire/realtime_messages.hpp"

#include "platform/net/loopback_servers.hpp"
#include "platform/net/net_test_support.hpp"
#include "platform/net/test_certificates.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <expected>

namespace velmora::providers::openai {
namespace {

namespace nettest = platform::net::testing;
using nettest::LoopbackHttpServer;
using nettest::RawReply;
using nettest::ServerTls;
using Case = OpenAIFamilyTransportFailure::Case;
using Method = ProviderWireRequest::Method;
using platform::net::ResolvedIPAddress;

const std::string key = "sk-test-KEY";

AuthorizationLease leaseWith(std::string_view secret)
{
    return std::make_shared<consent::InMemoryDraftCredentialLease>(
        models::ModelStage::translation,
        std::make_shared<const platform::keychain::SecretBytes>(platform::keychain::SecretBytes::fromText(secret)));
}

// Answers with fixed addresses, or fails; counts its lookups.
struct FakeLookup final : CloudHostAddressLookup, CloudHostResolving {
    std::vector<std::vector<ResolvedIPAddress>> answers;
    std::optional<CloudHostResolutionFailure> failure;
    int calls = 0;
    runtime::Awaitable<std::vector<ResolvedIPAddress>> addresses(std::string) override
    {
        const auto index = static_cast<std::size_t>(calls++);
        if (failure)
            throw CloudHostResolutionError(*failure);
        co_return answers.at(std::min(index, answers.size() - 1));
    }
    runtime::Awaitable<std::vector<ResolvedIPAddress>> resolve(std::string host) override
    {
        return addresses(std::move(host));
    }
};

std::vector<ResolvedIPAddress> loopbackAddress() { return {*ResolvedIPAddress::fromLiteral("127.0.0.1")}; }

class TransportTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    std::shared_ptr<FakeLookup> lookup = std::make_shared<FakeLookup>();

    OpenAITransportSettings
    compatibleSettings(std::uint16_t port, EndpointSecurityClass securityClass = EndpointSecurityClass::loopbackHTTP)
    {
        OpenAITransportSettings settings;
        settings.executor = io.get_executor();
        settings.origin = *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", port);
        settings.configuration.maximumRealtimeBufferedMessages = 256;
        settings.httpTransport = std::make_shared<ProviderBoundedHTTPTransport>(
            io.get_executor(), ProviderBoundedHTTPTransportConfiguration{});
        settings.hostLookup = lookup;
        settings.expectedSecurityClass = securityClass;
        return settings;
    }

    OpenAITransportSettings officialSettings(std::uint16_t port)
    {
        OpenAITransportSettings settings;
        settings.executor = io.get_executor();
        settings.origin = *ValidatedProviderOrigin::fromStored("https", "api.openai.com", port);
        settings.trust = {nettest::TestCertificates::get().authorityPem};
        settings.httpTransport = std::make_shared<ProviderBoundedHTTPTransport>(
            io.get_executor(), ProviderBoundedHTTPTransportConfiguration{}, settings.trust);
        lookup->answers = {loopbackAddress()};
        settings.resolver = lookup;
        return settings;
    }

    template <class Transport>
    std::expected<std::string, typename Transport::Failure>
    perform(const Transport& transport, ProviderWireRequest request, AuthorizationLease lease = nullptr)
    {
        auto work = [](const Transport& transport, ProviderWireRequest request, AuthorizationLease lease)
            -> boost::asio::awaitable<std::expected<std::string, typename Transport::Failure>> {
            try {
                auto performing = transport.perform(std::move(request), std::move(lease), nullptr);
                co_return co_await std::move(performing);
            } catch (const typename Transport::Failure& failure) {
                co_return std::unexpected(failure);
            }
        };
        return nettest::run(io, work(transport, std::move(request), std::move(lease)));
    }
};

ProviderWireRequest chatPost(std::size_t bytes)
{
    return {Method::post, "/v1/chat/completions", std::string(bytes, 'x')};
}

TEST_F(TransportTest, CompatibleRequestCarriesTheKeyOnlyInItsAuthorizationHeader)
{
    LoopbackHttpServer server([](const nettest::RecordedRequest&) { return nettest::reply(200, R"({"ok":true})"); });
    OpenAICompatibleTransport transport(compatibleSettings(server.port()));
    EXPECT_EQ(perform(transport, chatPost(1048576), leaseWith(key)), R"({"ok":true})");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.target, "/v1/chat/completions");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + key);
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(request.body.size(), 1048576u);
    EXPECT_EQ(lookup->calls, 0);  // a loopback literal needs no lookup

    EXPECT_EQ(perform(transport, {Method::get, "/v1/models", std::nullopt}), R"({"ok":true})");
    EXPECT_EQ(server.requests().at(1).header("Authorization"), "");
}

TEST_F(TransportTest, RefusedRequestsOpenNoConnection)
{
    LoopbackHttpServer server([](const nettest::RecordedRequest&) { return nettest::reply(200, "{}"); });
    OpenAICompatibleTransport compatible(compatibleSettings(server.port()));
    const ProviderWireRequest refused[] = {
        chatPost(1048577),
        {Method::get, "/v1/models", std::string("{}")},
        {Method::post, "/v1/models", std::string("{}")},
        {Method::post, "/v1/chat/completions", std::nullopt},
        {Method::post, "/v1/responses", std::string("{}")},
    };
    for (const auto& request : refused) {
        EXPECT_EQ(perform(compatible, request), std::unexpected(OpenAICompatibleTransportFailure(Case::invalidRequest)))
            << request.path;
    }
    // A key that cannot be sent as stored is a missing credential, never altered and never sent.
    for (const auto* bad : {"", " ", "sk-\r\nX-Evil: 1", "sk-\tkey", "sk-\x7f", "sk-\xff"}) {
        EXPECT_EQ(perform(compatible, chatPost(2), leaseWith(bad)),
                  std::unexpected(OpenAICompatibleTransportFailure(Case::credentialUnavailable)))
            << ::testing::PrintToString(std::string(bad));
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(TransportTest, StatusesBecomeClassifiedOperationFailuresAndRedirectsAreNotFollowed)
{
    LoopbackHttpServer server([](const nettest::RecordedRequest& request) {
        if (request.body == "x")
            return nettest::reply(302, "", {{"Location", "http://127.0.0.1:1/elsewhere"}});
        return nettest::reply(
            429,
            R"({"schema":"velmora.openai-compatible.error.v1","error":{"type":"rate_limit_error","code":"rate_limit_exceeded"}})",
            {{"Retry-After", "2"}});
    });
    OpenAICompatibleTransport transport(compatibleSettings(server.port()));
    auto redirected = perform(transport, chatPost(1));
    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error().value(), Case::operationFailure);
    EXPECT_EQ(redirected.error().carriedFailure()->code, ModelProviderFailureCode::protocolViolation);
    auto limited = perform(transport, chatPost(2));
    ASSERT_FALSE(limited);
    EXPECT_EQ(*limited.error().carriedFailure(),
              (ProviderOperationFailure{ModelProviderFailureCode::rateLimited, ProviderRetryDisposition::retryableOnce,
                                        ProviderOutcomeCertainty::knownFailure,
                                        ProviderRetrySignal{ProviderRetrySignal::Kind::rateLimited, 2000}}));
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ErrorBodies, EachTransportReadsItsOwnTable)
{
    using enum ModelProviderFailureCode;
    using D = ProviderRetryDisposition;
    const auto known = ProviderOutcomeCertainty::knownFailure;
    auto official = [](std::string type, std::string code) {
        return R"({"error":{"type":")" + type + R"(","code":")" + code + R"("}})";
    };
    auto schema = [&](std::string type, std::string code) {
        return R"({"schema":"velmora.openai-compatible.error.v1",)" + official(type, code).substr(1);
    };
    const auto rateSignal = ProviderRetrySignal{ProviderRetrySignal::Kind::rateLimited, 2000};
    struct Row {
        bool compatible;
        std::int64_t status;
        std::string body;
        std::optional<std::string> retryAfter;
        ProviderOperationFailure expected;
    };
    const Row rows[] = {
        {false,
         429,
         official("rate_limit_error", "rate_limit_exceeded"),
         "2",
         {rateLimited, D::retryableOnce, known, rateSignal}},
        {false,
         429,
         official("rate_limit_error", "rate_limit_error"),
         "2",
         {rateLimited, D::retryableOnce, known, rateSignal}},
        {false, 429, official("rate_limit_error", "rate_limit_exceeded"), "6", {rateLimited, D::none, known}},
        {false, 429, official("rate_limit_error", "rate_limit_exceeded"), std::nullopt, {rateLimited, D::none, known}},
        {false,
         503,
         official("server_error", "temporarily_unavailable"),
         "1",
         {temporarilyUnavailable, D::retryableOnce, known,
          ProviderRetrySignal{ProviderRetrySignal::Kind::temporaryUnavailable, 1000}}},
        {false, 503, official("server_error", "overloaded"), "1", {serviceUnavailable, D::none, known}},
        {false, 401, "not json", std::nullopt, {authentication, D::permanent, known}},
        {false, 404, "[]", std::nullopt, {modelUnavailable, D::permanent, known}},
        {false,
         400,
         official("rate_limit_error", "rate_limit_exceeded"),
         "2",
         {protocolViolation, D::permanent, known}},
        {false, 302, "", std::nullopt, {protocolViolation, D::permanent, known}},
        {true,
         429,
         schema("rate_limit_error", "rate_limit_exceeded"),
         "2",
         {rateLimited, D::retryableOnce, known, rateSignal}},
        {true, 429, schema("rate_limit_error", "rate_limit_error"), "2", {rateLimited, D::none, known}},
        {true, 429, official("rate_limit_error", "rate_limit_exceeded"), "2", {rateLimited, D::none, known}},
        {true, 503, schema("server_error", "server_error"), "1", {serviceUnavailable, D::none, known}},
    };
    for (const auto& row : rows) {
        std::optional<std::string_view> retryAfter;
        if (row.retryAfter)
            retryAfter = *row.retryAfter;
        const auto parsed = row.compatible ? parseCompatibleErrorBody(row.status, row.body, retryAfter)
                                           : parseProviderErrorBody(row.status, row.body, retryAfter);
        EXPECT_EQ(parsed, row.expected) << row.compatible << " " << row.status << " " << row.body;
    }
}

TEST_F(TransportTest, EgressCheckDialsWhatItsOwnClassificationSaw)
{
    LoopbackHttpServer server([](const nettest::RecordedRequest&) { return nettest::reply(200, "{}"); });
    OpenAICompatibleTransport lanExpected(compatibleSettings(server.port(), EndpointSecurityClass::lanHTTP));
    EXPECT_EQ(perform(lanExpected, chatPost(1)),
              std::unexpected(OpenAICompatibleTransportFailure(Case::invalidOrigin)));

    // A cloud name: each call dials the answer its own lookup gave.
    auto cloud = compatibleSettings(server.port(), EndpointSecurityClass::cloudHTTPS);
    cloud.origin = *ValidatedProviderOrigin::fromStored("https", "llm.example.com", 443);
    OpenAICompatibleTransport transport(cloud);
    lookup->answers = {{}};
    EXPECT_EQ(perform(transport, chatPost(1)), std::unexpected(OpenAICompatibleTransportFailure(Case::invalidOrigin)));
    lookup->answers = {loopbackAddress()};  // a prohibited answer for a cloud origin
    EXPECT_EQ(perform(transport, chatPost(1)), std::unexpected(OpenAICompatibleTransportFailure(Case::invalidOrigin)));
    lookup->failure = CloudHostResolutionFailure::lookupFailed;
    EXPECT_EQ(perform(transport, chatPost(1)),
              std::unexpected(OpenAICompatibleTransportFailure(Case::networkUnavailable)));
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(TransportTest, PlainHTTPToTheLANNeedsAnActiveConsentForThatExactOrigin)
{
    TempDir folder;
    defaults::UserDefaults defaults(folder.path() / "defaults.json");
    auto consents = std::make_shared<consent::LANHTTPConsentStore>(defaults);
    auto settings = compatibleSettings(8080, EndpointSecurityClass::lanHTTP);
    settings.origin = *ValidatedProviderOrigin::fromStored("http", "192.168.1.20", 8080);
    settings.lanHTTPConsentStore = consents;
    OpenAICompatibleTransport transport(settings);
    const auto egress = [&]() -> std::expected<VettedEndpoint, OpenAICompatibleTransportFailure> {
        auto work = [](const OpenAICompatibleTransport& transport)
            -> boost::asio::awaitable<std::expected<VettedEndpoint, OpenAICompatibleTransportFailure>> {
            try {
                co_return co_await transport.checkEgress();
            } catch (const OpenAICompatibleTransportFailure& failure) {
                co_return std::unexpected(failure);
            }
        };
        return nettest::run(io, work(transport));
    };
    const auto refused = std::unexpected(OpenAICompatibleTransportFailure(Case::invalidOrigin));

    EXPECT_EQ(egress(), refused);
    consent::recordLANHTTPConsent(*consents, *ValidatedProviderOrigin::fromStored("http", "192.168.1.20", 8081), "1",
                                  Date::now());
    EXPECT_EQ(egress(), refused) << "another port's consent";
    auto granted = consent::recordLANHTTPConsent(*consents, settings.origin, "1", Date::now());
    const auto endpoint = egress();
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_EQ(endpoint->addresses, std::vector{*ResolvedIPAddress::fromLiteral("192.168.1.20")});
    EXPECT_EQ(lookup->calls, 0);

    granted.revokedAt = Date::now();
    consents->recordConsent(granted);
    EXPECT_EQ(egress(), refused) << "the next call after a revocation";
}

TEST_F(TransportTest, EachEgressCheckDialsTheAddressesItsOwnLookupAnswered)
{
    auto settings = compatibleSettings(8443, EndpointSecurityClass::lanHTTPS);
    settings.origin = *ValidatedProviderOrigin::fromStored("https", "llm.lan", 8443);
    OpenAICompatibleTransport transport(settings);
    lookup->answers = {{*ResolvedIPAddress::fromLiteral("192.168.1.20")},
                       {*ResolvedIPAddress::fromLiteral("192.168.1.21")}};
    const auto first = nettest::run(io, transport.checkEgress());
    const auto second = nettest::run(io, transport.checkEgress());
    EXPECT_EQ(first.host, "llm.lan");
    EXPECT_EQ(first.addresses, std::vector{*ResolvedIPAddress::fromLiteral("192.168.1.20")});
    EXPECT_EQ(second.addresses, std::vector{*ResolvedIPAddress::fromLiteral("192.168.1.21")});
    EXPECT_EQ(lookup->calls, 2);
}

TEST_F(TransportTest, OfficialRequestGoesOverTLSUnderTheOfficialHostThroughTheHostSeam)
{
    LoopbackHttpServer server([](const nettest::RecordedRequest&) { return nettest::reply(200, R"({"data":[]})"); },
                              ServerTls::authoritySigned);
    OpenAITransport transport(officialSettings(server.port()));
    EXPECT_EQ(perform(transport, {Method::get, "/v1/models", std::nullopt}, leaseWith(key)), R"({"data":[]})");
    EXPECT_EQ(server.serverName(), "api.openai.com");
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer " + key);
    EXPECT_EQ(perform(transport, {Method::post, "/v1/chat/completions", std::string("{}")}),
              std::unexpected(OpenAITransportFailure(Case::invalidRequest)));
    EXPECT_EQ(lookup->calls, 1);
}

// ---- realtime connection ----

class ConnectionTest : public TransportTest {
protected:
    template <class Connection>
    std::vector<std::string> drain(Connection& connection, std::optional<Case>& ending)
    {
        auto work = [](Connection& connection,
                       std::optional<Case>& ending) -> boost::asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> messages;
            try {
                while (auto message = co_await connection.events().next())
                    messages.push_back(std::move(*message));
            } catch (const OpenAIFamilyTransportFailure& failure) {
                ending = failure.value();
            }
            co_return messages;
        };
        return nettest::run(io, work(connection, ending));
    }
    template <class T>
    T run(boost::asio::awaitable<T> work)
    {
        return nettest::run(io, std::move(work));
    }
    void send(OpenAICompatibleRealtimeConnection& connection, std::string text)
    {
        nettest::run(io, nettest::done(connection.send({Method::post, "/v1/realtime", std::move(text)})));
    }
};

TEST_F(ConnectionTest, SessionUpdateGoesFirstAndMessagesAreBoundedInbound)
{
    nettest::LoopbackWebSocketServer server({.supportedSubprotocols = {"realtime"}});
    OpenAICompatibleTransport transport(compatibleSettings(server.port()));
    const auto eventID = platform::randomUuid();
    auto connection = run(transport.openRealtimeConnection(leaseWith(key), "m", "en", eventID));
    EXPECT_EQ(server.offeredSubprotocols(), std::vector<std::string>{"realtime"});
    send(*connection, "send:text:65536");
    send(*connection, "send:text:65537");
    std::optional<Case> ending;
    auto messages = drain(*connection, ending);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], *makeRealtimeSessionUpdateRequest(eventID, "m", "en").body);
    EXPECT_EQ(messages[1].size(), 65536u);
    EXPECT_EQ(ending, Case::responseTooLarge);
}

TEST_F(ConnectionTest, AnUnreadBufferOverflowsAfterItsCapacity)
{
    nettest::LoopbackWebSocketServer server({.supportedSubprotocols = {"realtime"}});
    auto settings = compatibleSettings(server.port());
    settings.configuration.maximumRealtimeBufferedMessages = 2;
    OpenAICompatibleTransport transport(settings);
    auto connection = run(transport.openRealtimeConnection(nullptr, "m", "en", platform::randomUuid()));
    send(*connection, "send:text:1");  // the echoed "session.update" and this answer fill the buffer
    send(*connection, "send:text:2");
    // Reading before the third message arrived would make room for it: wait for the overflow's close.
    nettest::runUntil(io, [&] { return server.closeCodes().size() == 1; });
    EXPECT_EQ(server.closeCodes(), std::vector<int>{1001});
    std::optional<Case> ending;
    auto messages = drain(*connection, ending);
    EXPECT_EQ(messages.size(), 2u);
    EXPECT_EQ(ending, Case::bufferOverflow);
}

TEST_F(ConnectionTest, AnAppendOfTheLargestChunkLeavesAndOnlyTheWriterBoundRefuses)
{
    nettest::LoopbackWebSocketServer server({.supportedSubprotocols = {"realtime"}});
    OpenAICompatibleTransport transport(compatibleSettings(server.port()));
    auto connection = run(transport.openRealtimeConnection(nullptr, "m", "en", platform::randomUuid()));
    try {
        run(nettest::done(connection->send({Method::post, "/v1/realtime", std::string(1048577, 'x')})));
        ADD_FAILURE();
    } catch (const OpenAICompatibleTransportFailure& failure) {
        EXPECT_EQ(failure.value(), Case::responseTooLarge);
    }
    const auto append = makeInputAudioBufferAppendRequest(platform::randomUuid(), std::string(262144, '\1'));
    run(nettest::done(connection->send(append)));
    nettest::runUntil(io, [&] { return server.receivedSizes().size() == 2; });
    EXPECT_EQ(server.receivedSizes()[1], append.body->size());
    run(nettest::done(connection->close()));
}

TEST_F(ConnectionTest, ClosingTwiceClosesOnceWithGoingAwayAndLaterUseIsRefused)
{
    nettest::LoopbackWebSocketServer server({.supportedSubprotocols = {"realtime"}});
    OpenAICompatibleTransport transport(compatibleSettings(server.port()));
    auto connection = run(transport.openRealtimeConnection(nullptr, "m", "en", platform::randomUuid()));
    run(nettest::done(connection->close()));
    run(nettest::done(connection->close()));
    nettest::runUntil(io, [&] { return server.closeCodes().size() == 1; });
    EXPECT_EQ(server.closeCodes(), std::vector<int>{1001});
    std::optional<Case> ending;
    drain(*connection, ending);
    EXPECT_EQ(ending, Case::cancelled);
    try {
        run(nettest::done(connection->send({Method::post, "/v1/realtime", std::string("{}")})));
        ADD_FAILURE();
    } catch (const OpenAICompatibleTransportFailure& failure) {
        EXPECT_EQ(failure.value(), Case::invalidRequest);
    }
    try {
        run(nettest::done(connection->start()));
        ADD_FAILURE();
    } catch (const OpenAICompatibleTransportFailure& failure) {
        EXPECT_EQ(failure.value(), Case::connectionClosed);
    }
}

TEST_F(ConnectionTest, PeerCloseIsANetworkFailureAndASubprotocolNotOfferedIsRefused)
{
    nettest::LoopbackWebSocketServer server({.supportedSubprotocols = {"realtime"}});
    OpenAICompatibleTransport transport(compatibleSettings(server.port()));
    auto connection = run(transport.openRealtimeConnection(nullptr, "m", "en", platform::randomUuid()));
    send(*connection, "close:1000");
    std::optional<Case> ending;
    drain(*connection, ending);
    EXPECT_EQ(ending, Case::networkUnavailable);

    nettest::LoopbackWebSocketServer other({.forcedSubprotocol = std::string("other")});
    OpenAICompatibleTransport refusing(compatibleSettings(other.port()));
    EXPECT_THROW(run(refusing.openRealtimeConnection(nullptr, "m", "en", platform::randomUuid())),
                 OpenAICompatibleTransportFailure);

    nettest::LoopbackWebSocketServer none({});
    OpenAICompatibleTransport accepting(compatibleSettings(none.port()));
    EXPECT_NO_THROW(run(accepting.openRealtimeConnection(nullptr, "m", "en", platform::randomUuid())));
}

// A service that closes the socket with an error code, or breaks the protocol, but never ends the
// TCP connection ends the stream as a network failure at once: the wait below stays under the
// socket's closing timer (five seconds), so a stream that waited for it fails here.
TEST_F(ConnectionTest, ACloseOrABrokenFrameEndsTheStreamWithoutWaitingForTheConnectionToDrop)
{
    using namespace std::string_literals;
    const std::string frames[] = {"\x88\x02\x03\xf3"s, "\xc1\x02hi"s, "\x80\x02hi"s, "\x81\x02\xc3\x28"s};
    for (const auto& frame : frames) {
        // The session update sent at the opening brings the frame.
        nettest::LoopbackWebSocketServer server(
            {.supportedSubprotocols = {"realtime"},
             .script = [&](const std::string&) { return std::vector<std::string>{"raw:" + frame}; }});
        OpenAICompatibleTransport transport(compatibleSettings(server.port()));
        auto connection = run(transport.openRealtimeConnection(nullptr, "m", "en", platform::randomUuid()));
        std::optional<Case> ending;
        auto draining = nettest::spawn(io,
                                       [](OpenAICompatibleRealtimeConnection& connection,
                                          std::optional<Case>& ending) -> boost::asio::awaitable<bool> {
                                           try {
                                               while (co_await connection.events().next()) { }
                                           } catch (const OpenAIFamilyTransportFailure& failure) {
                                               ending = failure.value();
                                           }
                                           co_return true;
                                       }(*connection, ending));
        EXPECT_NO_THROW(nettest::runUntil(
            io, [&] { return draining->done; }, std::chrono::seconds(2)));
        if (!draining->done) {  // the stream must not outlive what it reads
            run(nettest::done(connection->close()));
            nettest::runUntil(io, [&] { return draining->done; });
        }
        EXPECT_EQ(ending, Case::networkUnavailable);
    }
}

TEST_F(ConnectionTest, AHandshakeRefusedWithAStatusIsThatStatus)
{
    nettest::LoopbackWebSocketServer server({.rejectStatus = 401});
    OpenAICompatibleTransport transport(compatibleSettings(server.port()));
    try {
        run(transport.openRealtimeConnection(leaseWith(key), "m", "en", platform::randomUuid()));
        ADD_FAILURE() << "the connection opened";
    } catch (const OpenAICompatibleTransportFailure& failure) {
        EXPECT_EQ(failure.value(), Case::httpStatus);
        EXPECT_EQ(failure.statusCode(), 401);
        EXPECT_EQ(std::string(failure.what()).find(key), std::string::npos);
    }
}

TEST_F(ConnectionTest, ABuilderFailureOpensNoSocket)
{
    nettest::LoopbackWebSocketServer server({});
    OpenAITransport official(officialSettings(server.port()));
    EXPECT_THROW(run(official.openRealtimeConnection(nullptr, "bad\nmodel", "en", platform::randomUuid())),
                 ProviderWireContractError);
    OpenAICompatibleTransport compatible(compatibleSettings(server.port()));
    try {
        run(compatible.openRealtimeConnection(nullptr, "bad\nmodel", "en", platform::randomUuid()));
        ADD_FAILURE();
    } catch (const OpenAICompatibleTransportFailure& failure) {
        EXPECT_EQ(failure.value(), Case::protocolViolation);
    }
    EXPECT_TRUE(server.offeredSubprotocols().empty());
    EXPECT_EQ(lookup->calls, 0);
}

// Every request and opening, answered or refused, with every log line captured: the key appears in
// no line and in no failure's text.
TEST_F(ConnectionTest, TheKeyIsInNoLogLineAndNoFailureText)
{
    LogCapture log;
    std::vector<std::string> failureTexts;
    const auto record = [&](auto&& attempt) {
        try {
            attempt();
        } catch (const std::exception& failure) {
            failureTexts.emplace_back(failure.what());
        }
    };
    LoopbackHttpServer answering([](const nettest::RecordedRequest&) { return nettest::reply(200, "{}"); });
    LoopbackHttpServer refusing([](const nettest::RecordedRequest&) {
        return nettest::reply(401, R"({"error":{"type":"invalid_request_error","code":"invalid_api_key"}})");
    });
    LoopbackHttpServer official([](const nettest::RecordedRequest&) { return nettest::reply(200, "{}"); },
                                ServerTls::authoritySigned);
    OpenAICompatibleTransport toAnswering(compatibleSettings(answering.port()));
    OpenAICompatibleTransport toRefusing(compatibleSettings(refusing.port()));
    OpenAITransport toOfficial(officialSettings(official.port()));
    EXPECT_TRUE(perform(toAnswering, chatPost(10), leaseWith(key)));
    EXPECT_FALSE(perform(toRefusing, chatPost(10), leaseWith(key)));
    EXPECT_TRUE(perform(toOfficial, {Method::post, "/v1/responses", std::string("{}")}, leaseWith(key)));
    for (const auto& failure : {perform(toRefusing, chatPost(10), leaseWith(key)),
                                perform(toAnswering, chatPost(10), leaseWith(key + "\r\nX: y"))})
        if (!failure)
            failureTexts.emplace_back(failure.error().what());
    EXPECT_EQ(answering.requests().size(), 1u);  // the key with control characters never left

    nettest::LoopbackWebSocketServer socket({.supportedSubprotocols = {"realtime"}});
    nettest::LoopbackWebSocketServer refusingSocket({.rejectStatus = 401});
    OpenAICompatibleTransport toSocket(compatibleSettings(socket.port()));
    OpenAICompatibleTransport toRefusingSocket(compatibleSettings(refusingSocket.port()));
    auto connection = run(toSocket.openRealtimeConnection(leaseWith(key), "m", "en", platform::randomUuid()));
    send(*connection, "close:1000");
    std::optional<Case> ending;
    drain(*connection, ending);
    EXPECT_EQ(ending, Case::networkUnavailable);
    record([&] { run(toRefusingSocket.openRealtimeConnection(leaseWith(key), "m", "en", platform::randomUuid())); });
    record([&] { run(toSocket.openRealtimeConnection(leaseWith(key + "\n"), "m", "en", platform::randomUuid())); });

    EXPECT_EQ(failureTexts.size(), 4u);
    for (const auto& text : failureTexts)
        EXPECT_EQ(text.find("sk-test"), std::string::npos) << "a failure's text holds the key";
    EXPECT_EQ(log.text().find("sk-test"), std::string::npos) << "a log line holds the key";
}

}  // namespace
}  // namespace velmora::providers::openai
