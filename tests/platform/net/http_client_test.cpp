#include "platform/net/http_client.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "platform/net/loopback_servers.hpp"
#include "net_test_support.hpp"
#include "platform/net/test_certificates.hpp"

namespace velmora::platform::net {

void PrintTo(HttpClientFailure failure, std::ostream* out) { *out << toString(failure); }

namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpServer;
using testing::RawReply;
using testing::ServerTls;

VettedEndpoint loopback(const LoopbackHttpServer& server, std::string scheme = "http", std::string host = "127.0.0.1")
{
    return {std::move(scheme), std::move(host), server.port(), {*ResolvedIPAddress::fromLiteral("127.0.0.1")}};
}

class HttpClientTest : public ::testing::Test {
protected:
    static BoundedHttpClient::Configuration configuration(std::chrono::nanoseconds requestTimeout = 10s,
                                                          std::chrono::nanoseconds resourceTimeout = 20s)
    {
        return {requestTimeout, resourceTimeout, TlsTrust{testing::TestCertificates::get().authorityPem}};
    }

    BoundedHttpClient makeClient(std::chrono::nanoseconds requestTimeout = 10s,
                                 std::chrono::nanoseconds resourceTimeout = 20s)
    {
        return BoundedHttpClient(io.get_executor(), configuration(requestTimeout, resourceTimeout));
    }

    HttpClientFailure failureOf(BoundedHttpClient& client, VettedEndpoint endpoint, HttpRequest request,
                                std::size_t cap, std::shared_ptr<HttpSendAdmission> admission = nullptr)
    {
        try {
            auto response = testing::run(io, client.send(std::move(endpoint), std::move(request), cap, admission));
            ADD_FAILURE() << "answered with status " << response.statusCode;
        } catch (const HttpClientError& e) {
            return e.failure();
        }
        return HttpClientFailure::invalidRequest;
    }

    boost::asio::io_context io;
};

// The cap holds whether the length is declared, chunked or ended by closing; a declared length
// over the cap is refused at the header and a chunk passing it cuts the transfer, both without
// waiting for a body that never comes.
TEST_F(HttpClientTest, bodyCapAtTheHeaderAndAtTheChunk)
{
    constexpr std::size_t cap = 1000;
    const std::string atCap(cap, 'a');
    const std::string overCap(cap + 1, 'b');
    struct Row {
        const char* name;
        RawReply reply;
        std::optional<std::size_t> bodySize;  // none: responseTooLarge
    };
    const Row rows[] = {
        {"declared, at cap", testing::reply(200, atCap), cap},
        {"declared, one over", testing::reply(200, overCap), std::nullopt},
        {"chunked, at cap", testing::chunkedReply(200, {atCap.substr(0, 600), atCap.substr(600)}), cap},
        {"chunked, one over", testing::chunkedReply(200, {overCap.substr(0, 600), overCap.substr(600)}), std::nullopt},
        {"until close, at cap", testing::reply(200, atCap, {}, false), cap},
        {"until close, one over", testing::reply(200, overCap, {}, false), std::nullopt},
        {"declared huge, body never sent", RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n", true},
         std::nullopt},
        {"chunk passing the cap, rest never sent",
         RawReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e7\r\n" + std::string(999, 'c') + "\r\n2\r\n",
                  true},
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackHttpServer server([&](const auto&) { return row.reply; });
        // Long timeouts: a stalled reply must fail on the cap, not on a timeout.
        auto client = makeClient(30s, 60s);
        if (row.bodySize) {
            const auto response = testing::run(io, client.send(loopback(server), {}, cap));
            EXPECT_EQ(response.statusCode, 200);
            EXPECT_EQ(response.body.size(), *row.bodySize);
        } else {
            EXPECT_EQ(failureOf(client, loopback(server), {}, cap), HttpClientFailure::responseTooLarge);
        }
    }
}

TEST_F(HttpClientTest, redirectIsReturnedAndItsLocationNeverRequested)
{
    LoopbackHttpServer server([](const testing::RecordedRequest& request) {
        if (request.target == "/start") {
            return testing::reply(302, "moved", {{"Location", "/elsewhere"}, {"Set-Cookie", "session=1"}});
        }
        return testing::reply(200, "followed");
    });
    auto client = makeClient();
    for (int i = 0; i < 2; ++i) {  // a second request carries no cookie from the first
        const auto response = testing::run(io, client.send(loopback(server), {.target = "/start"}, 1024));
        EXPECT_EQ(response.statusCode, 302);
        EXPECT_EQ(response.body, "moved");
        EXPECT_EQ(response.header("location"), "/elsewhere");
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.target, "/start");
        EXPECT_EQ(request.header("Cookie"), "");
    }
}

