// A caption session's engines from a profile file: both stages' contexts made as the provider
// commands make them (the key from the profile's variable, a LAN plain-HTTP consent in a temporary
// folder, the developer gate for a cloud profile), and the resolver that has the registry's
// factories make the pair for each session. The engines' network work runs on a thread of its own.
#pragma once

#include "core/language/language_direction.hpp"
#include "models/session/session_engine_resolver.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace velmora::dev {

class ProfileEngines {
public:
    // Throws std::runtime_error for a profile these commands do not build or cannot prepare.
    // `executor` runs each session's usage collector.
    static std::unique_ptr<ProfileEngines> load(const std::filesystem::path& profile, runtime::Executor executor);
    ~ProfileEngines();

    std::shared_ptr<models::SessionEngineResolving> resolver() const;
    core::LanguageDirection direction() const;
    // The provider, each stage's model and endpoint.
    std::string description() const;

    struct State;

private:
    explicit ProfileEngines(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace velmora::dev
