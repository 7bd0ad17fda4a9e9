#include "state/live/live_sources.hpp"

#include "capture/catalog/system_providers.hpp"
#include "capture/producers/producer_factory.hpp"
#include "capture/source_chain/source_capture_coordinator.hpp"
#include "state/capture/capture_adapters.hpp"

namespace velmora::state {

LiveSources::LiveSources(Options options)
    : options_(std::move(options)), connection_(std::make_shared<audio::SharedPulseConnection>()),
      defaultInput_(std::make_shared<audio::DefaultInputListener>(connection_)),
      gate_(std::make_shared<capture::SourceControlGate>())
{
    {
        std::lock_guard guard(gate_->lock());
        gate_->recordLaunchAwake();
    }
    capture::SystemCaptureService::Configuration configuration;
    configuration.makeProducer = [connection = connection_](core::AudioSource source) {
        return capture::makeDefaultProducer(source, connection);
    };
    configuration.generationGate = gate_;
    configuration.makeSourceProducer = [connection = connection_](const capture::CaptureRecipe& recipe) {
        return capture::makeSourceProducer(recipe, connection);
    };
    configuration.installDefaultInputListener = [defaultInput = defaultInput_](std::function<void()> onChange) {
        return defaultInput->install(std::move(onChange));
    };
    captureService_ = capture::SystemCaptureService::make(options_.workers, options_.clock, std::move(configuration));

    // The sound server has no prompt: the microphone counts as denied only once it refused a stream.
    live_ = std::make_unique<pipeline::LiveCaptionSession>(pipeline::LiveCaptionSession::Options{
        options_.main, options_.workers, options_.defaults, captureService_,
        [connection = connection_] {
            const auto current = connection->current();
            return current ? current->microphoneAuthorization() : audio::MicrophoneAuthorization::authorized;
        },
        options_.clock});

    catalog_ = capture::makeSystemCatalog(
        gate_, options_.workers, capture::SystemProviderContext{connection_, options_.queries, options_.clock});
    auto coordinator = std::make_shared<capture::SourceCaptureCoordinator>(
        capture::SourceCaptureCoordinator::refreshing(catalog_),
        std::make_shared<PipelineSourceControl>(live_->pipeline()), [gate = gate_] {
            std::lock_guard guard(gate->lock());
            return gate->issueCatalogPowerObservationLease();
        });
    chain_ = capture::SourceControlChain::make(
        {.gate = gate_,
         .coordinator = coordinator,
         .intervals =
             std::make_shared<capture::SourceIntervalRecorder>(std::make_shared<CaptionStoreIntervals>(live_->store())),
         .listener = std::make_shared<capture::CaptureServiceDefaultInputListener>(captureService_),
         .clock = options_.clock});
}

std::shared_ptr<pipeline::CaptionPipeline> LiveSources::pipeline()
{
    // Aliasing a pointer to nothing: the pipeline is owned by the live session.
    return std::shared_ptr<pipeline::CaptionPipeline>(std::shared_ptr<void>(), &live_->pipeline());
}

}  // namespace velmora::state
