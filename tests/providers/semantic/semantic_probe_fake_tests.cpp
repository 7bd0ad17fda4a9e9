// The probes of every cloud protocol against the loopback fakes, through the validator and the
// default adapter, as the application runs them.
#include "platform/defaults/user_defaults.hpp"
#include "providers/external/fake/external_fake.hpp"
#include "providers/external/transport/transport_client.hpp"
#include "providers/openai/fake/openai_fake.hpp"
#include "providers/semantic/probe_audio.hpp"
#include "providers/semantic/semantic_request_fixture.hpp"
#include "providers/semantic/transport_pool.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace velmora::providers {
namespace {

using models::ModelStage;
using testing::SemanticRequestParts;
namespace openaifake = openai::testing;
namespace externalfake = external::testing;

class SemanticProbeFakeTest : public ::testing::Test {
protected:
    runtime::WorkerPool workers{2};
    runtime::TestMainThread main;
    TempDir folder;
    defaults::UserDefaults defaults{folder.path() / "defaults.json"};
    std::shared_ptr<external::ExternalProviderTransportClient> externalClient;
    std::shared_ptr<DefaultCloudSemanticProbeAdapter> adapter;

    SemanticProbeFakeTest()
    {
        main.joinBeforeShutdown(workers);
        ProviderEnvironment environment;
        environment.executor = workers.executor();
        environment.lanHTTPConsentStore = std::make_shared<consent::LANHTTPConsentStore>(defaults);
        external::ExternalProviderTransportSettings settings;
        settings.executor = workers.executor();
        settings.lanHTTPConsentStore = environment.lanHTTPConsentStore;
        externalClient = std::make_shared<external::ExternalProviderTransportClient>(std::move(settings));
        adapter = std::make_shared<DefaultCloudSemanticProbeAdapter>(
            nullptr, nullptr, std::make_shared<OpenAICompatibleTransportPool>(environment), externalClient);
    }

    CloudStageSemanticValidationResult validate(const SemanticRequestParts& parts)
    {
        CloudProviderSemanticValidator::Settings settings;
        settings.registry = ProviderRegistry::builtIn();
        settings.adapter = adapter;
        settings.executor = workers.executor();
        const CloudProviderSemanticValidator validator(std::move(settings));
        auto made = testing::makeSemanticRequest(parts);
        return main.run(validator.validate(made.request));
    }

    static SemanticRequestParts compatible(ModelStage stage, std::uint16_t port)
    {
        const bool translation = stage == ModelStage::translation;
        return {"openai-compatible.v1",
                stage,
                translation ? std::string(openaifake::fakeTranslationModel) : "fake-transcribe-1",
                ValidatedProviderOrigin{"http", "127.0.0.1", port},
                translation ? "/v1/chat/completions" : "/v1/realtime",
                "openai-compatible-v1",
                EndpointSecurityClass::loopbackHTTP};
    }

