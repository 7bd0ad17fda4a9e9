// The generation gates of a batch engine's running batches, one per operation identifier, and the
// engine's epoch an answer must still belong to when it arrives.
#pragma once

#include "platform/uuid/uuid_text.hpp"
#include "providers/operation/generation_gate.hpp"

#include <boost/uuid/uuid_hash.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace velmora::providers {

class ActiveBatchGates {
public:
    // Removes a registered gate on every way out of its batch.
    class Registration {
    public:
        Registration(ActiveBatchGates& gates, std::shared_ptr<ProviderOperationGenerationGate> gate,
                     const platform::Uuid& operationID)
            : gates_(gates), gate_(std::move(gate)), operationID_(operationID)
        {
        }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration() { gates_.unregisterGate(gate_, operationID_); }

    private:
        ActiveBatchGates& gates_;
        std::shared_ptr<ProviderOperationGenerationGate> gate_;
        platform::Uuid operationID_;
    };

    // False when a batch of the same operation is already running.
    bool registerGate(const std::shared_ptr<ProviderOperationGenerationGate>& gate, const platform::Uuid& operationID);
    // Removes the operation's gate only while it is still this one.
    void unregisterGate(const std::shared_ptr<ProviderOperationGenerationGate>& gate,
                        const platform::Uuid& operationID);
    std::size_t activeCount() const;
    std::uint64_t currentEpoch() const;

private:
    mutable std::mutex epochMutex_;
    std::uint64_t epoch_ = 0;
    mutable std::mutex gateMutex_;
    std::unordered_map<platform::Uuid, std::shared_ptr<ProviderOperationGenerationGate>> activeGates_;
};

}  // namespace velmora::providers
