// The external streaming engine under the transcription contract, against the loopback fake and
// its fake recogniser, each engine with the preflight connection a factory would have opened.
#include "providers/external/fake/external_fake.hpp"
#include "providers/external/fake/fake_recogniser.hpp"
#include "providers/external/protocol/capabilities.hpp"
#include "providers/external/streaming/streaming_engine.hpp"
#include "test_support/engine_contract/transcription_engine_contract.hpp"

namespace velmora::providers::external {
namespace {

using test_support::TranscriptionEngineContract;

class ExternalStreamingSubject final : public test_support::TranscriptionEngineContractSubject {
public:
    explicit ExternalStreamingSubject(runtime::TestMainThread& main) : main_(main) { }

    std::shared_ptr<core::TranscriptionEngine> engine() override
    {
        const auto document = decodeProviderCapabilities(testing::fakeCapabilities("translate"));
        const std::string model(testing::fakeTranscriptionModel);
        const auto origin = *ValidatedProviderOrigin::fromStored("http", "127.0.0.1", fake_.port());
        ExternalStreamingEngineFields fields;
        fields.transport = transport_;
        fields.route =
            document.validatedRoute(models::ModelStage::transcription, model, origin,
                                    *document.capabilityFingerprint(models::ModelStage::transcription, model),
                                    models::ExecutionLocation::localService, std::nullopt);
        fields.configuration = {platform::randomUuid(), 0, model, {"en"}, {}};
        fields.profileID = models::ModelProfileID{"contract"};
        fields.profileRevision = 1;
        fields.providerID = ProviderID{std::string(externalProviderID)};
        fields.executor = main_.executor();
        fields.preflightConnection =
            main_.run(transport_->openASRConnection(fields.configuration, fields.route, nullptr, nullptr));
        return std::make_shared<ExternalStreamingTranscriptionEngine>(std::move(fields));
    }
    // Ten loud frames (two volatile results), then silence, which ends the utterance with a final.
    std::vector<std::vector<float>> speech() override
    {
        std::vector<std::vector<float>> chunks(2 * testing::FakeRecogniser::framesPerVolatile,
                                               std::vector<float>(1600, 0.2f));
        chunks.resize(chunks.size() + 2, std::vector<float>(1600, 0.0f));
        return chunks;
    }

private:
    runtime::TestMainThread& main_;
    testing::ExternalFakeService fake_{"translate"};
    std::shared_ptr<ExternalProviderTransportClient> transport_ = [this] {
        ExternalProviderTransportSettings settings;
        settings.executor = main_.executor();
        return std::make_shared<ExternalProviderTransportClient>(std::move(settings));
    }();
};

INSTANTIATE_TEST_SUITE_P(, TranscriptionEngineContract,
                         ::testing::Values(test_support::TranscriptionEngineContractCase{
                             "ExternalStreaming",
                             [](runtime::TestMainThread& main) {
                                 return std::make_unique<ExternalStreamingSubject>(main);
                             }}),
                         test_support::transcriptionEngineContractName);

}  // namespace
}  // namespace velmora::providers::external
