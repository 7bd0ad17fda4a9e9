#include "providers/transport/bounded_http_transport.hpp"

#include "platform/net/loopback_servers.hpp"
#include "platform/net/net_test_support.hpp"
#include "platform/net/test_certificates.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <expected>

namespace velmora::providers {
namespace {

using namespace std::chrono_literals;
namespace nettest = platform::net::testing;
using nettest::LoopbackHttpServer;
using nettest::RawReply;
using nettest::ServerTls;
using Case = ProviderBoundedHTTPTransportFailure::Case;
using Outcome = std::expected<ProviderBoundedHTTPResponse, Case>;
using platform::net::ResolvedIPAddress;

VettedEndpoint loopback(const LoopbackHttpServer& server, std::string scheme = "http", std::string host = "127.0.0.1")
{
    return {std::move(scheme), std::move(host), server.port(), {*ResolvedIPAddress::fromLiteral("127.0.0.1")}};
}

RawReply stalledReply() { return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", true}; }

const char* name(Case value) { return ProviderBoundedHTTPTransportFailure(value).what(); }

class BoundedHTTPTransportTest : public ::testing::Test {
protected:
    std::unique_ptr<ProviderBoundedHTTPTransport> makeTransport(double requestTimeout = 10, double resourceTimeout = 20)
    {
        return std::make_unique<ProviderBoundedHTTPTransport>(
            io.get_executor(), ProviderBoundedHTTPTransportConfiguration{requestTimeout, resourceTimeout},
            TlsTrust{nettest::TestCertificates::get().authorityPem});
    }

    static boost::asio::awaitable<Outcome> attempt(ProviderBoundedHTTPTransport& transport, VettedEndpoint endpoint,
                                                   HttpRequest request, std::int64_t cap,
                                                   std::shared_ptr<DataPlaneSubmissionLease> lease)
    {
        try {
            auto sending = transport.send(std::move(endpoint), std::move(request), cap, std::move(lease));
            co_return co_await std::move(sending);
        } catch (const ProviderBoundedHTTPTransportFailure& failure) {
            co_return std::unexpected(failure.value());
        }
    }

    Outcome send(ProviderBoundedHTTPTransport& transport, VettedEndpoint endpoint, HttpRequest request = {},
                 std::int64_t cap = 1024, std::shared_ptr<DataPlaneSubmissionLease> lease = nullptr)
    {
        return nettest::run(io, attempt(transport, std::move(endpoint), std::move(request), cap, std::move(lease)));
    }

    // Lets a request that should never have connected show itself if it did.
    void settle()
    {
        io.restart();
        io.run_for(50ms);
    }

    boost::asio::io_context io;
};

TEST_F(BoundedHTTPTransportTest, BodyCapHoldsWithAndWithoutADeclaredLength)
{
    constexpr std::int64_t cap = 1000;
    const std::string atCap(cap, 'a');
    const std::string overCap(cap + 1, 'b');
    struct Row {
        const char* name;
        RawReply reply;
        bool fits;
    };
    const Row rows[] = {
        {"declared, at cap", nettest::reply(200, atCap), true},
        {"declared, one over", nettest::reply(200, overCap), false},
        {"until close, at cap", nettest::reply(200, atCap, {}, false), true},
        {"until close, one over", nettest::reply(200, overCap, {}, false), false},
        {"chunked, one over", nettest::chunkedReply(200, {overCap.substr(0, 500), overCap.substr(500)}), false},
        {"declared too large, body never sent", RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", true},
         false},
    };
    auto transport = makeTransport();
    for (const auto& row : rows) {
        LoopbackHttpServer server([&](const auto&) { return row.reply; });
        const auto outcome = send(*transport, loopback(server), {}, cap);
        if (row.fits) {
            ASSERT_TRUE(outcome) << row.name << ": " << name(outcome.error());
            EXPECT_EQ(outcome->data, atCap) << row.name;
        } else {
            EXPECT_EQ(outcome, std::unexpected(Case::responseTooLarge)) << row.name;
        }
    }
    EXPECT_EQ(transport->operationsInFlight(), 0u);
}

// An answer over the cap still tells the status of its head, so an error status is not read as a
// mere size fault.
TEST_F(BoundedHTTPTransportTest, AnAnswerOverTheCapCarriesTheStatusOfItsHead)
{
    struct Row {
        const char* name;
        RawReply reply;
        std::int64_t status;
    };
    const std::string overCap(65, 'x');
    const Row rows[] = {
        {"404 declared over the cap", RawReply{"HTTP/1.1 404 Not Found\r\nContent-Length: 5000\r\n\r\n", true}, 404},
        {"503 chunked over the cap", nettest::chunkedReply(503, {overCap.substr(0, 30), overCap.substr(30)}), 503},
        {"200 over the cap", nettest::reply(200, overCap), 200},
    };
    auto transport = makeTransport();
    for (const auto& row : rows) {
        LoopbackHttpServer server([&](const auto&) { return row.reply; });
        auto sending = transport->send(loopback(server), {}, 64);
        try {
            nettest::run(io, std::move(sending));
            ADD_FAILURE() << row.name;
        } catch (const ProviderBoundedHTTPTransportFailure& failure) {
            EXPECT_EQ(failure.value(), Case::responseTooLarge) << row.name;
            EXPECT_EQ(failure.statusCode(), row.status) << row.name;
        }
    }
}

TEST_F(BoundedHTTPTransportTest, RefusesWhatCouldSplitTheRequestOrBreakTheCapBeforeConnecting)
{
    struct Row {
        const char* name;
        std::string scheme;
        std::vector<HttpHeader> headers;
        std::int64_t cap;
    };
    const Row rows[] = {
        {"credential with CR LF", "http", {{"Authorization", "Bearer key\r\nX-Injected: 1"}}, 64},
        {"credential with LF", "http", {{"x-goog-api-key", "key\nHost: elsewhere"}}, 64},
        {"credential with NUL", "http", {{"Authorization", std::string("Bearer key\0tail", 15)}}, 64},
        {"header name with a colon", "http", {{"X-A: b", "c"}}, 64},
        {"scheme in capitals", "HTTPS", {}, 64},
        {"scheme ftp", "ftp", {}, 64},
        {"cap of zero", "http", {}, 0},
        {"negative cap", "http", {}, -1},
        {"cap one past the largest", "http", {}, ProviderBoundedHTTPTransport::largestBodyCap + 1},
    };
    LoopbackHttpServer server([](const auto&) { return nettest::reply(200, "ok"); });
    auto transport = makeTransport();
    for (const auto& row : rows) {
        HttpRequest request;
        request.headers = row.headers;
        EXPECT_EQ(send(*transport, loopback(server, row.scheme), request, row.cap),
                  std::unexpected(Case::networkUnavailable))
            << row.name;
    }
    settle();
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(transport->operationsInFlight(), 0u);

    const auto largest = send(*transport, loopback(server), {}, ProviderBoundedHTTPTransport::largestBodyCap);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->data, "ok");
}

TEST_F(BoundedHTTPTransportTest, StatusesAndRedirectsAreReturnedNeverThrownOrFollowed)
{
    LoopbackHttpServer server([](const nettest::RecordedRequest& request) {
        if (request.target == "/moved")
            return nettest::reply(302, "see other", {{"Location", "/elsewhere"}});
        if (request.target == "/busy")
            return nettest::reply(429, "slow down", {{"Retry-After", "1.5"}});
        if (request.target == "/down")
            return nettest::reply(503, "down", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}});
        if (request.target == "/long")
            return nettest::reply(503, "down", {{"Retry-After", std::string(65, '1')}});
        return nettest::reply(200, "elsewhere");
    });
    auto transport = makeTransport();
    struct Row {
        const char* target;
        ProviderBoundedHTTPResponse expected;
        std::optional<ProviderRetrySignal> signal;
    };
    const Row rows[] = {
        {"/moved", {302, "see other", std::nullopt}, std::nullopt},
        {"/busy", {429, "slow down", "1.5"}, ProviderRetrySignal{ProviderRetrySignal::Kind::rateLimited, 1500}},
        {"/down", {503, "down", "Wed, 21 Oct 2015 07:28:00 GMT"}, std::nullopt},
        {"/long", {503, "down", std::nullopt}, std::nullopt},
    };
    for (const auto& row : rows) {
        HttpRequest request;
        request.target = row.target;
        const auto outcome = send(*transport, loopback(server), request);
        ASSERT_TRUE(outcome) << row.target;
        EXPECT_EQ(*outcome, row.expected) << row.target;
        EXPECT_EQ(retrySignal(outcome->retryAfter, ProviderRetrySignal::Kind::rateLimited), row.signal) << row.target;
    }
    for (const auto& request : server.requests())
        EXPECT_NE(request.target, "/elsewhere");
}

