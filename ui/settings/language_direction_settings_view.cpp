#include "ui/settings/language_direction_settings_view.hpp"

#include "core/language/language_keys.hpp"
#include "platform/translation/language_availability.hpp"
#include "state/model_selection/model_selection.hpp"
#include "state/presentation/settings/language_settings.hpp"
#include "ui/settings/settings_style.hpp"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::ui {

using namespace settings_style;
namespace texts = state::settings;

TranslationPairInstall packageTranslationPairInstall(std::shared_ptr<platform::packages::PackageInstaller> installer)
{
    return [installer](core::LanguageDirection pair) -> runtime::Awaitable<void> {
        const platform::translation::LanguageAvailability availability;
        auto package = availability.pairPackage(pair.source.rawValue, pair.target.rawValue);
        using platform::packages::PackageInstallError;
        using platform::packages::PackageInstallErrorCode;
        if (!package)
            throw PackageInstallError(PackageInstallErrorCode::packageNotFound);
        if (!installer)
            throw PackageInstallError(PackageInstallErrorCode::serviceUnavailable);
        auto installing = installer->install(*package, {});
        co_await std::move(installing);
    };
}

namespace {

QPushButton* miniButton(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setAutoDefault(false);
    QFont font = button->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    button->setFont(font);
    return button;
}

state::settings::PairInstallPhase pairInstallPhase(platform::packages::PackageInstallErrorCode code)
{
    using C = platform::packages::PackageInstallErrorCode;
    using P = state::settings::PairInstallPhase;
    switch (code) {
    case C::notAuthorized: return P::refused;
    case C::packageNotFound: return P::notFound;
    case C::serviceUnavailable: return P::noService;
    case C::transactionFailed:
    case C::outcomeUnknown: break;
    }
    return P::failed;
}

bool sameLanguages(const core::LanguageDirection& a, const core::LanguageDirection& b)
{
    return core::languageIdentityKey(a.source.rawValue) == core::languageIdentityKey(b.source.rawValue) &&
        core::languageIdentityKey(a.target.rawValue) == core::languageIdentityKey(b.target.rawValue);
}

void fill(QComboBox* picker, const texts::LanguagePicker& rows)
{
    const QSignalBlocker blocker(picker);
    picker->clear();
    for (const auto& row : rows.rows)
        picker->addItem(qt(row.label), qt(row.tag));
    picker->setCurrentIndex(picker->findData(qt(rows.selectedTag)));
}

}  // namespace