TEST_F(HttpClientTest, errorStatusesAreReturnedWithTheirFilteredRetryAfter)
{
    struct Row {
        int status;
        std::string retryAfter;
        std::optional<std::string> passedOn;
    };
    const Row rows[] = {
        {429, "2", "2"},
        {503, "Wed, 21 Oct 2015 07:28:00 GMT", "Wed, 21 Oct 2015 07:28:00 GMT"},
        {503, std::string(65, '7'), std::nullopt},
        {500, "caf\xc3\xa9", std::nullopt},
    };
    for (const auto& row : rows) {
        LoopbackHttpServer server([&](const auto&) {
            return testing::reply(row.status, "busy", {{"Retry-After", row.retryAfter}});
        });
        auto client = makeClient();
        const auto response = testing::run(io, client.send(loopback(server), {}, 64));
        EXPECT_EQ(response.statusCode, row.status);
        EXPECT_EQ(response.body, "busy");
        EXPECT_EQ(response.retryAfter, row.passedOn);
    }
}

// A server may send interim 1xx answers before the final one, unasked; the final answer is the
// response, and its body is still held to the cap.
TEST_F(HttpClientTest, interimAnswersBeforeTheFinalOneAreSkipped)
{
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n";
    struct Row {
        const char* name;
        std::string bytes;
        std::optional<std::string> body;  // none: responseTooLarge
    };
    const Row rows[] = {
        {"final answer fits", interim + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
        {"final answer over the cap", interim + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\ntoo long", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackHttpServer server([&](const auto&) { return RawReply{row.bytes}; });
        auto client = makeClient();
        if (row.body) {
            const auto response = testing::run(io, client.send(loopback(server), {}, 4));
            EXPECT_EQ(response.statusCode, 200);
            EXPECT_EQ(response.body, *row.body);
        } else {
            EXPECT_EQ(failureOf(client, loopback(server), {}, 4), HttpClientFailure::responseTooLarge);
        }
    }
}

// The request goes to the vetted address only: the host name is never looked up, yet it is the
// Host header (a caller's own Host header cannot replace it).
TEST_F(HttpClientTest, requestGoesToTheVettedAddressWithTheHostNameKept)
{
    LoopbackHttpServer server([](const auto&) { return testing::reply(200, "ok"); });
    auto client = makeClient();
    HttpRequest request{"POST", "/v1/chat?x=1", {{"Authorization", "Bearer k"}, {"Host", "evil.example"}}, "{\"a\":1}"};
    const auto response =
        testing::run(io, client.send(loopback(server, "http", "never-resolved.invalid"), request, 1024));
    EXPECT_EQ(response.statusCode, 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/chat?x=1");
    EXPECT_EQ(requests[0].body, "{\"a\":1}");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer k");
    EXPECT_EQ(requests[0].header("Host"), "never-resolved.invalid:" + std::to_string(server.port()));

    // An IPv6 literal host is bracketed in the Host header.
    testing::run(io, client.send(loopback(server, "http", "::1"), {}, 64));
    EXPECT_EQ(server.requests().at(1).header("Host"), "[::1]:" + std::to_string(server.port()));
}

TEST_F(HttpClientTest, invalidRequestsAreRefusedBeforeAnyConnection)
{
    LoopbackHttpServer server([](const auto&) { return testing::reply(200, "ok"); });
    auto client = makeClient();
    const auto with = [&](auto change) {
        auto endpoint = loopback(server);
        HttpRequest request;
        std::size_t cap = 1024;
        change(endpoint, request, cap);
        return failureOf(client, endpoint, request, cap);
    };
    using E = VettedEndpoint;
    using R = HttpRequest;
    using C = std::size_t;
    struct Row {
        const char* name;
        std::function<void(E&, R&, C&)> change;
    };
    const Row rows[] = {
        {"scheme in capitals", [](E& e, R&, C&) { e.scheme = "HTTP"; }},
        {"ftp", [](E& e, R&, C&) { e.scheme = "ftp"; }},
        {"cap 0", [](E&, R&, C& c) { c = 0; }},
        {"cap over 8 MiB", [](E&, R&, C& c) { c = BoundedHttpClient::largestBodyCap + 1; }},
        {"CRLF in a credential",
         [](E&, R& r, C&) {
             r.headers = {{"Authorization", "Bearer k\r\nX-Injected: 1"}};
         }},
        {"LF alone",
         [](E&, R& r, C&) {
             r.headers = {{"X-Key", "a\nb"}};
         }},
        {"NUL",
         [](E&, R& r, C&) {
             r.headers = {{"X-Key", std::string("a\0b", 3)}};
         }},
        {"space in a header name",
         [](E&, R& r, C&) {
             r.headers = {{"X Key", "v"}};
         }},
        {"target without slash", [](E&, R& r, C&) { r.target = "v1/models"; }},
        {"CRLF in the target", [](E&, R& r, C&) { r.target = "/a HTTP/1.1\r\nHost: x\r\n\r\n"; }},
        {"method with a space", [](E&, R& r, C&) { r.method = "GET /x"; }},
        {"octal host", [](E& e, R&, C&) { e.host = "010.0.0.5"; }},
        {"host with CRLF", [](E& e, R&, C&) { e.host = "a\r\nb"; }},
        {"no vetted address", [](E& e, R&, C&) { e.addresses.clear(); }},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(with(row.change), HttpClientFailure::invalidRequest) << row.name;
    }
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(testing::run(io, client.send(loopback(server), {}, BoundedHttpClient::largestBodyCap)).statusCode, 200);
}

// The caller's cancellation is already delivered when send() begins.
boost::asio::awaitable<HttpResponse> sendOnceCancelled(BoundedHttpClient& client, VettedEndpoint endpoint,
                                                       boost::asio::cancellation_signal& signal)
{
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    signal.emit(boost::asio::cancellation_type::terminal);  // on this thread: recorded at once
    HttpRequest request;  // named: see the note on BoundedHttpClient::send
    co_return co_await client.send(std::move(endpoint), std::move(request), 1024);
}

TEST_F(HttpClientTest, cancelledBeforeStartSendsNothing)
{
    LoopbackHttpServer server([](const auto&) { return testing::reply(200, "ok"); });
    auto client = makeClient();
    boost::asio::cancellation_signal signal;
    auto outcome = testing::spawn(io, sendOnceCancelled(client, loopback(server), signal), &signal);
    testing::runUntil(io, [&] { return outcome->done; });
    try {
        outcome->get();
        ADD_FAILURE() << "answered";
    } catch (const HttpClientError& e) {
        EXPECT_EQ(e.failure(), HttpClientFailure::cancelled);
    }
    io.restart();
    io.run_for(50ms);
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpClientTest, cancelledDuringTheTransferEndsCancelled)
{
    for (const bool destroyClient : {false, true}) {
        SCOPED_TRACE(destroyClient ? "client destroyed" : "caller cancelled");
        LoopbackHttpServer server([](const auto&) {
            return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true};
        });
        auto client = std::make_unique<BoundedHttpClient>(io.get_executor(), configuration());
        boost::asio::cancellation_signal signal;
        auto outcome = testing::spawn(io, client->send(loopback(server), {}, 1024), &signal);
        testing::runUntil(io, [&] { return server.requests().size() == 1; });
        if (destroyClient) {
            client.reset();
        } else {
            signal.emit(boost::asio::cancellation_type::terminal);
        }
        testing::runUntil(io, [&] { return outcome->done; });
        try {
            outcome->get();
            ADD_FAILURE() << "answered";
        } catch (const HttpClientError& e) {
            EXPECT_EQ(e.failure(), HttpClientFailure::cancelled);
        }
    }
}

TEST_F(HttpClientTest, admissionDecidesWhetherAnythingLeaves)
{
    LoopbackHttpServer stalled([](const auto&) {
        return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true};
    });
    auto client = makeClient();

    auto refuseHandler =
        std::make_shared<HttpSendAdmission>(HttpSendAdmission{[](auto) { return std::shared_ptr<void>(); },
                                                              [](const auto& start) {
                                                                  start();
                                                                  return true;
                                                              }});
    EXPECT_EQ(failureOf(client, loopback(stalled), {}, 64, refuseHandler), HttpClientFailure::cancelled);
    auto refuseSubmission = std::make_shared<HttpSendAdmission>(
        HttpSendAdmission{[](auto) { return std::make_shared<int>(); }, [](const auto&) { return false; }});
    EXPECT_EQ(failureOf(client, loopback(stalled), {}, 64, refuseSubmission), HttpClientFailure::cancelled);
    io.restart();
    io.run_for(50ms);
    EXPECT_EQ(stalled.connections(), 0);

    // The gate closes while the request runs: its abort action ends the request. The client holds
    // the abort's registration exactly as long as the request runs.
    std::function<void()> abort;
    std::weak_ptr<void> registration;
    auto admitting = std::make_shared<HttpSendAdmission>(HttpSendAdmission{[&](std::function<void()> action) {
                                                                               abort = std::move(action);
                                                                               auto held = std::make_shared<int>();
                                                                               registration = held;
                                                                               return std::shared_ptr<void>(held);
                                                                           },
                                                                           [](const auto& start) {
                                                                               start();
                                                                               return true;
                                                                           }});
    auto outcome = testing::spawn(io, client.send(loopback(stalled), {}, 64, admitting));
    testing::runUntil(io, [&] { return stalled.requests().size() == 1; });
    EXPECT_FALSE(registration.expired());
    abort();
    testing::runUntil(io, [&] { return outcome->done; });
    EXPECT_TRUE(registration.expired());
    try {
        outcome->get();
        ADD_FAILURE() << "answered";
    } catch (const HttpClientError& e) {
        EXPECT_EQ(e.failure(), HttpClientFailure::cancelled);
    }
}

TEST_F(HttpClientTest, requestAndResourceTimeouts)
{
    struct Row {
        const char* name;
        std::chrono::milliseconds request;
        std::chrono::milliseconds resource;
    };
    const Row rows[] = {{"idle", 100ms, 30s}, {"whole transfer", 30s, 100ms}};
    for (const auto& row : rows) {
        LoopbackHttpServer server([](const auto&) {
            return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", true};
        });
        auto client = makeClient(row.request, row.resource);
        EXPECT_EQ(failureOf(client, loopback(server), {}, 64), HttpClientFailure::timedOut) << row.name;
    }
}

TEST_F(HttpClientTest, tlsVerifiesTheCertificateAgainstTheHostAndSendsSni)
{
    LoopbackHttpServer server([](const auto&) { return testing::reply(200, "secure"); }, ServerTls::authoritySigned);
    auto client = makeClient();
    const auto response = testing::run(io, client.send(loopback(server, "https", "localhost"), {}, 64));
    EXPECT_EQ(response.body, "secure");
    EXPECT_EQ(server.serverName(), "localhost");
    EXPECT_EQ(server.requests().at(0).header("Host"), "localhost:" + std::to_string(server.port()));

    // The certificate names 127.0.0.1 too; an address is never sent as SNI.
    LoopbackHttpServer byAddress([](const auto&) { return testing::reply(200, "secure"); }, ServerTls::authoritySigned);
    EXPECT_EQ(testing::run(io, client.send(loopback(byAddress, "https", "127.0.0.1"), {}, 64)).body, "secure");
    EXPECT_EQ(byAddress.serverName(), "");

    // A name the certificate does not carry is refused, even at the right address.
    EXPECT_EQ(failureOf(client, loopback(server, "https", "api.example.com"), {}, 64), HttpClientFailure::tlsRefused);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, selfSignedCertificateIsRefused)
{
    LoopbackHttpServer server([](const auto&) { return testing::reply(200, "secret"); }, ServerTls::selfSigned);
    auto client = makeClient();
    EXPECT_EQ(failureOf(client, loopback(server, "https", "localhost"), {}, 64), HttpClientFailure::tlsRefused);
    EXPECT_TRUE(server.requests().empty());

    // A refused connection is no refused certificate.
    VettedEndpoint nowhere{"https", "localhost", server.port(), {*ResolvedIPAddress::fromLiteral("127.0.0.3")}};
    EXPECT_EQ(failureOf(client, nowhere, {}, 64), HttpClientFailure::networkUnavailable);
}

TEST_F(HttpClientTest, nextVettedAddressIsTriedWhenOneRefuses)
{
    LoopbackHttpServer server([](const auto&) { return testing::reply(200, "ok"); });
    auto client = makeClient();
    auto endpoint = loopback(server);
    // 127.0.0.2 is loopback too but nothing listens there.
    endpoint.addresses.insert(endpoint.addresses.begin(), *ResolvedIPAddress::fromLiteral("127.0.0.2"));
    EXPECT_EQ(testing::run(io, client.send(endpoint, {}, 64)).body, "ok");
}

}  // namespace
}  // namespace velmora::platform::net
