#include "engines/apple/translation/apple_translation_engine.hpp"

#include "core/language/language_direction.hpp"
#include "platform/log/log.hpp"
#include "platform/translation/translation_error.hpp"
#include "runtime/task.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::engines::apple {

namespace translation = platform::translation;
using platform::text::LocaleLanguage;
using Session = std::shared_ptr<OnDeviceTranslationSession>;

struct AppleTranslationEngine::State {
    State(LocaleLanguage source, LocaleLanguage target, TranslationFramework framework)
        : sourceLanguage(std::move(source)), targetLanguage(std::move(target)), framework(std::move(framework))
    {
    }

    const LocaleLanguage sourceLanguage;
    const LocaleLanguage targetLanguage;
    const TranslationFramework framework;
    // The lock guards only taking and returning the idle session, never a translation.
    core::ExclusiveResourceSlot<Session> slot;
};

namespace {

// Apertium keeps the blank of a word it drops (a subject pronoun: "how much he could" gives
// "cuánto  podría") and the blanks around a sentence it begins: within each line a run of blanks
// becomes one space, and none is left at the line's edges. Line breaks stay.
std::string tidiedLines(std::string_view text)
{
    std::string tidied;
    tidied.reserve(text.size());
    bool blankPending = false;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            blankPending = true;
            continue;
        }
        if (c == '\n') {
            blankPending = false;
            tidied += c;
            continue;
        }
        if (blankPending && !tidied.empty() && tidied.back() != '\n')
            tidied += ' ';
        blankPending = false;
        tidied += c;
    }
    return tidied;
}

core::TranslationEngineError pairUnsupported(const AppleTranslationEngine::State& state)
{
    return core::TranslationEngineError::pairUnsupported(
        {core::LanguageTag{state.sourceLanguage.identifier()}, core::LanguageTag{state.targetLanguage.identifier()}});
}

// The position a client identifier names, when it names one of `count`: an optional sign, then
// decimal digits only, no overflow, not negative.
std::optional<std::size_t> position(const std::optional<std::string>& clientIdentifier, std::size_t count)
{
    if (!clientIdentifier || clientIdentifier->empty())
        return std::nullopt;
    std::string_view text = *clientIdentifier;
    const bool negative = text.front() == '-';
    if (text.front() == '+' || negative)
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    if (negative && value != 0)
        return std::nullopt;
    if (value > static_cast<std::uint64_t>(INT64_MAX) || value >= count)
        return std::nullopt;
    return static_cast<std::size_t>(value);
}

std::vector<std::string> matchResponses(const std::vector<translation::TranslationResponse>& responses,
                                        std::size_t count)
{
    std::vector<std::optional<std::string>> slots(count);
    for (const auto& response : responses) {
        if (auto at = position(response.clientIdentifier, count))
            slots[*at] = response.targetText;
    }
    std::vector<std::string> texts;
    texts.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        if (!slots[index])
            throw core::TranslationEngineError::missingResponse(static_cast<std::int64_t>(index));
        texts.push_back(std::move(*slots[index]));
    }
    return texts;
}

runtime::Awaitable<std::vector<std::string>> translateTexts(Session session, const core::TranslationBatch& batch)
{
    if (batch.items.size() == 1) {
        auto translating = session->translate(batch.items.front().text);
        auto response = co_await std::move(translating);
        co_return std::vector<std::string>{std::move(response.targetText)};
    }
    std::vector<translation::TranslationRequest> requests;
    requests.reserve(batch.items.size());
    for (std::size_t index = 0; index < batch.items.size(); ++index) {
        requests.push_back({batch.items[index].text, std::to_string(index)});
    }
    auto translating = session->translations(std::move(requests));
    const auto responses = co_await std::move(translating);
    co_return matchResponses(responses, batch.items.size());
}

Session openSession(const AppleTranslationEngine::State& state)
{
    try {
        return state.framework.makeSession(state.sourceLanguage, state.targetLanguage);
    } catch (const translation::TranslationError& error) {
        // The two pair states are the engine's own cases, with their user texts.
        if (error.code() == translation::TranslationErrorCode::pairNotInstalled) {
            throw core::TranslationEngineError::pairNotInstalled();
        }
        if (error.code() == translation::TranslationErrorCode::pairUnsupported)
            throw pairUnsupported(state);
        throw;
    }
}

runtime::Awaitable<core::TranslationBatchResult> translateBatch(std::shared_ptr<AppleTranslationEngine::State> state,
                                                                core::TranslationBatch batch)
{
    if (!batch.isValid())
        throw core::TranslationEngineError::invalidBatchIdentity();
    auto taken = state->slot.take();
    Session session = taken ? std::move(*taken) : openSession(*state);
    std::vector<std::string> texts;
    std::exception_ptr failure;
    try {
        auto translating = translateTexts(session, batch);
        texts = co_await std::move(translating);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The session is dropped, never returned: dropping it ends its pipeline.
        session.reset();
        std::rethrow_exception(runtime::normalizeCancellation(failure));
    }
    state->slot.giveBack(std::move(session));
    std::vector<core::TranslationOutput> outputs;
    outputs.reserve(texts.size());
    for (std::size_t index = 0; index < texts.size(); ++index) {
        outputs.push_back({batch.items[index].segmentID, tidiedLines(texts[index])});
    }
    co_return core::TranslationBatchResult::answering(batch, std::move(outputs));
}

runtime::Awaitable<void> reportAvailability(std::shared_ptr<AppleTranslationEngine::State> state,
                                            runtime::AsyncThrowingStream<double>::Continuation progress)
{
    try {
        const auto status = state->framework.status(state->sourceLanguage, state->targetLanguage);
        log::info(log::Category::assets, "translation pair availability; status={}", translation::toString(status));
        switch (status) {
        case translation::LanguageAvailabilityStatus::installed:
            progress.yield(1.0);
            progress.finish();
            break;
        case translation::LanguageAvailabilityStatus::supported:
            progress.finish(std::make_exception_ptr(core::TranslationEngineError::pairNotInstalled()));
            break;
        default: progress.finish(std::make_exception_ptr(pairUnsupported(*state))); break;
        }
    } catch (...) {
        progress.finish(std::current_exception());
    }
    co_return;
}

}  // namespace

AppleTranslationEngine::AppleTranslationEngine(runtime::Executor executor, LocaleLanguage sourceLanguage,
                                               LocaleLanguage targetLanguage, TranslationFramework framework)
    : executor_(std::move(executor)),
      state_(std::make_shared<State>(std::move(sourceLanguage), std::move(targetLanguage), std::move(framework)))
{
}

AppleTranslationEngine::~AppleTranslationEngine() = default;

const LocaleLanguage& AppleTranslationEngine::sourceLanguage() const { return state_->sourceLanguage; }
const LocaleLanguage& AppleTranslationEngine::targetLanguage() const { return state_->targetLanguage; }

runtime::AsyncThrowingStream<double> AppleTranslationEngine::prepareAssets()
{
    auto [stream, progress] = runtime::AsyncThrowingStream<double>::make();
    auto task = runtime::Task<void>::spawn(executor_,
                                           [state = state_, progress] { return reportAvailability(state, progress); });
    // Only a consumer that stopped listening cancels the check; a delivered outcome leaves it be.
    progress.onTermination([task](runtime::StreamTermination termination) {
        if (termination == runtime::StreamTermination::cancelled)
            task.cancel();
    });
    return std::move(stream);
}

runtime::Awaitable<core::TranslationBatchResult> AppleTranslationEngine::translate(core::TranslationBatch batch)
{
    return translateBatch(state_, std::move(batch));
}

}  // namespace velmora::engines::apple