LanguageDirectionSettingsView::LanguageDirectionSettingsView(std::shared_ptr<state::AppState> appState,
                                                             LanguageSettingsServices services, QWidget* parent)
    : QWidget(parent), appState_(std::move(appState)), services_(std::move(services))
{
    setObjectName("language.section");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    catalogStatus_ = makeLabel({}, Tone::secondary, true, this);
    catalogStatus_->setObjectName("language.catalogStatus");
    repairWarning_ = makeLabel(QStringLiteral("⚠ ") + qt(texts::repairWarningText), Tone::warning, false, this);
    repairWarning_->setObjectName("language.repairWarning");

    auto* sourceForm = new QFormLayout;
    sourcePicker_ = new QComboBox(this);
    sourcePicker_->setObjectName("language.source");
    sourceForm->addRow(QStringLiteral("來源語系"), sourcePicker_);

    speechRow_ = new QWidget(this);
    speechRow_->setObjectName("language.speechAssets");
    auto* speech = new QHBoxLayout(speechRow_);
    speech->setContentsMargins(0, 0, 0, 0);
    speech->setSpacing(6);
    speechProgress_ = new QProgressBar(speechRow_);
    speechProgress_->setRange(0, 1000);
    speechProgress_->setTextVisible(false);
    speechProgress_->setFixedWidth(120);
    speechText_ = makeLabel({}, Tone::secondary, false, speechRow_);
    speechText_->setWordWrap(false);
    speechButton_ = miniButton({}, speechRow_);
    speechButton_->setObjectName("language.speechAssets.button");
    speech->addWidget(speechProgress_, 0, Qt::AlignVCenter);
    speech->addWidget(speechText_, 0, Qt::AlignVCenter);
    speech->addWidget(speechButton_, 0, Qt::AlignVCenter);
    speech->addStretch();

    auto* targetForm = new QFormLayout;
    targetPicker_ = new QComboBox(this);
    targetPicker_->setObjectName("language.target");
    targetForm->addRow(QStringLiteral("目標語系"), targetPicker_);

    pairRow_ = new QWidget(this);
    pairRow_->setObjectName("language.pair");
    auto* pair = new QHBoxLayout(pairRow_);
    pair->setContentsMargins(0, 0, 0, 0);
    pair->setSpacing(6);
    // The package service shows no progress of its own: the bar only says that the install runs.
    pairProgress_ = new QProgressBar(pairRow_);
    pairProgress_->setRange(0, 0);
    pairProgress_->setTextVisible(false);
    pairProgress_->setFixedWidth(120);
    pairText_ = makeLabel({}, Tone::secondary, false, pairRow_);
    pairText_->setObjectName("language.pair.text");
    pairButton_ = miniButton(QStringLiteral("下載"), pairRow_);
    pairButton_->setObjectName("language.pair.download");
    pair->addWidget(pairProgress_, 0, Qt::AlignVCenter);
    pair->addWidget(pairText_, 0, Qt::AlignVCenter);
    pair->addWidget(pairButton_, 0, Qt::AlignVCenter);
    pair->addStretch();

    validation_ = makeLabel({}, Tone::error, false, this);
    validation_->setObjectName("language.validation");
    savedNote_ = makeLabel(qt(texts::savedNoteText), Tone::warning, false, this);
    savedNote_->setObjectName("language.savedNote");
    gateMessage_ = makeLabel({}, Tone::warning, false, this);
    gateMessage_->setObjectName("language.gate");

    column->addWidget(catalogStatus_);
    column->addWidget(repairWarning_);
    column->addLayout(sourceForm);
    column->addWidget(speechRow_);
    column->addLayout(targetForm);
    column->addWidget(pairRow_);
    column->addWidget(validation_);
    column->addWidget(savedNote_);
    column->addWidget(gateMessage_);

    // The pickers pass the chosen tag to the state, which decides the pair (and swaps); a refused
    // choice snaps back on the next refresh.
    connect(sourcePicker_, &QComboBox::activated, this, [this](int index) {
        appState_->chooseSourceLanguage({sourcePicker_->itemData(index).toString().toStdString()});
        refresh();
    });
    connect(targetPicker_, &QComboBox::activated, this, [this](int index) {
        appState_->chooseTargetLanguage({targetPicker_->itemData(index).toString().toStdString()});
        refresh();
    });
    connect(speechButton_, &QPushButton::clicked, this, [this] {
        const auto& language = appState_->language();
        const auto& model = appState_->model();
        const auto entry = texts::currentSourceEntry(model.languageCatalogSnapshot(), model.languageDirection());
        const auto row = texts::speechAssetRow(entry);
        if (!language || !row)
            return;
        if (row->kind != texts::SpeechAssetRow::Kind::downloading) {
            language->startLanguageAssetDownload(entry->tag);
            return;
        }
        std::weak_ptr<state::LanguageController> weak = language;
        cancelTask_ =
            runtime::Task<void>::spawn(model.mainExecutor(), [weak, tag = entry->tag]() -> runtime::Awaitable<void> {
                auto controller = weak.lock();
                if (!controller)
                    co_return;
                auto cancelling = controller->cancelLanguageAssetDownload(tag);
                co_await std::move(cancelling);
            });
    });
    connect(pairButton_, &QPushButton::clicked, this, [this] {
        const auto& model = appState_->model();
        if (const auto entry = texts::currentTargetEntry(model.languageCatalogSnapshot(), model.languageDirection());
            texts::offersPairDownload(entry))
            requestTranslationPairDownload(*entry);
    });

    using P = state::AppStateProperty;
    binding_ = std::make_unique<ObservationBinding<P>>(
        appState_->model().observation(),
        std::vector<P>{P::languageCatalogSnapshot, P::languageDirectionNeedsRepair, P::languageDirection,
                       P::languageDirectionValidationMessage, P::isCapturing, P::activeModelSnapshot,
                       P::modelSelectionRevision, P::modelProfileLoadStatus},
        this, [this] { refresh(); });
    refresh();
}

