#include "providers/operation/active_batch_gates.hpp"

namespace velmora::providers {

bool ActiveBatchGates::registerGate(const std::shared_ptr<ProviderOperationGenerationGate>& gate,
                                    const platform::Uuid& operationID)
{
    std::lock_guard lock(gateMutex_);
    return activeGates_.emplace(operationID, gate).second;
}

void ActiveBatchGates::unregisterGate(const std::shared_ptr<ProviderOperationGenerationGate>& gate,
                                      const platform::Uuid& operationID)
{
    std::lock_guard lock(gateMutex_);
    auto found = activeGates_.find(operationID);
    if (found != activeGates_.end() && found->second == gate)
        activeGates_.erase(found);
}

std::size_t ActiveBatchGates::activeCount() const
{
    std::lock_guard lock(gateMutex_);
    return activeGates_.size();
}

std::uint64_t ActiveBatchGates::currentEpoch() const
{
    std::lock_guard lock(epochMutex_);
    return epoch_;
}

}  // namespace velmora::providers
