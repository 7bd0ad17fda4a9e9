// Capability fetches against loopback services: the Ollama and OpenAI-compatible model lists and
// the external-compatible fake's own document.
#include "platform/defaults/user_defaults.hpp"
#include "platform/net/loopback_servers.hpp"
#include "platform/net/net_test_support.hpp"
#include "providers/availability/capability_fetch.hpp"
#include "providers/external/fake/external_fake.hpp"
#include "providers/external/transport/transport_client.hpp"
#include "providers/failure/transport_failure.hpp"
#include "providers/ollama/ollama_transport.hpp"
#include "providers/wire/wire_contract_error.hpp"
#include "test_support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace velmora::providers {
namespace {

namespace nettest = platform::net::testing;
using models::ExecutionLocation;
using models::ModelStage;
using Fetch = ProviderCapabilityFetchFailure::Case;

const EndpointBoundaryClassification loopbackHTTP{ProcessingBoundary::sameDeviceService,
                                                  EndpointSecurityClass::loopbackHTTP};

class CapabilityFetchTest : public ::testing::Test {
protected:
    CapabilityFetchTest()
    {
        ProviderEnvironment environment;
        environment.executor = io.get_executor();
        environment.hostLookup = std::make_shared<SystemDNSAddressLookup>();
        environment.lanHTTPConsentStore = consents;
        auto settings = external::ExternalProviderTransportSettings{};
        settings.executor = io.get_executor();
        settings.hostLookup = environment.hostLookup;
        settings.lanHTTPConsentStore = consents;
        externalClient = std::make_shared<external::ExternalProviderTransportClient>(std::move(settings));
        fetcher = std::make_unique<ExternalTransportCapabilityFetcher>(
            externalClient, CapabilityFetchEnvironment::live(std::move(environment)));
    }

    ProviderCapabilityRequest request(const char* provider, std::uint16_t port, std::string model,
                                      ModelStage stage = ModelStage::translation)
    {
        ProviderCapabilityRequest request;
        request.providerID = ProviderID{provider};
        request.profileID = models::ModelProfileID{"p"};
        request.profileRevision = 1;
        request.stage = stage;
        request.modelID = model;
        request.origin = *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", port);
        request.executionLocation = ExecutionLocation::localService;
        request.configuration = {stage, model, {"en"}, core::LanguageTag{"ja"}, "", "", std::nullopt};
        request.endpointClassification = loopbackHTTP;
        return request;
    }

    // The document, or the error the fetch threw.
    std::variant<external::ProviderCapabilitiesResponse, std::exception_ptr> fetch(ProviderCapabilityRequest request)
    {
        auto work = [this](ProviderCapabilityRequest request)
            -> boost::asio::awaitable<std::variant<external::ProviderCapabilitiesResponse, std::exception_ptr>> {
            try {
                auto fetching = fetcher->fetchCapabilities(std::move(request));
                co_return co_await std::move(fetching);
            } catch (...) {
                co_return std::current_exception();
            }
        };
        return nettest::run(io, work(std::move(request)));
    }

    template <class Error>
    static std::optional<Error>
    errorOf(const std::variant<external::ProviderCapabilitiesResponse, std::exception_ptr>& result)
    {
        if (result.index() == 0)
            return std::nullopt;
        try {
            std::rethrow_exception(std::get<1>(result));
        } catch (const Error& error) {
            return error;
        } catch (...) {
            return std::nullopt;
        }
    }

    static std::optional<Fetch>
    fetchFailureOf(const std::variant<external::ProviderCapabilitiesResponse, std::exception_ptr>& result)
    {
        const auto failure = errorOf<ProviderCapabilityFetchFailure>(result);
        return failure ? std::optional(failure->value()) : std::nullopt;
    }

    boost::asio::io_context io;
    TempDir folder;
    defaults::UserDefaults defaults{folder.path() / "defaults.json"};
    std::shared_ptr<consent::LANHTTPConsentStore> consents = std::make_shared<consent::LANHTTPConsentStore>(defaults);
    std::shared_ptr<external::ExternalProviderTransportClient> externalClient;
    std::unique_ptr<ExternalTransportCapabilityFetcher> fetcher;
};

std::string tagsOf(int count, const char* first = "llama3:latest")
{
    std::string body = std::string(R"({"models":[{"name":")") + first + R"(","model":")" + first + "\"}";
    for (int i = 1; i < count; ++i)
        body += R"(,{"name":"m)" + std::to_string(i) + "\"}";
    return body + "]}";
}

TEST_F(CapabilityFetchTest, OllamaTagsGiveTheChatDocument)
{
    nettest::LoopbackHttpServer server([](const nettest::RecordedRequest& request) {
        if (request.method == "GET" && request.target == "/api/tags")
            return nettest::reply(200, tagsOf(3));
        return nettest::reply(404, "{}");
    });
    const auto result = fetch(request("ollama.native.v1", server.port(), "llama3"));
    ASSERT_EQ(result.index(), 0u);
    const auto& document = std::get<0>(result);
    EXPECT_EQ(document.protocolVersion, "ollama-native-v1");
    EXPECT_EQ(document.serviceID, "ollama-native");
    ASSERT_EQ(document.stages.size(), 1u);
    EXPECT_EQ(document.stages[0].path, "/api/chat");
    EXPECT_EQ(document.stages[0].models[0].modelID, "llama3");
    EXPECT_TRUE(document.stages[0].models[0].capabilities.batch);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Authorization"), "");

    EXPECT_EQ(fetchFailureOf(fetch(request("ollama.native.v1", server.port(), "qwen2"))), Fetch::protocolViolation);
}

