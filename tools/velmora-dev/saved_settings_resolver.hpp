// The session engine resolver over the user's saved settings, as the application builds it: the
// profile document, language direction and screen-text cloud consent from the defaults (only
// read), credentials from the Secret Service, the cloud host check and the application's provider
// registry.
#pragma once

#include "consent/lan/lan_http_consent_store.hpp"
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
    // The stored consent to send screen text to a cloud model ("screenCloudConsent.v1").
    bool screenCloudConsentGiven() const;
    // The saved translation selection; the built-in profile when nothing readable is saved.
    models::ModelProfileID translationProfileID() const;

private:
    std::filesystem::path defaultsFile_;
    std::shared_ptr<defaults::UserDefaults> defaults_;
    std::shared_ptr<consent::LANHTTPConsentStore> lanConsentStore_;
    std::unique_ptr<models::ModelProfileStore> store_;
    std::shared_ptr<models::SessionDirectionAuthority> authority_;
    std::unique_ptr<models::SessionEngineResolver> resolver_;
};

}  // namespace velmora::dev
