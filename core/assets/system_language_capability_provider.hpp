// The language catalog's provider on this machine: the platform language sources, queried on a
// small pool of their own so that a hung query holds up no other work, and speech assets installed
// as Debian packages.
#pragma once

#include "core/assets/language_sources.hpp"
#include "core/catalog/language_capability_provider.hpp"
#include "platform/packages/package_installer.hpp"
#include "runtime/executors.hpp"

#include <memory>

namespace velmora::core {

class SystemLanguageCapabilityProvider final : public LanguageCapabilityProviding {
public:
    struct Sources {
        std::shared_ptr<SpeechLocaleSource> speech;
        std::shared_ptr<TranslationAvailabilitySource> translation;
        std::shared_ptr<TextRecognitionLanguageSource> textRecognition;
        std::shared_ptr<platform::packages::PackageInstaller> installer;
    };

    // The pocketsphinx, Apertium and Tesseract sources of this machine with `installer`.
    static Sources systemSources(std::shared_ptr<platform::packages::PackageInstaller> installer);

    explicit SystemLanguageCapabilityProvider(Sources sources, std::size_t queryThreads = 2);
    ~SystemLanguageCapabilityProvider() override;

    // A source that fails answers with nothing (the failure is logged as a code).
    runtime::Awaitable<std::vector<platform::text::Locale>> supportedSpeechLocales() override;
    runtime::Awaitable<std::vector<platform::text::Locale>> installedSpeechLocales() override;
    runtime::Awaitable<std::vector<platform::text::LocaleLanguage>> translationLanguages() override;
    runtime::Awaitable<std::vector<platform::text::LocaleLanguage>> textRecognitionLanguages() override;
    runtime::Awaitable<std::vector<LanguageAssetState>>
    translationStates(platform::text::LocaleLanguage source,
                      std::vector<platform::text::LocaleLanguage> targets) override;
    // Nothing when the locale's model is installed; otherwise an installation of its package.
    // Throws when no package provides the locale.
    runtime::Awaitable<std::shared_ptr<SpeechAssetInstallationRequest>>
    speechAssetInstallationRequest(platform::text::Locale locale) override;

private:
    template <class T>
    runtime::Awaitable<T> query(std::function<T()> work);

    Sources sources_;
    runtime::WorkerPool pool_;
};

// The user's locale from the environment (LC_ALL, LC_MESSAGES, LANG), as the catalog's preferred
// locale: "zh_TW.UTF-8" gives zh_TW; C, POSIX or nothing gives en_US.
platform::text::Locale systemLocaleFromEnvironment();

// A speech-asset installation carried out by the package installer; the fraction follows the
// installer's progress.
class PackageInstallationRequest final : public SpeechAssetInstallationRequest {
public:
    PackageInstallationRequest(std::shared_ptr<platform::packages::PackageInstaller> installer, std::string package);
    double fractionCompleted() const override;
    runtime::Awaitable<void> downloadAndInstall() override;
    const std::string& package() const { return package_; }

private:
    std::shared_ptr<platform::packages::PackageInstaller> installer_;
    std::string package_;
    std::shared_ptr<std::atomic<double>> fraction_ = std::make_shared<std::atomic<double>>(0.0);
};

}  // namespace velmora::core
