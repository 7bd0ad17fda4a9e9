#include "core/assets/system_language_capability_provider.hpp"

#include "core/assets/system_language_sources.hpp"
#include "core/health/pipeline_health.hpp"
#include "runtime/one_shot.hpp"

#include <boost/asio/post.hpp>

#include <cstdlib>
#include <typeinfo>

namespace velmora::core {

using platform::text::Locale;
using platform::text::LocaleLanguage;
using runtime::Awaitable;

SystemLanguageCapabilityProvider::Sources
SystemLanguageCapabilityProvider::systemSources(std::shared_ptr<platform::packages::PackageInstaller> installer)
{
    return {std::make_shared<PocketsphinxSpeechLocales>(), std::make_shared<ApertiumTranslationAvailability>(),
            std::make_shared<TesseractRecognitionLanguages>(), std::move(installer)};
}

SystemLanguageCapabilityProvider::SystemLanguageCapabilityProvider(Sources sources, std::size_t queryThreads)
    : sources_(std::move(sources)), pool_(queryThreads)
{
}

SystemLanguageCapabilityProvider::~SystemLanguageCapabilityProvider()
{
    pool_.stop();
    pool_.join();
}

// Callers build `work` as a named value before the co_await: GCC 12 destroys closures made inside
// a co_await expression twice.
template <class T>
Awaitable<T> SystemLanguageCapabilityProvider::query(std::function<T()> work)
{
    runtime::OneShot<T> answer;
    // A query the stopped pool drops fails its waiter instead of leaving it hanging.
    boost::asio::post(pool_.executor(), [answer = answer.completer(), work = std::move(work)] {
        try {
            answer.complete(work());
        } catch (...) {
            answer.fail(std::current_exception());
        }
    });
    co_return co_await answer.wait();
}

namespace {

// Platform queries of the catalog never fail: a source that throws answers with nothing.
template <class T>
std::function<std::vector<T>()> orNothing(std::string_view source, std::function<std::vector<T>()> work)
{
    return [source, work = std::move(work)]() -> std::vector<T> {
        try {
            return work();
        } catch (...) {
            log::warning(PipelineLog::assets, "language query failed source={}", source);
            return {};
        }
    };
}

std::vector<Locale> locales(std::vector<std::string> identifiers)
{
    std::vector<Locale> result;
    for (auto& identifier : identifiers)
        result.emplace_back(std::move(identifier));
    return result;
}

std::vector<LocaleLanguage> languages(const std::vector<std::string>& tags)
{
    std::vector<LocaleLanguage> result;
    for (const auto& tag : tags)
        result.emplace_back(tag);
    return result;
}

}  // namespace

Awaitable<std::vector<Locale>> SystemLanguageCapabilityProvider::supportedSpeechLocales()
{
    auto work = orNothing<Locale>("speech", [speech = sources_.speech] { return locales(speech->supportedLocales()); });
    co_return co_await query(std::move(work));
}

Awaitable<std::vector<Locale>> SystemLanguageCapabilityProvider::installedSpeechLocales()
{
    auto work = orNothing<Locale>("speech", [speech = sources_.speech] { return locales(speech->installedLocales()); });
    co_return co_await query(std::move(work));
}

Awaitable<std::vector<LocaleLanguage>> SystemLanguageCapabilityProvider::translationLanguages()
{
    auto work = orNothing<LocaleLanguage>(
        "translation", [translation = sources_.translation] { return languages(translation->languages()); });
    co_return co_await query(std::move(work));
}

Awaitable<std::vector<LocaleLanguage>> SystemLanguageCapabilityProvider::textRecognitionLanguages()
{
    auto work = orNothing<LocaleLanguage>(
        "textRecognition", [recognition = sources_.textRecognition] { return languages(recognition->languages()); });
    co_return co_await query(std::move(work));
}

Awaitable<std::vector<LanguageAssetState>>
SystemLanguageCapabilityProvider::translationStates(LocaleLanguage source, std::vector<LocaleLanguage> targets)
{
    const auto count = targets.size();
    auto work = orNothing<LanguageAssetState>("translation", [translation = sources_.translation, source, targets] {
        std::vector<LanguageAssetState> result;
        for (const auto& target : targets)  // one pair at a time, in order
            result.push_back(translation->pairState(source.identifier(), target.identifier()));
        return result;
    });
    auto states = co_await query(std::move(work));
    // A failed query leaves every pair unsupported.
    states.resize(count, LanguageAssetState::unsupported());
    co_return states;
}

Awaitable<std::shared_ptr<SpeechAssetInstallationRequest>>
SystemLanguageCapabilityProvider::speechAssetInstallationRequest(Locale locale)
{
    std::function<std::optional<std::string>()> work = [speech = sources_.speech, identifier = locale.identifier()] {
        return speech->installationPackage(identifier);
    };
    const auto package = co_await query(std::move(work));
    if (!package)
        co_return nullptr;
    co_return std::make_shared<PackageInstallationRequest>(sources_.installer, *package);
}

Locale systemLocaleFromEnvironment()
{
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0')
            continue;
        std::string name(value);
        name = name.substr(0, name.find_first_of(".@"));
        if (name == "C" || name == "POSIX" || name.empty())
            break;
        return Locale(name);
    }
    return Locale("en_US");
}

PackageInstallationRequest::PackageInstallationRequest(std::shared_ptr<platform::packages::PackageInstaller> installer,
                                                       std::string package)
    : installer_(std::move(installer)), package_(std::move(package))
{
}

double PackageInstallationRequest::fractionCompleted() const { return fraction_->load(); }

Awaitable<void> PackageInstallationRequest::downloadAndInstall()
{
    if (!installer_)
        throw platform::packages::PackageInstallError(platform::packages::PackageInstallErrorCode::serviceUnavailable);
    auto installer = installer_;
    auto package = package_;
    platform::packages::PackageInstaller::Progress progress = [fraction = fraction_](double value) {
        fraction->store(value);
    };
    co_await installer->install(std::move(package), std::move(progress));
    fraction_->store(1.0);
}

}  // namespace velmora::core