// Status answers of a model list: the key and the quota say so; every other failure is the
// transport's own.
TEST_F(CapabilityFetchTest, ModelListStatusesOfOllamaAndCompatibleServices)
{
    int status = 0;
    nettest::LoopbackHttpServer server([&](const nettest::RecordedRequest&) { return nettest::reply(status, "{}"); });
    const std::pair<int, std::optional<Fetch>> rows[] = {
        {401, Fetch::authentication}, {403, Fetch::authentication}, {429, Fetch::quota}, {503, std::nullopt}};
    for (const char* provider : {"ollama.native.v1", "openai-compatible.v1"})
        for (const auto& [answered, expected] : rows) {
            status = answered;
            const auto result = fetch(request(provider, server.port(), "m1"));
            ASSERT_EQ(result.index(), 1u) << provider << " " << answered;
            EXPECT_EQ(fetchFailureOf(result), expected) << provider << " " << answered;
        }
    status = 503;
    EXPECT_TRUE(errorOf<ollama::OllamaTransportFailure>(fetch(request("ollama.native.v1", server.port(), "m1"))));
    EXPECT_TRUE(errorOf<OpenAIFamilyTransportFailure>(fetch(request("openai-compatible.v1", server.port(), "m1"))));
}

TEST_F(CapabilityFetchTest, OllamaListsBeyondTheLimitsAndTranscriptionAreRefused)
{
    std::string body;
    nettest::LoopbackHttpServer server([&](const nettest::RecordedRequest&) { return nettest::reply(200, body); });
    body = tagsOf(1001);
    EXPECT_TRUE(errorOf<ProviderWireContractError>(fetch(request("ollama.native.v1", server.port(), "llama3"))));
    body = R"({"models":[{"name":"llama3"},{"name":"llama3"}]})";
    EXPECT_TRUE(errorOf<ProviderWireContractError>(fetch(request("ollama.native.v1", server.port(), "llama3"))));
    body = tagsOf(1) + std::string(262144, ' ');
    EXPECT_TRUE(errorOf<ollama::OllamaTransportFailure>(fetch(request("ollama.native.v1", server.port(), "llama3"))))
        << "over the tags cap";
    const auto before = server.requests().size();
    EXPECT_EQ(fetchFailureOf(fetch(request("ollama.native.v1", server.port(), "llama3", ModelStage::transcription))),
              Fetch::protocolViolation);
    EXPECT_EQ(server.requests().size(), before) << "nothing asked for transcription";
}

TEST_F(CapabilityFetchTest, CompatibleListsNeedTheExactModel)
{
    std::string body = R"({"data":[{"id":"m1"},{"id":"m2"}]})";
    nettest::LoopbackHttpServer server([&](const nettest::RecordedRequest& request) {
        return request.target == "/v1/models" ? nettest::reply(200, body) : nettest::reply(404, "{}");
    });
    const auto result = fetch(request("openai-compatible.v1", server.port(), "m2", ModelStage::transcription));
    ASSERT_EQ(result.index(), 0u);
    const auto& document = std::get<0>(result);
    EXPECT_EQ(document.protocolVersion, "openai-compatible-v1");
    EXPECT_EQ(document.stages[0].path, "/v1/realtime");
    EXPECT_EQ(document.stages[0].models[0].audio, (ExternalASRAudioFormat{16000, 1, "f32le"}));
    EXPECT_EQ(fetchFailureOf(fetch(request("openai-compatible.v1", server.port(), "M2"))), Fetch::protocolViolation);
    body = std::string(1048577, ' ');
    EXPECT_TRUE(errorOf<OpenAIFamilyTransportFailure>(fetch(request("openai-compatible.v1", server.port(), "m1"))))
        << "over 1 MiB";
}

TEST_F(CapabilityFetchTest, OfficialAndUnknownProvidersRefusedBeforeTheNetwork)
{
    auto elsewhere = request("openai.official.v1", 1, "gpt-5.6");
    EXPECT_EQ(fetchFailureOf(fetch(elsewhere)), Fetch::protocolViolation) << "not the official origin";
    auto gemini = request("google.gemini.official.v1", 1, "gemini-x", ModelStage::transcription);
    gemini.origin = *ValidatedProviderOrigin::fromURL("https://generativelanguage.googleapis.com");
    EXPECT_EQ(fetchFailureOf(fetch(gemini)), Fetch::protocolViolation) << "Gemini has no transcription";
    EXPECT_EQ(fetchFailureOf(fetch(request("apple.speech-analyzer.v1", 1, "m"))), Fetch::protocolViolation);
}

TEST_F(CapabilityFetchTest, ExternalServicesAnswerTheirOwnDocumentUnderAConsistentClassification)
{
    external::testing::ExternalFakeService service;
    const auto model = std::string(external::testing::fakeTranslationModel);
    const auto result = fetch(request("velmora.external-compatible.v1", service.port(), model));
    ASSERT_EQ(result.index(), 0u);
    EXPECT_EQ(std::get<0>(result).protocolVersion, "1.0");
    EXPECT_TRUE(std::get<0>(result).capabilityFingerprint(ModelStage::translation, model).has_value());

    auto unclassified = request("velmora.external-compatible.v1", service.port(), model);
    unclassified.endpointClassification.reset();
    auto inconsistent = unclassified;
    inconsistent.endpointClassification = {ProcessingBoundary::sameDeviceService, EndpointSecurityClass::lanHTTP};
    const auto connections = service.connections();
    for (const auto& refused : {unclassified, inconsistent}) {
        const auto failure = errorOf<ExternalProviderTransportFailure>(fetch(refused));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->value(), ExternalProviderTransportFailure::Case::invalidRoute);
    }
    EXPECT_EQ(service.connections(), connections);
}

}  // namespace
}  // namespace velmora::providers
