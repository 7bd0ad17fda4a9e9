#include "providers/external/transport/transport_client.hpp"

#include "platform/net/loopback_servers.hpp"
#include "platform/net/test_certificates.hpp"
#include "providers/external/fake/external_fake.hpp"
#include "providers/external/fake/scripted_asr_server.hpp"
#include "providers/external/transport/default_transport.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <thread>

namespace velmora::providers::external {
namespace {

namespace nettest = platform::net::testing;
using nettest::LoopbackHttpServer;
using nettest::RawReply;
using nettest::RecordedRequest;
using platform::net::ResolvedIPAddress;
using Failure = ExternalProviderTransportFailure;
using Case = Failure::Case;
using Class = EndpointSecurityClass;

AuthorizationLease leaseWith(std::string_view secret)
{
    return std::make_shared<consent::InMemoryDraftCredentialLease>(
        models::ModelStage::translation,
        std::make_shared<const platform::keychain::SecretBytes>(platform::keychain::SecretBytes::fromText(secret)));
}

// Answers with fixed addresses or fails; counts its lookups.
struct FakeLookup final : CloudHostAddressLookup, CloudHostResolving {
    std::vector<ResolvedIPAddress> answer;
    std::optional<CloudHostResolutionFailure> failure;
    int calls = 0;
    runtime::Awaitable<std::vector<ResolvedIPAddress>> addresses(std::string) override
    {
        ++calls;
        if (failure)
            throw CloudHostResolutionError(*failure);
        co_return answer;
    }
    runtime::Awaitable<std::vector<ResolvedIPAddress>> resolve(std::string host) override
    {
        return addresses(std::move(host));
    }
};

ResolvedIPAddress address(const char* literal) { return *ResolvedIPAddress::fromLiteral(literal); }

const platform::Uuid requestID = *platform::parseUuid("6f9619ff-8b86-d011-b42d-00c04fc964ff");
const platform::Uuid segmentID = *platform::parseUuid("00000000-0000-4000-8000-00000000000a");

TranslationProviderRequest oneSegment(std::string text = "Hello")
{
    return {"1.0", requestID, "m1", {"en"}, {"zh-Hant"}, {{segmentID, std::move(text)}}};
}

std::string answerTo(const RecordedRequest& request)
{
    const auto decoded = decodeTranslationRequest(request.body);
    TranslationProviderResponse response{"1.0", decoded.requestID, decoded.modelID, {}};
    for (const auto& segment : decoded.segments)
        response.translations.push_back({segment.id, "譯:" + segment.text});
    return encodeTranslationResponse(response);
}

class TransportClientTest : public ::testing::Test {
protected:
    std::shared_ptr<ExternalProviderTransportClient> makeClient()
    {
        ExternalProviderTransportSettings settings;
        settings.executor = main.executor();
        settings.cloudHostResolver = lookup;
        settings.hostLookup = lookup;
        settings.lanHTTPConsentStore = consents;
        return std::make_shared<ExternalProviderTransportClient>(std::move(settings));
    }

    ValidatedProviderRoute route(std::uint16_t port, models::ModelStage stage = models::ModelStage::translation)
    {
        ValidatedProviderRoute route;
        route.origin = *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", port);
        route.rootAbsolutePath = stage == models::ModelStage::translation ? "/v1/translate" : "/v1/stream";
        route.stage = stage;
        route.modelID = "m1";
        route.protocolVersion = "1.0";
        route.capabilityFingerprint = "fp";
        route.providerID = ProviderID{std::string(externalProviderID)};
        return route;
    }

    template <class T>
    std::expected<T, Failure> attempt(runtime::Awaitable<T> work)
    {
        try {
            return main.run(std::move(work));
        } catch (const Failure& failure) {
            return std::unexpected(failure);
        }
    }

