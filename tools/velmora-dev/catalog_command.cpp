// velmora-dev catalog: the platform's language lists and the catalog built from them.

#include "core/assets/system_language_capability_provider.hpp"
#include "core/assets/system_language_sources.hpp"
#include "core/catalog/language_catalog.hpp"
#include "core/language/language_keys.hpp"
#include "platform/packages/packagekit_installer.hpp"
#include "tools/velmora-dev/number_arguments.hpp"
#include "tools/velmora-dev/subcommand.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <cstdio>

namespace velmora::dev {

namespace {

using core::LanguageAssetState;
using core::LanguageSourceCapability;

std::string capabilities(const core::SupportedLanguageEntry& entry)
{
    std::string text;
    for (auto capability : entry.sourceCapabilities)
        text += (text.empty() ? "" : ",") + std::string(json::enumToString(capability));
    return text.empty() ? "-" : text;
}

std::string state(const std::optional<LanguageAssetState>& assetState)
{
    return assetState ? assetState->description() : "custom model only";
}

void printSpeech(core::PocketsphinxSpeechLocales& speech)
{
    fmt::print("Speech locales (pocketsphinx models)\n");
    const auto installed = speech.installedLocales();
    for (const auto& locale : speech.supportedLocales()) {
        const bool isInstalled = std::find(installed.begin(), installed.end(), locale) != installed.end();
        if (isInstalled) {
            fmt::print("  {:<8} installed\n", locale);
        } else {
            auto package = speech.installationPackage(locale);
            fmt::print("  {:<8} downloadable ({})\n", locale, package.value_or("?"));
        }
    }
}

void printTranslation(core::ApertiumTranslationAvailability& translation)
{
    fmt::print("\nTranslation pairs (Apertium)\n");
    const auto languages = translation.languages();
    int unsupported = 0;
    for (const auto& source : languages) {
        for (const auto& target : languages) {
            if (source == target)
                continue;
            const auto pair = translation.pairState(source, target);
            if (pair.kind == LanguageAssetState::Kind::unsupported) {
                ++unsupported;
                continue;
            }
            fmt::print("  {:>3} -> {:<3} {}\n", source, target, pair.description());
        }
    }
    fmt::print("  ({} languages; the other {} directions between them are unsupported)\n", languages.size(),
               unsupported);
}

void printRecognition(const platform::ocr::TextRecognitionLanguages& recognition)
{
    fmt::print("\nText-recognition languages (Tesseract data in {})\n", recognition.dataDirectory().string());
    for (const auto& code : recognition.installedCodes()) {
        auto tag = platform::ocr::tagForTesseractCode(code);
        fmt::print("  {:<8} {}\n", tag ? std::string(*tag) : std::string("-"), code);
    }
}

void printCatalog(const core::LanguageCatalogSnapshot& snapshot)
{
    fmt::print("\nLanguage catalog (generation {}{})\n", snapshot.generation,
               snapshot.isStale ? ", stale: the deadline passed" : "");
    for (const auto& source : snapshot.sourceEntries) {
        fmt::print("  {:<8} {}  speech assets: {}  [{}]\n", source.tag.rawValue, source.displayName,
                   state(source.assetState), capabilities(source));
        const auto targets = snapshot.targetsBySourceKey.find(core::languageIdentityKey(source.tag.rawValue));
        if (targets == snapshot.targetsBySourceKey.end() || targets->second.empty()) {
            fmt::print("      no translation targets\n");
            continue;
        }
        for (const auto& target : targets->second)
            fmt::print("      -> {:<8} {}  {}\n", target.tag.rawValue, target.displayName, state(target.assetState));
    }
}

}  // namespace

int runCatalog(std::span<const std::string> arguments)
{
    double deadlineSeconds = 3.0;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--deadline" && i + 1 < arguments.size()) {
            // How long the build may take before a stale catalog is printed: up to ten minutes.
            const auto deadline = boundedArgument("catalog", "--deadline", arguments[++i], 0.01, 600.0);
            if (!deadline)
                return usageError;
            deadlineSeconds = *deadline;
            continue;
        }
        fmt::print(stderr, "usage: velmora-dev catalog [--deadline SECONDS]\n");
        return usageError;
    }

    core::PocketsphinxSpeechLocales speech;
    core::ApertiumTranslationAvailability translation;
    platform::ocr::TextRecognitionLanguages recognition;
    printSpeech(speech);
    printTranslation(translation);
    printRecognition(recognition);

    runtime::WorkerPool pool(2);
    auto provider =
        std::make_shared<core::SystemLanguageCapabilityProvider>(core::SystemLanguageCapabilityProvider::systemSources(
            std::make_shared<platform::packages::PackageKitInstaller>()));
    auto catalog = core::LanguageCatalog::make(pool.executor(), provider, core::systemLocaleFromEnvironment(),
                                               deadlineSeconds, std::make_shared<runtime::SystemClock>());
    auto snapshot = boost::asio::co_spawn(pool.executor(), catalog->snapshot({}, {}), boost::asio::use_future).get();
    printCatalog(snapshot);
    catalog.reset();
    pool.stop();
    pool.join();
    return 0;
}

}  // namespace velmora::dev