TEST(ProviderRetrySignalFromRetryAfter, HonoursDecimalSecondsUpToFiveOnly)
{
    using Kind = ProviderRetrySignal::Kind;
    struct Row {
        std::optional<std::string_view> text;
        std::optional<std::int64_t> milliseconds;
    };
    const Row rows[] = {
        {"1.5", 1500},
        {"0.0004", 1},
        {"5", 5000},
        {"0", 0},
        {".5", 500},
        {"5.0001", std::nullopt},
        {"1.2.3", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {"1e0", std::nullopt},
        {"1s", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        const auto signal = retrySignal(row.text, Kind::temporaryUnavailable);
        const auto expected = row.milliseconds
            ? std::optional(ProviderRetrySignal{Kind::temporaryUnavailable, *row.milliseconds})
            : std::nullopt;
        EXPECT_EQ(signal, expected) << row.text.value_or("(absent)");
    }
}

boost::asio::awaitable<Outcome> sendAfterCancelling(ProviderBoundedHTTPTransport& transport, VettedEndpoint endpoint,
                                                    boost::asio::cancellation_signal& signal)
{
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    signal.emit(boost::asio::cancellation_type::terminal);
    try {
        HttpRequest request;
        auto sending = transport.send(std::move(endpoint), std::move(request), 1024);
        co_return co_await std::move(sending);
    } catch (const ProviderBoundedHTTPTransportFailure& failure) {
        co_return std::unexpected(failure.value());
    }
}

TEST_F(BoundedHTTPTransportTest, CallerCancelledBeforeTheStartSendsNothing)
{
    LoopbackHttpServer server([](const auto&) { return nettest::reply(200, "ok"); });
    auto transport = makeTransport();
    boost::asio::cancellation_signal signal;
    auto outcome = nettest::spawn(io, sendAfterCancelling(*transport, loopback(server), signal), &signal);
    nettest::runUntil(io, [&] { return outcome->done; });
    EXPECT_EQ(outcome->get(), std::unexpected(Case::cancelled));
    settle();
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(BoundedHTTPTransportTest, NothingLeavesUnlessTheLeaseAdmitsIt)
{
    LoopbackHttpServer server([](const auto&) { return nettest::reply(200, "ok"); });
    auto transport = makeTransport();

    auto closedGate = ScreenRunAdmissionGate::make(boost::uuids::random_generator()());
    auto orphan = closedGate->makeLease([] { return true; });
    closedGate->close();
    EXPECT_EQ(send(*transport, loopback(server), {}, 1024, orphan), std::unexpected(Case::cancelled));

    auto gate = ScreenRunAdmissionGate::make(boost::uuids::random_generator()());
    auto refusing = gate->makeLease([] { return false; });
    EXPECT_EQ(send(*transport, loopback(server), {}, 1024, refusing), std::unexpected(Case::cancelled));
    settle();
    EXPECT_EQ(server.connections(), 0);

    int asked = 0;
    auto admitting = gate->makeLease([&] { return ++asked == 1; });
    for (int i = 0; i < 2; ++i) {  // the lease's own submission is admitted once and then known
        const auto outcome = send(*transport, loopback(server), {}, 1024, admitting);
        ASSERT_TRUE(outcome) << name(outcome.error());
        EXPECT_EQ(outcome->data, "ok");
        // The request's abort handler went with the request: a lease that lives for a whole run
        // does not collect one per request.
        EXPECT_EQ(gate->cancellationHandlerCount(), 0u);
    }
    EXPECT_EQ(asked, 1);
}

TEST_F(BoundedHTTPTransportTest, LeaseWithdrawnMidTransferEndsTheRequestCancelled)
{
    for (const bool closeGate : {true, false}) {
        SCOPED_TRACE(closeGate ? "gate closed" : "lease cancelled");
        LoopbackHttpServer server([](const auto&) { return stalledReply(); });
        auto transport = makeTransport();
        auto gate = ScreenRunAdmissionGate::make(boost::uuids::random_generator()());
        auto lease = gate->makeLease([] { return true; });
        auto outcome = nettest::spawn(io, attempt(*transport, loopback(server), {}, 1024, lease));
        nettest::runUntil(io, [&] { return server.requests().size() == 1; });
        EXPECT_EQ(transport->operationsInFlight(), 1u);
        EXPECT_EQ(gate->cancellationHandlerCount(), 1u);
        if (closeGate)
            gate->close();
        else
            lease->cancel();
        nettest::runUntil(io, [&] { return outcome->done; });
        EXPECT_EQ(outcome->get(), std::unexpected(Case::cancelled));
        EXPECT_EQ(transport->operationsInFlight(), 0u);
    }
}

TEST_F(BoundedHTTPTransportTest, TimeoutsAndTLSFailuresBecomeTheirOwnCases)
{
    LoopbackHttpServer stalled([](const auto&) { return stalledReply(); });
    auto impatient = makeTransport(0.1, 30);
    EXPECT_EQ(send(*impatient, loopback(stalled)), std::unexpected(Case::timedOut));

    auto transport = makeTransport();
    LoopbackHttpServer trusted([](const auto&) { return nettest::reply(200, "secure"); }, ServerTls::authoritySigned);
    const auto secure = send(*transport, loopback(trusted, "https", "localhost"));
    ASSERT_TRUE(secure) << name(secure.error());
    EXPECT_EQ(secure->data, "secure");
    EXPECT_EQ(trusted.serverName(), "localhost");

    LoopbackHttpServer selfSigned([](const auto&) { return nettest::reply(200, "secret"); }, ServerTls::selfSigned);
    EXPECT_EQ(send(*transport, loopback(selfSigned, "https", "localhost")), std::unexpected(Case::networkUnavailable));
    EXPECT_TRUE(selfSigned.requests().empty());

    // Nothing listens on this loopback address.
    VettedEndpoint nowhere{"http", "127.0.0.1", trusted.port(), {*ResolvedIPAddress::fromLiteral("127.0.0.3")}};
    EXPECT_EQ(send(*transport, nowhere), std::unexpected(Case::networkUnavailable));
}

}  // namespace
}  // namespace velmora::providers
