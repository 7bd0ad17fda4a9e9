// A caption session's engine pair from two stage contexts the caller prepared, without profile
// selection: for velmora-dev's `caption --profile` and the end-to-end tests of provider engines.
// The engines come from the registry's factories as a resolved session's do, and each session gets
// a usage collector of its own, which both engines report into. The contexts' credential leases
// stay with the caller: the pair retires none.
#pragma once

#include "models/session/session_engine_resolver.hpp"

namespace velmora::models {

class PreparedStageEngineResolver final : public SessionEngineResolving {
public:
    struct Configuration {
        providers::ProviderRegistry registry;
        providers::ResolvedProviderContext transcription;
        providers::ResolvedProviderContext translation;
        // Where the usage collector runs.
        runtime::Executor executor;
        std::function<Date()> now = &Date::now;
    };

    explicit PreparedStageEngineResolver(Configuration configuration);

    // Builds transcription, then translation; a failure gives back what was built and leaves as a
    // SessionEngineResolverError.
    runtime::Awaitable<SessionEnginePair> resolveSession(platform::Uuid sessionID) override;

private:
    std::shared_ptr<const Configuration> configuration_;
};

}  // namespace velmora::models