    runtime::TestMainThread main;
    std::shared_ptr<FakeLookup> lookup = std::make_shared<FakeLookup>();
    TempDir folder;
    defaults::UserDefaults defaults{folder.path() / "defaults.json"};
    std::shared_ptr<consent::LANHTTPConsentStore> consents = std::make_shared<consent::LANHTTPConsentStore>(defaults);
};

TEST_F(TransportClientTest, RoutesAreCheckedAgainstTheClassTheyClaim)
{
    struct Row {
        const char* scheme;
        const char* host;
        Class securityClass;
        std::optional<CloudHostResolutionFailure> lookupFailure;
        std::vector<ResolvedIPAddress> answer;
        std::optional<Case> expected;
    };
    const Row rows[] = {
        {"http", "127.0.0.5", Class::loopbackHTTP, {}, {}, std::nullopt},
        {"http", "::1", Class::loopbackHTTP, {}, {}, std::nullopt},
        {"https", "127.0.0.1", Class::loopbackHTTP, {}, {}, Case::invalidRoute},
        {"http", "service.test", Class::loopbackHTTP, {}, {address("127.0.0.1")}, Case::invalidRoute},
        {"https", "127.0.0.1", Class::loopbackHTTPS, {}, {}, std::nullopt},
        {"http", "service.test", Class::lanHTTP, {}, {address("192.168.1.2")}, Case::invalidRoute},
        {"https", "10.0.0.1", Class::lanHTTP, {}, {}, Case::invalidRoute},
        {"http", "172.32.0.1", Class::lanHTTP, {}, {}, Case::invalidRoute},
        {"https", "10.0.0.1", Class::lanHTTPS, {}, {}, std::nullopt},
        {"https", "nas.test", Class::lanHTTPS, {}, {address("192.168.1.5")}, std::nullopt},
        {"https", "nas.test", Class::lanHTTPS, {}, {address("8.8.8.8")}, Case::invalidRoute},
        {"https", "nas.test", Class::lanHTTPS, CloudHostResolutionFailure::lookupFailed, {}, Case::networkUnavailable},
        {"https", "127.0.0.1", Class::cloudHTTPS, {}, {}, Case::invalidRoute},
        {"http", "api.example.com", Class::cloudHTTPS, {}, {address("8.8.8.8")}, Case::invalidRoute},
        {"https",
         "api.example.com",
         Class::cloudHTTPS,
         CloudHostResolutionFailure::resolvedAddressProhibited,
         {},
         Case::invalidRoute},
        {"https",
         "api.example.com",
         Class::cloudHTTPS,
         CloudHostResolutionFailure::lookupFailed,
         {},
         Case::networkUnavailable},
        {"https", "api.example.com", Class::cloudHTTPS, {}, {address("8.8.8.8")}, std::nullopt},
        {"http", "127.0.0.1", Class::appleOnDevice, {}, {}, Case::invalidRoute},
    };
    auto client = makeClient();
    for (const auto& row : rows) {
        lookup->failure = row.lookupFailure;
        lookup->answer = row.answer;
        const auto origin = *ValidatedProviderOrigin::fromStored(row.scheme, row.host, 8443);
        const auto endpoint = attempt(client->validateRoute(origin, row.securityClass));
        const auto trace = std::string(row.scheme) + "://" + row.host + " " + std::string(toString(row.securityClass));
        if (row.expected) {
            EXPECT_EQ(endpoint, std::unexpected(Failure(*row.expected))) << trace;
            continue;
        }
        ASSERT_TRUE(endpoint.has_value()) << trace << ": " << endpoint.error().what();
        // A name is dialled at what the check saw, a literal at itself.
        const auto expectedAddresses =
            row.answer.empty() ? std::vector{*ResolvedIPAddress::fromLiteral(origin.host)} : row.answer;
        EXPECT_EQ(endpoint->addresses, expectedAddresses) << trace;
    }
}

TEST_F(TransportClientTest, PlainHTTPToTheLANNeedsAnActiveConsentForThatExactOrigin)
{
    auto client = makeClient();
    const auto origin = *ValidatedProviderOrigin::fromStored("http", "192.168.1.20", 8080);
    const auto refused = std::unexpected(Failure(Case::invalidRoute));
    EXPECT_EQ(attempt(client->validateRoute(origin, Class::lanHTTP)), refused);
    consent::recordLANHTTPConsent(*consents, *ValidatedProviderOrigin::fromStored("http", "192.168.1.20", 8081), "1",
                                  Date::now());
    EXPECT_EQ(attempt(client->validateRoute(origin, Class::lanHTTP)), refused) << "another port's consent";
    auto granted = consent::recordLANHTTPConsent(*consents, origin, "1", Date::now());
    EXPECT_TRUE(attempt(client->validateRoute(origin, Class::lanHTTP)).has_value());
    granted.revokedAt = Date::now();
    consents->recordConsent(granted);
    EXPECT_EQ(attempt(client->validateRoute(origin, Class::lanHTTP)), refused) << "revoked";
    EXPECT_EQ(lookup->calls, 0);
}

TEST_F(TransportClientTest, CapabilitiesAreFetchedWithinTheirCap)
{
    const std::string document =
        R"({"protocolVersion":"1.0","stages":{"translation":{"translatePath":"/v1/translate","modelID":"m1"}}})";
    std::string padded = document;
    padded.insert(padded.size() - 1,
                  R"(,"pad":")" + std::string(maximumCapabilitiesBytes - document.size() - 9, 'x') + "\"");
    ASSERT_EQ(padded.size(), static_cast<std::size_t>(maximumCapabilitiesBytes));
    std::string body = padded;
    LoopbackHttpServer server([&](const RecordedRequest&) { return nettest::reply(200, body); });
    auto client = makeClient();
    const auto origin = *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", server.port());

