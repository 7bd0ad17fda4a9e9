#include "tools/velmora-dev/audio_sources.hpp"

#include "capture/catalog/system_providers.hpp"
#include "runtime/executors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace velmora::dev {

namespace {

// Always awake: the tool lives for one command.
class AwakeGate final : public capture::SourceControlGenerationGate {
public:
    std::int64_t captureInterruptionGeneration() const override { return 0; }
    bool isCaptureInterruptionReportable(std::int64_t, const capture::Uuid&) const override { return false; }
    bool runActivationGuard(const capture::SourceControlCommitLease&, const std::function<void()>&) override { return false; }
    std::optional<capture::CatalogPowerObservationLease> issueCatalogPowerObservationLease() const override
    {
        return capture::CatalogPowerObservationLease{0, capture::PowerObservation::awake, {identity_, 0}};
    }
    bool validateCatalogPowerObservationLease(const capture::CatalogPowerObservationLease& lease) const override
    {
        return lease.capability.gateIdentity == identity_;
    }

private:
    capture::Uuid identity_ = platform::randomUuid();
};

} // namespace

std::optional<capture::SourceCatalogSnapshot> refreshSourceCatalog(std::shared_ptr<audio::SharedPulseConnection> connection)
{
    runtime::WorkerPool workers(2);
    boost::asio::thread_pool queries(2);
    auto gate = std::make_shared<AwakeGate>();
    auto catalog = capture::makeSystemCatalog(
        gate, workers.executor(),
        capture::SystemProviderContext{std::move(connection), queries.get_executor(), std::make_shared<runtime::SystemClock>()});
    capture::CatalogPowerObservationLease lease;
    {
        std::lock_guard guard(gate->lock());
        lease = *gate->issueCatalogPowerObservationLease();
    }
    auto refreshing = boost::asio::co_spawn(workers.executor(), catalog->requestRefresh(std::nullopt, lease), boost::asio::use_future);
    auto snapshot = refreshing.get();
    // A query that missed its limit may still hold a thread: wait for it, the tool ends anyway.
    queries.join();
    workers.stop();
    workers.join();
    return snapshot;
}

} // namespace velmora::dev
