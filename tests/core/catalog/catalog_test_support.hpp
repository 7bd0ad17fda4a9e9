// Catalog test support: a language provider with fixed answers that a test changes between builds,
// builds that can be held until the test releases them, scripted speech-asset installs, and a way
// to start a coroutine and look at its outcome later.
#pragma once

#include "core/catalog/language_capability_provider.hpp"
#include "runtime/one_shot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora::core::testing {

using platform::text::Locale;
using platform::text::LocaleLanguage;

// An install that ends when the test completes or fails `finished`; cancelling its waiter ends it
// with CancellationError, as a platform install that honours cancellation would.
class FakeInstallRequest final : public SpeechAssetInstallationRequest {
public:
    double fractionCompleted() const override { return fraction.load(); }
    runtime::Awaitable<void> downloadAndInstall() override
    {
        ++installs;
        co_await finished.wait();
    }

    std::atomic<double> fraction{0.0};
    runtime::OneShot<void> finished;
    std::atomic<int> installs{0};
};

class FakeLanguageProvider final : public LanguageCapabilityProviding {
public:
    std::vector<Locale> supportedSpeech;
    std::vector<Locale> installedSpeech;
    std::vector<LocaleLanguage> translation;
    std::vector<LocaleLanguage> recognition;
    // By (source, target) language identifiers; pairs not listed are unsupported.
    std::map<std::pair<std::string, std::string>, LanguageAssetState> pairStates;
    // By locale identifier: nullptr for "nothing to install"; a locale not listed throws.
    std::map<std::string, std::shared_ptr<SpeechAssetInstallationRequest>> installRequests;

    // While set, every build waits in installedSpeechLocales() on a gate of its own.
    bool holdBuilds = false;
    std::deque<runtime::OneShot<void>> buildGates;
    int builds = 0;
    int pairQuestions = 0;

    runtime::Awaitable<std::vector<Locale>> supportedSpeechLocales() override { co_return supportedSpeech; }

    runtime::Awaitable<std::vector<Locale>> installedSpeechLocales() override
    {
        ++builds;
        if (holdBuilds) {
            runtime::OneShot<void> gate;
            buildGates.push_back(gate);
            co_await gate.wait();
        }
        co_return installedSpeech;
    }

    runtime::Awaitable<std::vector<LocaleLanguage>> translationLanguages() override { co_return translation; }
    runtime::Awaitable<std::vector<LocaleLanguage>> textRecognitionLanguages() override { co_return recognition; }

    runtime::Awaitable<std::vector<LanguageAssetState>> translationStates(LocaleLanguage source,
                                                                          std::vector<LocaleLanguage> targets) override
    {
        std::vector<LanguageAssetState> states;
        for (const auto& target : targets) {
            ++pairQuestions;
            auto it = pairStates.find({source.identifier(), target.identifier()});
            states.push_back(it == pairStates.end() ? LanguageAssetState::unsupported() : it->second);
        }
        co_return states;
    }

    runtime::Awaitable<std::shared_ptr<SpeechAssetInstallationRequest>>
    speechAssetInstallationRequest(Locale locale) override
    {
        auto it = installRequests.find(locale.identifier());
        if (it == installRequests.end())
            throw std::runtime_error("no installation");
        co_return it->second;
    }
};

// The outcome of a coroutine started with start().
template <class T>
struct Pending {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
};

template <class T>
std::shared_ptr<Pending<T>> start(runtime::Executor executor, runtime::Awaitable<T> work)
{
    auto pending = std::make_shared<Pending<T>>();
    boost::asio::co_spawn(
        executor,
        [pending, work = std::move(work)]() mutable -> runtime::Awaitable<void> {
            try {
                pending->value.emplace(co_await std::move(work));
            } catch (...) {
                pending->error = std::current_exception();
            }
            pending->done = true;
        },
        boost::asio::detached);
    return pending;
}

inline std::vector<std::string> tagsOf(const std::vector<SupportedLanguageEntry>& entries)
{
    std::vector<std::string> tags;
    for (const auto& entry : entries)
        tags.push_back(entry.tag.rawValue);
    return tags;
}

inline const SupportedLanguageEntry* findEntry(const std::vector<SupportedLanguageEntry>& entries, std::string_view tag)
{
    for (const auto& entry : entries) {
        if (entry.tag.rawValue == tag)
            return &entry;
    }
    return nullptr;
}

}  // namespace velmora::core::testing
