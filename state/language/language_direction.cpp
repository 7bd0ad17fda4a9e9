#include "core/language/language_keys.hpp"
#include "models/document/direction_compatibility.hpp"
#include "platform/log/log.hpp"
#include "runtime/main_thread.hpp"
#include "state/language/language_controller.hpp"

#include <algorithm>

namespace velmora::state {

namespace {

constexpr std::string_view sameLanguageText = "來源語系與目標語系必須是不同語言。";

std::string key(const core::LanguageTag& tag) { return core::languageIdentityKey(tag.rawValue); }

}  // namespace

std::string directionKey(const core::LanguageDirection& direction)
{
    return key(direction.source) + "->" + key(direction.target);
}

std::shared_ptr<LanguageController> LanguageController::make(Dependencies dependencies)
{
    return std::shared_ptr<LanguageController>(new LanguageController(std::move(dependencies)));
}

LanguageController::LanguageController(Dependencies dependencies)
    : dependencies_(std::move(dependencies)), model_(dependencies_.model)
{
}

// ---- Direction ----

void LanguageController::setLanguageDirection(const core::LanguageTag& source, const core::LanguageTag& target)
{
    runtime::MainThread::assertCurrent();
    if (!core::LanguageTag::isWellFormed(source.rawValue) || !core::LanguageTag::isWellFormed(target.rawValue) ||
        key(source) == key(target)) {
        model_->setLanguageDirectionValidationMessage(std::string(sameLanguageText));
        return;
    }
    model_->setLanguageDirectionValidationMessage(std::nullopt);
    const core::LanguageDirection direction{source, target};
    const auto& current = model_->languageDirection();
    const bool changed = current.source.rawValue != source.rawValue || current.target.rawValue != target.rawValue;

    // In force at once for every reader of the settings; their saver writes it.
    if (const auto written = core::Preferences(dependencies_.defaults, core::Preferences::Writes::deferred)
                                 .saveLanguageDirection(direction);
        !written)
        log::error(log::Category::assets, "language direction not saved; code={}", written.error().value());
    model_->setLanguageDirection(direction);
    model_->updateLanguageDirectionNeedsRepair(translationServesAnyLanguage());

    if (changed) {
        if (dependencies_.revalidation)
            dependencies_.revalidation->directionDidChange();
        if (dependencies_.resetStallRecovery)
            dependencies_.resetStallRecovery();
        prepareAssetsForDirection();
        if (dependencies_.screenTranslation)
            dependencies_.screenTranslation->translationConfigurationDidChange();
    }
    copyReadiness(true);
    if (dependencies_.revalidation)
        dependencies_.revalidation->startSweep();
}

void LanguageController::setSourceLanguage(const core::LanguageTag& source)
{
    const auto current = model_->languageDirection();
    if (key(source) == key(current.target))
        setLanguageDirection(source, current.source);
    else
        setLanguageDirection(source, current.target);
}

void LanguageController::setTargetLanguage(const core::LanguageTag& target)
{
    const auto current = model_->languageDirection();
    if (key(target) == key(current.source))
        setLanguageDirection(current.target, target);
    else
        setLanguageDirection(current.source, target);
}

std::optional<core::LanguageDirection> LanguageController::effectiveLanguageDirection() const
{
    if (model_->isCapturing() && model_->activeModelSnapshot())
        return model_->activeModelSnapshot()->direction();
    return std::nullopt;
}

std::optional<core::SupportedLanguageEntry> LanguageController::reverseDirectionEntry() const
{
    const auto& snapshot = model_->languageCatalogSnapshot();
    if (!snapshot)
        return std::nullopt;
    const auto& direction = model_->languageDirection();
    const auto targets = snapshot->targetsBySourceKey.find(key(direction.target));
    if (targets == snapshot->targetsBySourceKey.end())
        return std::nullopt;
    const auto sourceKey = key(direction.source);
    const auto found =
        std::ranges::find_if(targets->second, [&](const auto& entry) { return key(entry.tag) == sourceKey; });
    if (found == targets->second.end())
        return std::nullopt;
    return *found;
}

// ---- The gate ----

LanguageController::Judged LanguageController::judgedSelections() const
{
    if (const auto* store = dependencies_.profileStore) {
        using S = models::ModelProfileDocumentState;
        if (const auto* ready = std::get_if<S::Ready>(&store->document().value))
            return {ready->document.stageSelections, ready->document.profiles};
    }
    return {models::StageSelections::appleDefault(), {}};
}

std::optional<models::DirectionCompatibilityIssue> LanguageController::evaluateGate() const
{
    const auto judged = judgedSelections();
    const auto& direction = model_->languageDirection();
    const auto& snapshot = model_->languageCatalogSnapshot();
    return models::evaluateDirectionCompatibility(judged.selections, judged.profiles, direction.source,
                                                  direction.target, snapshot ? &*snapshot : nullptr);
}

std::optional<LanguageDirectionGatePresentation> LanguageController::currentLanguageDirectionGate() const
{
    if (const auto issue = evaluateGate())
        return makeLanguageDirectionGatePresentation(*issue);
    return std::nullopt;
}

runtime::Awaitable<bool> LanguageController::languageDirectionBlocksStart()
{
    runtime::MainThread::assertCurrent();
    auto self = shared_from_this();
    const auto& direction = model_->languageDirection();
    // The default direction needs no fresh asset states: its built-ins are judged as they are.
    if (!(direction.source.rawValue == "en" && direction.target.rawValue == "zh-Hant")) {
        auto refreshing = refreshLanguageCatalog();
        co_await std::move(refreshing);
    }
    if (const auto issue = evaluateGate()) {
        auto presentation = makeLanguageDirectionGatePresentation(*issue);
        model_->setStatusMessage(presentation.message);
        model_->setLanguageDirectionGateBlock(std::move(presentation));
        co_return true;
    }
    model_->setLanguageDirectionGateBlock(std::nullopt);
    co_return false;
}

bool LanguageController::canStartCapture() const
{
    if (const auto& picker = dependencies_.sourcePicker;
        picker && picker->draftSelection().mode() != picker->selectedMode())
        return false;
    if (dependencies_.readiness) {
        const auto& readiness = model_->readinessState();
        if (!readiness || readiness->kind != engines::apple::ModelReadinessState::Kind::ready)
            return false;
    } else {
        if (!dependencies_.assetPreparation || !dependencies_.assetPreparation->state().isReady())
            return false;
        using L = models::ModelProfileLoadStatus;
        const auto status = model_->modelProfileLoadStatus();
        if (dependencies_.profileStore && status != L::missing && status != L::valid)
            return false;
    }
    return !model_->isCapturing();
}

// ---- Shared steps ----

void LanguageController::prepareAssetsForDirection()
{
    if (dependencies_.assetPreparation)
        dependencies_.assetPreparation->prepare(model_->languageDirection());
}

void LanguageController::copyReadiness(bool reevaluate)
{
    const auto& readiness = dependencies_.readiness;
    if (!readiness)
        return;
    if (reevaluate)
        readiness->reevaluate();
    model_->setReadinessState(readiness->state());
}

}  // namespace velmora::state