    const auto fetched = attempt(client->fetchCapabilities(origin, Class::loopbackHTTP, nullptr));
    ASSERT_TRUE(fetched.has_value()) << fetched.error().what();
    EXPECT_EQ(fetched->stageEntry(models::ModelStage::translation)->path, "/v1/translate");
    const auto first = server.requests().at(0);
    EXPECT_EQ(first.method, "GET");
    EXPECT_EQ(first.target, "/v1/capabilities");
    EXPECT_EQ(first.header("Accept"), "application/json");
    EXPECT_EQ(first.header("Authorization"), "");

    // A key that cannot be sent as stored is a missing credential, never altered and never sent.
    for (const auto* bad : {"", " ", "sk-\xff", "sk-\r\nX: y", "sk-\t1", "sk-\x7f"})
        EXPECT_EQ(attempt(client->fetchCapabilities(origin, Class::loopbackHTTP, leaseWith(bad))),
                  std::unexpected(Failure(Case::credentialUnavailable)))
            << ::testing::PrintToString(std::string(bad));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(attempt(client->fetchCapabilities(origin, Class::loopbackHTTP, leaseWith("sk-1"))).has_value());
    EXPECT_EQ(server.requests().at(1).header("Authorization"), "Bearer sk-1");

    body = padded + " ";
    EXPECT_EQ(attempt(client->fetchCapabilities(origin, Class::loopbackHTTP, nullptr)),
              std::unexpected(Failure(Case::responseTooLarge)));
    body = "not json";
    EXPECT_EQ(attempt(client->fetchCapabilities(origin, Class::loopbackHTTP, nullptr)),
              std::unexpected(Failure(Case::protocolViolation)));
    // Nothing is sent where the class refuses the origin.
    EXPECT_EQ(attempt(client->fetchCapabilities(origin, Class::loopbackHTTPS, nullptr)),
              std::unexpected(Failure(Case::invalidRoute)));
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(TransportClientTest, TranslateSendsTheCheckedRequestAndChecksTheAnswer)
{
    std::function<RawReply(const RecordedRequest&)> answer = [](const RecordedRequest& request) {
        return nettest::reply(200, answerTo(request));
    };
    LoopbackHttpServer server([&](const RecordedRequest& request) { return answer(request); });
    auto client = makeClient();
    const auto translated = attempt(client->translate(oneSegment(), route(server.port()), leaseWith("sk-1"), nullptr));
    ASSERT_TRUE(translated.has_value()) << translated.error().what();
    EXPECT_EQ(translated->translations.at(0).text, "譯:Hello");
    const auto sent = server.requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/translate");
    EXPECT_EQ(sent.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_EQ(sent.header("Idempotency-Key"), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-1");
    EXPECT_EQ(decodeTranslationRequest(sent.body), oneSegment());

    struct Row {
        const char* name;
        std::function<RawReply(const RecordedRequest&)> answer;
        Failure expected;
    };
    const Row rows[] = {
        {"302, never followed",
         [](const RecordedRequest&) {
             return nettest::reply(302, "", {{"Location", "http://127.0.0.1:9/x"}});
         },
         Failure::httpStatus(302)},
        {"404 over the cap",
         [](const RecordedRequest&) {
             return RawReply{"HTTP/1.1 404 Not Found\r\nContent-Length: 2000000\r\n\r\n", true};
         },
         Failure::httpStatus(404)},
        {"401", [](const RecordedRequest&) { return nettest::reply(401, "{}"); }, Failure::httpStatus(401)},
        {"oversize answer", [](const RecordedRequest&) { return nettest::reply(200, std::string(1048577, ' ')); },
         Failure(Case::responseTooLarge)},
        {"mismatched answer",
         [](const RecordedRequest& request) {
             auto text = answerTo(request);
             text.replace(text.find("\"m1\""), 4, "\"m2\"");
             return nettest::reply(200, text);
         },
         Failure(Case::protocolViolation)},
        {"null member",
         [](const RecordedRequest&) {
             return nettest::reply(200,
                                   R"({"protocolVersion":"1.0","requestID":null,"modelID":"m1","translations":[]})");
         },
         Failure(Case::protocolViolation)},
    };
    for (const auto& row : rows) {
        answer = row.answer;
        EXPECT_EQ(attempt(client->translate(oneSegment(), route(server.port()), nullptr, nullptr)),
                  std::unexpected(row.expected))
            << row.name;
    }
    EXPECT_EQ(server.requests().size(), 1 + std::size(rows));
}

TEST_F(TransportClientTest, RequestsTheRulesRefuseNeverLeave)
{
    LoopbackHttpServer server([](const RecordedRequest& request) { return nettest::reply(200, answerTo(request)); });
    auto client = makeClient();
    struct Row {
        const char* name;
        TranslationProviderRequest request;
        ValidatedProviderRoute route;
        Case expected;
    };
    auto spacedVersion = route(server.port());
    spacedVersion.protocolVersion = "1.0 ";
    auto otherCase = route(server.port());
    otherCase.modelID = "M1";
    auto transcription = route(server.port(), models::ModelStage::transcription);
    // {"protocolVersion":..., "segments":[{"id":..., "text":"..."}]} is 1,048,577 bytes with this text.
    const auto overhead = encodeTranslationRequest(oneSegment("")).size();
    const Row rows[] = {
        {"version with a space", oneSegment(), spacedVersion, Case::invalidRoute},
        {"model in another case", oneSegment(), otherCase, Case::invalidRoute},
        {"transcription route", oneSegment(), transcription, Case::invalidRoute},
        {"body one byte over", oneSegment(std::string(1048577 - overhead, 'a')), route(server.port()),
         Case::protocolViolation},
    };
    for (const auto& row : rows)
        EXPECT_EQ(attempt(client->translate(row.request, row.route, nullptr, nullptr)),
                  std::unexpected(Failure(row.expected)))
            << row.name;
    EXPECT_EQ(server.connections(), 0);
    EXPECT_TRUE(attempt(client->translate(oneSegment(std::string(1048576 - overhead, 'a')), route(server.port()),
                                          nullptr, nullptr))
                    .has_value());
}

TEST_F(TransportClientTest, TheTranscriptionSocketIsOpenedAndGreeted)
{
    const std::string ready =
        R"({"type":"ready","serverSessionID":"s","protocolVersion":"1.0","acceptedModelID":"m1"})";
    testing::ScriptedASRServer server([&](const testing::ScriptedASRServer::Message&) {
        return std::vector{testing::ScriptedASRServer::text(ready)};
    });
    auto client = makeClient();
    const ASRStreamConfiguration configuration{platform::randomUuid(), 0, "m1", {"en"}, {}};
    auto opened = attempt(client->openASRConnection(
        configuration, route(server.port(), models::ModelStage::transcription), leaseWith("sk-1"), nullptr));
    ASSERT_TRUE(opened.has_value()) << opened.error().what();
    EXPECT_EQ(server.offeredSubprotocols(), std::vector<std::string>{"velmora-asr-v1"});
    EXPECT_EQ(server.received().at(0).data, encodeHelloFrame(configuration));
    EXPECT_EQ(client->openConnectionCount(), 1u);
    main.run((*opened)->cancel());
    EXPECT_EQ(client->openConnectionCount(), 0u);

    testing::ScriptedASRServer refusing([](const auto&) { return std::vector<testing::ScriptedASRServer::Reply>{}; },
                                        {.rejectStatus = 401});
    EXPECT_EQ(attempt(client->openASRConnection(
                  configuration, route(refusing.port(), models::ModelStage::transcription), nullptr, nullptr)),
              std::unexpected(Failure::httpStatus(401)));
    auto wrongModel = configuration;
    wrongModel.modelID = "m2";
    EXPECT_EQ(attempt(client->openASRConnection(wrongModel, route(server.port(), models::ModelStage::transcription),
                                                nullptr, nullptr)),
              std::unexpected(Failure(Case::invalidRoute)));
}

// Every call of the client with a key, answered, refused and unsendable, with every log line captured:
// the key is in no line and in no failure's text, and a key with control characters never leaves.
TEST_F(TransportClientTest, TheKeyIsInNoLogLineAndNoFailureText)
{
    LogCapture log;
    const std::string key = "sk-log-KEY";
    LoopbackHttpServer answering([](const RecordedRequest& request) {
        if (request.target == "/v1/capabilities")
            return nettest::reply(200, R"({"protocolVersion":"1.0","stages":[]})");
        return nettest::reply(200, answerTo(request));
    });
    LoopbackHttpServer refusing([](const RecordedRequest&) { return nettest::reply(401, R"({"error":"bad key"})"); });
    const std::string ready =
        R"({"type":"ready","serverSessionID":"s","protocolVersion":"1.0","acceptedModelID":"m1"})";
    testing::ScriptedASRServer socket([&](const testing::ScriptedASRServer::Message&) {
        return std::vector{testing::ScriptedASRServer::text(ready)};
    });
    testing::ScriptedASRServer refusingSocket(
        [](const auto&) { return std::vector<testing::ScriptedASRServer::Reply>{}; }, {.rejectStatus = 401});
    auto client = makeClient();
    const auto at = [](std::uint16_t port) { return *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", port); };
    const ASRStreamConfiguration configuration{platform::randomUuid(), 0, "m1", {"en"}, {}};
    const auto transcription = [&](std::uint16_t port) { return route(port, models::ModelStage::transcription); };

    EXPECT_TRUE(
        attempt(client->fetchCapabilities(at(answering.port()), Class::loopbackHTTP, leaseWith(key))).has_value());
    EXPECT_TRUE(attempt(client->translate(oneSegment(), route(answering.port()), leaseWith(key), nullptr)).has_value());
    auto opened =
        attempt(client->openASRConnection(configuration, transcription(socket.port()), leaseWith(key), nullptr));
    ASSERT_TRUE(opened.has_value()) << opened.error().what();
    main.run((*opened)->cancel());

    const auto failureOf = [](const auto& outcome) -> std::optional<Failure> {
        if (outcome.has_value())
            return std::nullopt;
        return outcome.error();
    };
    const std::optional<Failure> failures[] = {
        failureOf(attempt(client->fetchCapabilities(at(refusing.port()), Class::loopbackHTTP, leaseWith(key)))),
        failureOf(attempt(client->translate(oneSegment(), route(refusing.port()), leaseWith(key), nullptr))),
        failureOf(attempt(
            client->openASRConnection(configuration, transcription(refusingSocket.port()), leaseWith(key), nullptr))),
        failureOf(
            attempt(client->fetchCapabilities(at(answering.port()), Class::loopbackHTTP, leaseWith(key + "\r\nX: y")))),
        failureOf(attempt(client->translate(oneSegment(), route(answering.port()), leaseWith(key + "\n"), nullptr))),
        failureOf(attempt(
            client->openASRConnection(configuration, transcription(socket.port()), leaseWith(key + "\r"), nullptr))),
    };
    for (std::size_t i = 0; i < std::size(failures); ++i) {
        ASSERT_TRUE(failures[i].has_value()) << i;
        EXPECT_EQ(*failures[i], i < 3 ? Failure::httpStatus(401) : Failure(Case::credentialUnavailable)) << i;
        EXPECT_EQ(std::string(failures[i]->what()).find("sk-log"), std::string::npos) << i;
    }
    EXPECT_EQ(answering.requests().size(), 2u) << "a key with control characters left";
    EXPECT_EQ(socket.offeredSubprotocols().size(), 1u) << "a key with control characters left";
    for (const auto& request : answering.requests())
        EXPECT_EQ(request.header("Authorization"), "Bearer " + key);
    EXPECT_EQ(log.text().find("sk-log"), std::string::npos) << "a log line holds the key";
}

// The loopback service in each of its hostile modes, through the client: every broken answer is
// refused with the failure its kind maps to.
TEST_F(TransportClientTest, EveryHostileAnswerOfTheServiceIsRefused)
{
    const Failure violation(Case::protocolViolation);
    const std::pair<const char*, Failure> rows[] = {
        {"wrong-version", violation},
        {"wrong-request", violation},
        {"wrong-model", violation},
        {"missing-translation", violation},
        {"unknown-segment", violation},
        {"repeated-segment", violation},
        {"blank-translation", violation},
        {"null-member", violation},
        {"not-json", violation},
        {"redirect", Failure::httpStatus(302)},
        {"unauthorized", Failure::httpStatus(401)},
        {"rate-limited", Failure::httpStatus(429)},
        {"unavailable", Failure::httpStatus(503)},
        {"oversized", Failure(Case::responseTooLarge)},
        {"truncated", Failure(Case::networkUnavailable)},
    };
    auto client = makeClient();
    const auto modelRequest = [](std::string mode) {
        auto request = oneSegment("Hello");
        request.modelID = std::string(testing::fakeTranslationModel);
        request.segments.push_back({platform::randomUuid(), mode});
        return request;
    };
    const auto fakeRoute = [&](std::uint16_t port) {
        auto translation = route(port);
        translation.modelID = std::string(testing::fakeTranslationModel);
        return translation;
    };
    {
        testing::ExternalFakeService service;
        const auto translated =
            attempt(client->translate(modelRequest("normal"), fakeRoute(service.port()), leaseWith("sk-1"), nullptr));
        ASSERT_TRUE(translated.has_value()) << translated.error().what();
        EXPECT_EQ(translated->translations.at(1).text, std::string(testing::fakeTranslationPrefix) + "normal");
    }
    for (const auto& [mode, expected] : rows) {
        testing::ExternalFakeService service(mode);
        EXPECT_EQ(attempt(client->translate(modelRequest(mode), fakeRoute(service.port()), nullptr, nullptr)),
                  std::unexpected(expected))
            << mode;
        EXPECT_EQ(service.requests().size(), 1u) << mode;
    }
}

// Records what the probe hands it, in order, and refuses the record named `refuse`.
struct RecordingRegistration final : SemanticValidationContentRecording {
    std::vector<std::pair<std::string, std::string>> records;
    std::string refuse;
    runtime::Awaitable<bool> take(std::string kind, std::string bytes)
    {
        records.emplace_back(kind, std::move(bytes));
        co_return kind != refuse;
    }
    runtime::Awaitable<bool> recordRequestPayload(std::string bytes) override
    {
        return take("request", std::move(bytes));
    }
    runtime::Awaitable<bool> recordResponsePayload(std::string bytes) override
    {
        return take("response", std::move(bytes));
    }
    runtime::Awaitable<bool> recordParserBuffer(std::string bytes) override { return take("parser", std::move(bytes)); }
    runtime::Awaitable<bool> recordDecodedPayload(std::string bytes) override
    {
        return take("decoded", std::move(bytes));
    }
    runtime::Awaitable<bool> isCurrent() override { co_return refuse.empty(); }
};

TEST_F(TransportClientTest, ASemanticProbeRecordsWhatItSendsAndReceivesAndStopsAtARefusedRecord)
{
    std::atomic<bool> mismatched = false;
    LoopbackHttpServer server([&](const RecordedRequest& request) {
        auto answer = answerTo(request);
        if (mismatched)
            answer.replace(answer.find("\"m1\""), 4, "\"m2\"");
        return nettest::reply(200, answer);
    });
    auto client = makeClient();
    auto request = oneSegment("A");
    request.segments.push_back({*platform::parseUuid("00000000-0000-4000-8000-00000000000b"), "B"});
    const auto body = encodeTranslationRequest(request);

    auto registration = std::make_shared<RecordingRegistration>();
    const auto translated =
        attempt(client->translateSemanticProbe(request, route(server.port()), leaseWith("sk-1"), registration));
    ASSERT_TRUE(translated.has_value()) << translated.error().what();
    EXPECT_EQ(translated->translations.size(), 2u);
    ASSERT_EQ(server.requests().size(), 1u);
    const auto sent = server.requests().at(0);
    EXPECT_EQ(sent.body, body);
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-1");
    EXPECT_EQ(sent.header("Idempotency-Key"), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    const auto answer = encodeTranslationResponse(*translated);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"request", body}, {"response", answer}, {"parser", answer}, {"decoded", "譯:A\n譯:B"}};
    EXPECT_EQ(registration->records, expected);

    struct Row {
        const char* name;
        std::string refuse;
        bool mismatched;
        ValidatedProviderRoute route;
        Case expected;
        std::size_t records;  // made before the probe stopped
        std::size_t sent;  // requests that reached the service
    };
    auto otherModel = route(server.port());
    otherModel.modelID = "m2";
    const Row rows[] = {
        {"request record refused", "request", false, route(server.port()), Case::protocolViolation, 1, 0},
        {"route for another model", "", false, otherModel, Case::invalidRoute, 1, 0},
        {"response record refused", "response", false, route(server.port()), Case::protocolViolation, 2, 1},
        {"parser buffer refused", "parser", false, route(server.port()), Case::protocolViolation, 3, 1},
        {"decoded payload refused", "decoded", false, route(server.port()), Case::protocolViolation, 4, 1},
        {"mismatched answer", "", true, route(server.port()), Case::protocolViolation, 3, 1},
    };
    for (const auto& row : rows) {
        auto recorder = std::make_shared<RecordingRegistration>();
        recorder->refuse = row.refuse;
        mismatched = row.mismatched;
        const auto before = server.requests().size();
        EXPECT_EQ(attempt(client->translateSemanticProbe(request, row.route, nullptr, recorder)),
                  std::unexpected(Failure(row.expected)))
            << row.name;
        EXPECT_EQ(recorder->records.size(), row.records) << row.name;
        EXPECT_EQ(server.requests().size() - before, row.sent) << row.name;
    }
}

// A probe's transcription socket records its hello before the route is checked, so a refused
// record or a wrong route leaves nothing sent; an open one records what flows on it.
TEST_F(TransportClientTest, AProbesSocketRecordsItsHelloBeforeTheRouteIsChecked)
{
    const std::string ready =
        R"({"type":"ready","serverSessionID":"s","protocolVersion":"1.0","acceptedModelID":"m1"})";
    testing::ScriptedASRServer server([&](const testing::ScriptedASRServer::Message&) {
        return std::vector{testing::ScriptedASRServer::text(ready)};
    });
    auto client = makeClient();
    const ASRStreamConfiguration configuration{platform::randomUuid(), 0, "m1", {"en"}, {}};
    const auto hello = encodeHelloFrame(configuration);

    auto registration = std::make_shared<RecordingRegistration>();
    auto opened = attempt(client->openASRConnection(
        configuration, route(server.port(), models::ModelStage::transcription), nullptr, registration));
    ASSERT_TRUE(opened.has_value()) << opened.error().what();
    main.run((*opened)->cancel());
    const std::vector<std::pair<std::string, std::string>> expected{
        {"request", hello}, {"response", ready}, {"parser", ready}, {"decoded", "external-asr.ready"}};
    EXPECT_EQ(registration->records, expected);

    auto refused = std::make_shared<RecordingRegistration>();
    refused->refuse = "request";
    EXPECT_EQ(attempt(client->openASRConnection(configuration, route(server.port(), models::ModelStage::transcription),
                                                nullptr, refused)),
              std::unexpected(Failure(Case::protocolViolation)));
    auto otherModel = std::make_shared<RecordingRegistration>();
    auto wrongRoute = route(server.port(), models::ModelStage::transcription);
    wrongRoute.modelID = "m2";
    EXPECT_EQ(attempt(client->openASRConnection(configuration, wrongRoute, nullptr, otherModel)),
              std::unexpected(Failure(Case::invalidRoute)));
    EXPECT_EQ(otherModel->records, (std::vector<std::pair<std::string, std::string>>{{"request", hello}}));
    EXPECT_EQ(server.offeredSubprotocols().size(), 1u);
}

// A cloud route end to end: the name is dialled only at what the injected resolver admitted (here
// 127.0.0.1) and the service must present a certificate for that name.
TEST_F(TransportClientTest, ACloudRouteIsDialledAtWhatTheResolverAdmittedUnderItsName)
{
    testing::ExternalFakeService service("translate", true);
    lookup->answer = {address("127.0.0.1")};
    ExternalProviderTransportSettings settings;
    settings.executor = main.executor();
    settings.cloudHostResolver = lookup;
    settings.trust = {platform::net::testing::TestCertificates::get().authorityPem};
    auto client = std::make_shared<ExternalProviderTransportClient>(std::move(settings));
    const auto origin = *ValidatedProviderOrigin::fromStored("https", "external.velmora.test", service.port());

    const auto document = attempt(client->fetchCapabilities(origin, Class::cloudHTTPS, leaseWith("sk-1")));
    ASSERT_TRUE(document.has_value()) << document.error().what();
    const auto model = std::string(testing::fakeTranslationModel);
    const auto fingerprint = document->capabilityFingerprint(models::ModelStage::translation, model);
    ASSERT_TRUE(fingerprint.has_value());
    const auto cloudRoute = document->validatedRoute(models::ModelStage::translation, model, origin, *fingerprint,
                                                     models::ExecutionLocation::cloudService, std::nullopt);
    EXPECT_EQ(cloudRoute.securityClass, Class::cloudHTTPS);
    auto request = oneSegment("Hello");
    request.modelID = model;
    const auto translated = attempt(client->translate(request, cloudRoute, leaseWith("sk-1"), nullptr));
    ASSERT_TRUE(translated.has_value()) << translated.error().what();
    EXPECT_EQ(service.requests().size(), 2u);
    EXPECT_EQ(lookup->calls, 2);

    // Under a name the certificate does not hold, nothing is accepted.
    const auto other = *ValidatedProviderOrigin::fromStored("https", "other.velmora.test", service.port());
    EXPECT_EQ(attempt(client->fetchCapabilities(other, Class::cloudHTTPS, nullptr)),
              std::unexpected(Failure(Case::networkUnavailable)));
}

}  // namespace
}  // namespace velmora::providers::external

namespace velmora::providers::external {
namespace {

// Concurrent first uses make one client, and later uses get it whatever environment they pass.
TEST_F(TransportClientTest, TheProcessWideClientIsMadeOnceOnFirstUse)
{
    ProviderEnvironment environment;
    environment.executor = main.executor();
    environment.cloudResolver = lookup;
    environment.hostLookup = lookup;
    environment.lanHTTPConsentStore = consents;
    std::vector<std::shared_ptr<ExternalProviderTransportClient>> clients(8);
    std::vector<std::thread> threads;
    for (auto& client : clients)
        threads.emplace_back([&client, &environment] { client = defaultExternalProviderTransport(environment); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& client : clients)
        EXPECT_EQ(client, clients.front());
    EXPECT_EQ(clients.front()->timeouts(), ExternalProviderTransportTimeouts{});
    EXPECT_EQ(clients.front()->timeouts().finishControlMilliseconds, 4000);

    ProviderEnvironment other = environment;
    other.lanHTTPConsentStore = nullptr;
    EXPECT_EQ(defaultExternalProviderTransport(other), clients.front());
    EXPECT_NE(makeExternalProviderTransport(environment), clients.front());
}

}  // namespace
}  // namespace velmora::providers::external