    static SemanticRequestParts externalParts(ModelStage stage, std::uint16_t port)
    {
        const bool translation = stage == ModelStage::translation;
        return {"velmora.external-compatible.v1",
                stage,
                std::string(translation ? externalfake::fakeTranslationModel : externalfake::fakeTranscriptionModel),
                ValidatedProviderOrigin{"http", "127.0.0.1", port},
                std::string(translation ? externalfake::fakeTranslatePath : externalfake::fakeStreamPath),
                "1.0",
                EndpointSecurityClass::loopbackHTTP};
    }
};

struct ModeCase {
    const char* mode;
    std::optional<ModelProviderFailureCode> failure;  // none: the stage passes
    const char* what;
};

std::string describe(const CloudStageSemanticValidationResult& answer)
{
    return answer ? std::string("passed") : std::string(toString(answer.error().code));
}

TEST_F(SemanticProbeFakeTest, CompatibleTranslationPassesOnlyAFaithfulAnswer)
{
    using enum ModelProviderFailureCode;
    const ModeCase cases[] = {
        {"probe-answer", std::nullopt, "faithful translations"},
        {"translate", protocolViolation, "the source sentences echoed behind a prefix"},
        {"wrong-operation", protocolViolation, "an answer for another operation"},
        {"missing-item", protocolViolation, "one output for two items"},
        {"unauthorized", authentication, "a refused key"},
    };
    for (const auto& c : cases) {
        openaifake::OpenAIFakeService fake(openaifake::FakeProtocol::compatible, c.mode);
        const auto answer = validate(compatible(ModelStage::translation, fake.port()));
        if (c.failure)
            EXPECT_EQ(describe(answer), toString(*c.failure)) << c.mode << ": " << c.what;
        else
            EXPECT_TRUE(answer.has_value()) << c.mode << ": " << describe(answer);
        EXPECT_EQ(fake.requests().size(), 1u) << c.mode << ": one request, no retry of a refused answer";
    }
}

TEST_F(SemanticProbeFakeTest, CompatibleRealtimeProbeNeedsTheConfirmedSessionAndTheCommitAcknowledged)
{
    using enum ModelProviderFailureCode;
    const ModeCase cases[] = {
        {"probe-answer", std::nullopt, "created, confirmed, committed"},
        {"translate", std::nullopt, "its unprompted transcript is read after the audio went out"},
        {"wrong-rate", protocolViolation, "the session confirmed at 16000 Hz"},
        {"en-US", protocolViolation, "the session confirmed for another language key"},
        {"unauthorized", authentication, "the upgrade refused with 401"},
    };
    for (const auto& c : cases) {
        openaifake::OpenAIFakeService fake(openaifake::FakeProtocol::compatible, c.mode);
        const auto answer = validate(compatible(ModelStage::transcription, fake.port()));
        if (c.failure)
            EXPECT_EQ(describe(answer), toString(*c.failure)) << c.mode << ": " << c.what;
        else
            EXPECT_TRUE(answer.has_value()) << c.mode << ": " << describe(answer);
        if (fake.connections() > 0 && std::string_view(c.mode) != "unauthorized") {
            EXPECT_TRUE(main.runUntil([&] { return !fake.closeCodes().empty(); }))
                << c.mode << ": the socket is closed";
        }
    }
}

TEST_F(SemanticProbeFakeTest, ConsentEndingBeforeTheSessionIsConfirmedKeepsTheAudio)
{
    openaifake::OpenAIFakeService fake(openaifake::FakeProtocol::compatible, "late-echo");
    CloudProviderSemanticValidator::Settings settings;
    settings.registry = ProviderRegistry::builtIn();
    settings.adapter = adapter;
    settings.executor = workers.executor();
    const CloudProviderSemanticValidator validator(std::move(settings));
    auto made = testing::makeSemanticRequest(compatible(ModelStage::transcription, fake.port()));
    std::optional<CloudStageSemanticValidationResult> answer;
    boost::asio::co_spawn(
        main.executor(), [&]() -> runtime::Awaitable<void> { answer = co_await validator.validate(made.request); },
        boost::asio::detached);
    ASSERT_TRUE(main.runUntil([&] { return !fake.receivedSizes().empty(); })) << "the session.update went out";
    made.fence->retire();
    ASSERT_TRUE(main.runUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(describe(*answer), toString(ModelProviderFailureCode::consentRequired));
    EXPECT_EQ(fake.receivedSizes().size(), 1u) << "no append, no commit";
}

TEST_F(SemanticProbeFakeTest, ExternalTranslationPassesOnlyAFaithfulAnswer)
{
    using enum ModelProviderFailureCode;
    const ModeCase cases[] = {
        {"probe-answer", std::nullopt, "faithful translations"},
        {"translate", protocolViolation, "the source sentences echoed behind a prefix"},
        {"missing-translation", protocolViolation, "one translation for two segments"},
        {"unauthorized", authentication, "a refused key"},
    };
    for (const auto& c : cases) {
        externalfake::ExternalFakeService fake(c.mode);
        const auto answer = validate(externalParts(ModelStage::translation, fake.port()));
        if (c.failure)
            EXPECT_EQ(describe(answer), toString(*c.failure)) << c.mode << ": " << c.what;
        else
            EXPECT_TRUE(answer.has_value()) << c.mode << ": " << describe(answer);
    }
}

TEST_F(SemanticProbeFakeTest, ExternalTranscriptionSendsOneFrameAndNeedsTheDrainCompleted)
{
    {
        externalfake::ExternalFakeService fake("translate");
        fake.keepAudioFrames(true);
        const auto answer = validate(externalParts(ModelStage::transcription, fake.port()));
        EXPECT_TRUE(answer.has_value()) << describe(answer);
        std::vector<std::size_t> binaryFrames;
        for (const auto& message : fake.socketMessages())
            if (!message.text)
                binaryFrames.push_back(message.data.size());
        EXPECT_EQ(binaryFrames, std::vector<std::size_t>{9617});
        EXPECT_TRUE(main.runUntil([&] { return !fake.socketCloseCodes().empty(); }));
    }
    {
        externalfake::ExternalFakeService fake("drain-never");
        const auto answer = validate(externalParts(ModelStage::transcription, fake.port()));
        EXPECT_EQ(describe(answer), toString(ModelProviderFailureCode::timedOut))
            << "the connection's control time-out";
        EXPECT_TRUE(main.runUntil([&] { return !fake.socketCloseCodes().empty(); })) << "closed with cancelled";
    }
}

TEST_F(SemanticProbeFakeTest, ExternalProbesNeedTheConcreteClient)
{
    externalfake::ExternalFakeService fake("probe-answer");
    struct OtherTransport final : external::ExternalProviderTransport {
        std::shared_ptr<external::ExternalProviderTransport> inner;
        runtime::Awaitable<external::ProviderCapabilitiesResponse>
        fetchCapabilities(ValidatedProviderOrigin o, EndpointSecurityClass s, external::AuthorizationLease a) override
        {
            return inner->fetchCapabilities(o, s, a);
        }
        runtime::Awaitable<external::TranslationProviderResponse>
        translate(external::TranslationProviderRequest r, ValidatedProviderRoute route, external::AuthorizationLease a,
                  std::shared_ptr<DataPlaneSubmissionLease> l) override
        {
            return inner->translate(r, route, a, l);
        }
        runtime::Awaitable<external::TranslationProviderResponse>
        translateSemanticProbe(external::TranslationProviderRequest r, ValidatedProviderRoute route,
                               external::AuthorizationLease a,
                               std::shared_ptr<SemanticValidationContentRecording> g) override
        {
            return inner->translateSemanticProbe(r, route, a, g);
        }
        runtime::Awaitable<std::shared_ptr<external::ExternalASRConnection>>
        openASRConnection(ASRStreamConfiguration c, ValidatedProviderRoute route, external::AuthorizationLease a,
                          std::shared_ptr<SemanticValidationContentRecording> g) override
        {
            return inner->openASRConnection(c, route, a, g);
        }
        runtime::Awaitable<VettedEndpoint> validateRoute(ValidatedProviderOrigin o, EndpointSecurityClass s) override
        {
            return inner->validateRoute(o, s);
        }
    };
    auto wrapped = std::make_shared<OtherTransport>();
    wrapped->inner = externalClient;
    adapter = std::make_shared<DefaultCloudSemanticProbeAdapter>(nullptr, nullptr, adapter->compatiblePool(), wrapped);
    for (const auto stage : {ModelStage::translation, ModelStage::transcription}) {
        const auto answer = validate(externalParts(stage, fake.port()));
        EXPECT_EQ(describe(answer), toString(ModelProviderFailureCode::protocolViolation));
    }
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(fake.socketConnections(), 0);
}

}  // namespace
}  // namespace velmora::providers