void LanguageDirectionSettingsView::refresh()
{
    const auto& model = appState_->model();
    const auto& snapshot = model.languageCatalogSnapshot();
    const auto& direction = model.languageDirection();
    const auto& language = appState_->language();

    if (const auto line = texts::catalogStatusLine(snapshot)) {
        catalogStatus_->setText((line->isWarning ? QStringLiteral("◷ ") : QStringLiteral("↻ ")) + qt(line->text));
        setTone(catalogStatus_, line->isWarning ? Tone::warning : Tone::secondary);
        catalogStatus_->show();
    } else {
        catalogStatus_->hide();
    }
    repairWarning_->setVisible(model.languageDirectionNeedsRepair());

    const auto swap = language ? language->reverseDirectionEntry() : std::nullopt;
    const auto pickers = texts::languagePickers(snapshot, direction, swap, core::languageDisplayName,
                                                model.languageDirectionIsUntouchedDefault(),
                                                language != nullptr && language->translationServesAnyLanguage());
    fill(sourcePicker_, pickers.source);
    fill(targetPicker_, pickers.target);

    if (const auto row = texts::speechAssetRow(texts::currentSourceEntry(snapshot, direction))) {
        const bool downloading = row->kind == texts::SpeechAssetRow::Kind::downloading;
        speechProgress_->setVisible(downloading);
        speechProgress_->setValue(static_cast<int>(texts::downloadPercent(row->progress) * 10));
        speechText_->setText(qt(row->text));
        setTone(speechText_, row->kind == texts::SpeechAssetRow::Kind::failed ? Tone::warning : Tone::secondary);
        speechButton_->setText(qt(row->button));
        speechRow_->show();
    } else {
        speechRow_->hide();
    }

    const bool installsThisPair = installPair_ && sameLanguages(*installPair_, direction);
    if (const auto row = texts::pairRow(texts::currentTargetEntry(snapshot, direction),
                                        installsThisPair ? std::optional(pairInstall_) : std::nullopt)) {
        const bool failed = row->kind == texts::PairRow::Kind::failed;
        pairProgress_->setVisible(row->kind == texts::PairRow::Kind::installing);
        pairText_->setText(qt(row->text));
        pairText_->setWordWrap(failed);
        setTone(pairText_, failed ? Tone::warning : Tone::secondary);
        // A failure's advice wraps beside its button; the other texts keep their width.
        pairText_->setSizePolicy(failed ? QSizePolicy::Expanding : QSizePolicy::Preferred, QSizePolicy::Preferred);
        pairButton_->setText(qt(row->button));
        pairButton_->setVisible(!row->button.empty());
        pairRow_->show();
    } else {
        pairRow_->hide();
    }

    const auto& message = model.languageDirectionValidationMessage();
    validation_->setText(message ? QString::fromStdString(*message) : QString());
    validation_->setVisible(message.has_value());

    savedNote_->setVisible(
        texts::showsSavedNote(language ? language->effectiveLanguageDirection() : std::nullopt, direction));

    const auto gate = language ? language->currentLanguageDirectionGate() : std::nullopt;
    std::optional<std::string> adopting;
    if (const auto* selected = gate
            ? std::get_if<models::DirectionCompatibilityIssue::UnsupportedBySelectedModel>(&gate->issue.value)
            : nullptr) {
        const auto serving = appState_->modelSelection().profilesServingDirection(selected->stage);
        const auto* store = appState_->profileStore();
        if (const auto profile = !serving.empty() && store ? store->profile(serving.front()) : std::nullopt)
            adopting = profile->displayName;
    }
    gateMessage_->setText(gate ? QStringLiteral("⚠ ") + qt(texts::languageGateText(gate->message, adopting))
                               : QString());
    gateMessage_->setVisible(gate.has_value());
}

void LanguageDirectionSettingsView::requestTranslationPairDownload(const core::SupportedLanguageEntry& entry)
{
    const auto source = appState_->model().languageDirection().source;
    if (!core::localeLanguage(source.rawValue) || !core::localeLanguage(entry.tag.rawValue))
        return;
    const core::LanguageDirection pair{source, entry.tag};
    // A press while this pair's install is pending does nothing.
    if (pendingPair() == pair || !services_.installPair)
        return;
    installPair_ = pair;
    pairInstall_ = {state::settings::PairInstallPhase::installing,
                    platform::translation::LanguageAvailability()
                        .pairPackage(pair.source.rawValue, pair.target.rawValue)
                        .value_or(std::string())};
    refresh();
    QPointer<LanguageDirectionSettingsView> guard(this);
    std::weak_ptr<state::AppState> weakState = appState_;
    pairTask_ =
        runtime::Task<void>::spawn(appState_->model().mainExecutor(),
                                   [guard, weakState, pair, services = services_]() -> runtime::Awaitable<void> {
                                       // The package service shows no failure: the row keeps saying it.
                                       std::optional<state::settings::PairInstallPhase> failure;
                                       try {
                                           auto installing = services.installPair(pair);
                                           co_await std::move(installing);
                                       } catch (const runtime::CancellationError&) {
                                           throw;
                                       } catch (const platform::packages::PackageInstallError& error) {
                                           failure = pairInstallPhase(error.code());
                                       } catch (...) {
                                           failure = state::settings::PairInstallPhase::failed;
                                       }
                                       if (guard && guard->installPair_ == pair) {
                                           if (failure)
                                               guard->pairInstall_.phase = *failure;
                                           else
                                               guard->installPair_.reset();
                                           guard->refresh();
                                       }
                                       auto state = weakState.lock();
                                       if (!state || !state->language())
                                           co_return;
                                       auto language = state->language();
                                       auto refreshing = language->refreshLanguageCatalog();
                                       co_await std::move(refreshing);
                                       if (services.assetPreparation)
                                           services.assetPreparation->prepare(state->model().languageDirection());
                                       if (services.readiness) {
                                           services.readiness->reevaluate();
                                           state->model().setReadinessState(services.readiness->state());
                                       }
                                   });
}

}  // namespace velmora::ui
