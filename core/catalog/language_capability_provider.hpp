// The language catalog's seam to the platform: on-device speech locales and their assets,
// on-device translation languages and pair states, and text-recognition languages.
#pragma once

#include "core/catalog/catalog_values.hpp"
#include "platform/text/locale_language.hpp"
#include "runtime/cancellation.hpp"

#include <memory>
#include <vector>

namespace velmora::core {

// The installation of one speech locale's assets.
class SpeechAssetInstallationRequest {
public:
    virtual ~SpeechAssetInstallationRequest() = default;
    // The fraction done, 0 to 1; may be read at any time from any thread.
    virtual double fractionCompleted() const = 0;
    // Downloads and installs; throws on failure. Cancelling the awaiting coroutine asks the install
    // to stop, which may still end either way.
    virtual runtime::Awaitable<void> downloadAndInstall() = 0;
};

// Every operation may run on any thread; none of the first five fails, and an empty answer is a
// valid one.
class LanguageCapabilityProviding {
public:
    virtual ~LanguageCapabilityProviding() = default;

    virtual runtime::Awaitable<std::vector<platform::text::Locale>> supportedSpeechLocales() = 0;
    virtual runtime::Awaitable<std::vector<platform::text::Locale>> installedSpeechLocales() = 0;
    virtual runtime::Awaitable<std::vector<platform::text::LocaleLanguage>> translationLanguages() = 0;
    virtual runtime::Awaitable<std::vector<platform::text::LocaleLanguage>> textRecognitionLanguages() = 0;
    // One state per target, in order: installed, downloadable or unsupported.
    virtual runtime::Awaitable<std::vector<LanguageAssetState>>
    translationStates(platform::text::LocaleLanguage source, std::vector<platform::text::LocaleLanguage> targets) = 0;
    // Nothing when the locale's assets need no installation; throws when no installation exists.
    virtual runtime::Awaitable<std::shared_ptr<SpeechAssetInstallationRequest>>
    speechAssetInstallationRequest(platform::text::Locale locale) = 0;
};

}  // namespace velmora::core
