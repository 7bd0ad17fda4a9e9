// The session engine resolver over the user's saved settings, as the application builds it: the
// profile document and language direction from the defaults (only read), credentials from the
// Secret Service, the cloud host check and the on-device engine factories.
#pragma once

#include "core/preferences/preferences.hpp"
#include "models/session/session_engine_resolver.hpp"
#include "runtime/executors.hpp"

#include <filesystem>
#include <memory>

namespace velmora::dev {

class SavedSettingsResolver {
public:
    // Build on the thread bound as main; `executor` runs the engines' and the keychain's work.
    explicit SavedSettingsResolver(runtime::Executor executor);
    ~SavedSettingsResolver();

    models::SessionEngineResolver& resolver() { return *resolver_; }
    const std::filesystem::path& defaultsFile() const { return defaultsFile_; }
    core::LanguageDirection direction() const;
    models::ModelProfileLoadStatus documentStatus() const;
    // The saved translation selection; the built-in profile when nothing readable is saved.
    models::ModelProfileID translationProfileID() const;

private:
    std::filesystem::path defaultsFile_;
    std::shared_ptr<defaults::UserDefaults> defaults_;
    std::unique_ptr<models::ModelProfileStore> store_;
    std::shared_ptr<models::SessionDirectionAuthority> authority_;
    std::unique_ptr<models::SessionEngineResolver> resolver_;
};

}  // namespace velmora::dev
