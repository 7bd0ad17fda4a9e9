// Where an engine reports the usage records it makes: the session's collector, or a sink that
// keeps nothing (the screen-translation engine's usage is not collected).
#pragma once

#include "runtime/cancellation.hpp"
#include "usage/records/provider_usage_record.hpp"

namespace velmora::usage {

class ProviderUsageSink {
public:
    virtual ~ProviderUsageSink() = default;
    // Never fails; may be called from any task, several at once.
    virtual runtime::Awaitable<void> record(ProviderUsageRecord record) = 0;
};

class DiscardingProviderUsageSink final : public ProviderUsageSink {
public:
    runtime::Awaitable<void> record(ProviderUsageRecord) override { co_return; }
};

}  // namespace velmora::usage
