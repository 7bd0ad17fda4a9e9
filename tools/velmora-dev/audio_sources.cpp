#include "tools/velmora-dev/audio_sources.hpp"

#include "capture/catalog/system_providers.hpp"
#include "capture/source_gate/source_gate.hpp"
#include "runtime/executors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace velmora::dev {

std::optional<capture::SourceCatalogSnapshot>
refreshSourceCatalog(std::shared_ptr<audio::SharedPulseConnection> connection)
{
    runtime::WorkerPool workers(2);
    boost::asio::thread_pool queries(2);
    // The tool follows no power events: the gate stays awake as the launch wiring leaves it.
    auto gate = std::make_shared<capture::SourceControlGate>();
    auto catalog =
        capture::makeSystemCatalog(gate, workers.executor(),
                                   capture::SystemProviderContext{std::move(connection), queries.get_executor(),
                                                                  std::make_shared<runtime::SystemClock>()});
    capture::CatalogPowerObservationLease lease;
    {
        std::lock_guard guard(gate->lock());
        gate->recordLaunchAwake();
        lease = *gate->issueCatalogPowerObservationLease();
    }
    auto refreshing = boost::asio::co_spawn(workers.executor(), catalog->requestRefresh(std::nullopt, lease),
                                            boost::asio::use_future);
    auto snapshot = refreshing.get();
    // A query that missed its limit may still hold a thread: wait for it, the tool ends anyway.
    queries.join();
    workers.stop();
    workers.join();
    return snapshot;
}

}  // namespace velmora::dev
