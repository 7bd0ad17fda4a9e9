// The audio source picker and the provider failure recovery card in fixture states, at the
// control panel's width.

#include "app/qt_main_executor.hpp"
#include "app/shots/shot_registry.hpp"
#include "ui/panel/recovery_view.hpp"
#include "ui/panel/source_picker_view.hpp"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <functional>

namespace velmora::shots {

namespace {

using capture::AudioSourceMode;
using capture::AudioSourceSelection;
using capture::MicrophoneSourceReference;
using capture::SourceAvailability;
using Action = providers::ModelProviderRecoveryAction;

constexpr std::string_view pickerStates[] = {"picker-expanded",        "pending-switch",      "empty",
                                             "recovery-restore-only",  "recovery-with-retry", "permission-recovery",
                                             "permission-no-settings", "capturing",           "switched",
                                             "switched-other-mode",    "held-update",         "held-update-released"};

constexpr int panelWidth = 360;

capture::LogicalApplicationCandidate application(std::string bundle, std::string name,
                                                 std::optional<std::string> disambiguation = {})
{
    capture::LogicalApplicationCandidate candidate;
    candidate.reference = {bundle, name};
    candidate.displayName = std::move(name);
    candidate.disambiguationText = std::move(disambiguation);
    return candidate;
}

capture::MicrophoneCandidate microphone(std::string uid, std::string name, std::optional<std::string> manufacturer,
                                        capture::TransportKind transport)
{
    capture::MicrophoneCandidate candidate;
    candidate.reference = MicrophoneSourceReference::device(uid, name);
    candidate.displayName = std::move(name);
    candidate.manufacturer = std::move(manufacturer);
    candidate.transportKind = transport;
    return candidate;
}

// Eight applications, two pairs of them named alike; two headsets named alike.
capture::SourceCatalogSnapshot catalog()
{
    capture::SourceCatalogSnapshot snapshot;
    snapshot.generation = 3;
    snapshot.applications = {
        application("org.mozilla.firefox", "Firefox"),
        application("org.mozilla.firefox.flatpak", "Firefox", "Flatpak"),
        application("org.videolan.VLC", "VLC media player"),
        application("com.spotify.Client", "Spotify"),
        application("org.gnome.Rhythmbox3", "Rhythmbox"),
        application("org.kde.elisa", "Elisa"),
        application("us.zoom.Zoom", "Zoom"),
        application("com.github.zoom-beta", "Zoom"),
    };
    snapshot.applications[6].availability = SourceAvailability::unavailable(std::nullopt);
    snapshot.microphones = {
        microphone("usb-acme", "USB Headset", "Acme", capture::TransportKind::usb),
        microphone("usb-other", "USB Headset", std::nullopt, capture::TransportKind::usb),
        microphone("alsa-builtin", "Built-in Microphone", "Intel", capture::TransportKind::builtIn)};
    snapshot.systemDefaultMicrophone = {MicrophoneSourceReference::device("usb-acme"), "USB Headset",
                                        SourceAvailability::available()};
    return snapshot;
}

// `whenShown` acts on the content once it is shown and laid out, before the picture is taken.
int save(QWidget& content, const std::filesystem::path& output, std::string_view state,
         const std::function<void()>& whenShown = {})
{
    QWidget frame;
    frame.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&frame);
    layout->setContentsMargins(12, 12, 12, 12);
    content.setParent(&frame);
    layout->addWidget(&content);
    layout->addStretch(1);
    frame.setFixedWidth(panelWidth + 24);
    frame.show();
    QApplication::processEvents();
    QApplication::processEvents();
    const int width = frame.width();
    frame.setFixedHeight(frame.hasHeightForWidth() ? frame.heightForWidth(width) : frame.sizeHint().height());
    QApplication::processEvents();
    if (whenShown) {
        whenShown();
        QApplication::processEvents();
        QApplication::processEvents();
        frame.setFixedHeight(frame.hasHeightForWidth() ? frame.heightForWidth(width) : frame.sizeHint().height());
        QApplication::processEvents();
    }
    const QImage image = frame.grab().toImage();
    content.setParent(nullptr);
    if (!image.save(QString::fromStdString(output.string()), "PNG")) {
        fmt::print(stderr, "shot picker: cannot write {}\n", output.string());
        return 1;
    }
    fmt::print("{}: picker {} ({}x{})\n", output.string(), state, image.width(), image.height());
    return 0;
}

int renderPicker(std::string_view state, const std::filesystem::path& output)
{
    auto main = app::bindMainExecutorToQt(*qApp);
    if (state.starts_with("recovery")) {
        state::AppState::Services services;
        services.model = {main, std::make_shared<runtime::MonotonicClock>(), nullptr, nullptr,
                          core::LanguageDirection::defaultDirection()};
        auto appState = state::AppState::make(std::move(services));
        providers::ModelProviderFailure failure;
        failure.profileID = {"openai.realtime"};
        failure.providerID = {"openai"};
        if (state == "recovery-restore-only") {
            failure.stage = models::ModelStage::translation;
            failure.recoveryAction = Action::restoreAppleDefault;
            failure.userMessage = "目前選定的翻譯模型已無法使用，可恢復為本機預設後繼續。";
        } else {
            failure.stage = models::ModelStage::transcription;
            failure.recoveryAction = Action::retrySession;
            failure.userMessage = "雲端語音識別服務暫時沒有回應，已停止本次字幕。請稍後重試，或改用本機模型。";
            appState->model().setActiveProviderFailure(failure);
            appState->model().setActiveProviderFailurePresentation(state::ProviderFailurePresentation{
                "語音識別服務暫時無法使用", "OpenAI · gpt-4o-transcribe", "代碼：serviceUnavailable（503）",
                "已自動重試 2 次，仍然失敗。", "最後一段語音可能沒有轉成字幕。", "已送出的音訊仍可能計費。", "重試"});
        }
        struct NoOperations final : state::ProviderRecoveryOperations {
            void restoreAppleDefault(models::ModelStage) override { }
            std::optional<state::ModelAvailabilityRetryPlan> makeAvailabilityCheckRequest(const models::ModelProfileID&,
                                                                                          models::ModelStage) override
            {
                return std::nullopt;
            }
            runtime::Awaitable<void> performAvailabilityRetry(state::ModelAvailabilityRetryPlan) override { co_return; }
        };
        ui::ProviderFailureRecoveryView card(appState, std::make_shared<NoOperations>(), failure);
        return save(card, output, state);
    }

    auto model = std::make_shared<state::AudioSourceSelectionViewModel>();
    ui::AudioSourceSelectionView::Callbacks callbacks{
        .onSelectMode = [](AudioSourceMode) {},
        .onSelect = [](const AudioSourceSelection&) {},
        .onRefresh = [] {},
        .onRecoveryAction = [](core::PermissionRecoveryAction) {},
        .onConfirmSwitch = [] {},
        .onCancelSwitch = [] {},
        // A GNOME desktop, except in the state without sound settings to open.
        .recoveryTitle =
            [state](core::PermissionRecoveryAction) {
                return state == "permission-no-settings" ? std::optional<std::string>()
                                                         : std::optional<std::string>("前往「音效」設定");
            }};
    auto snapshot = catalog();
    if (state.starts_with("held-update")) {
        // The rows write the model, as the panel's owner does.
        callbacks.onSelect = [model](const AudioSourceSelection& selection) {
            model->setDraftSelection(selection);
            model->setSelectedMode(selection.mode());
        };
        model->applyCatalogSnapshot(snapshot);
        model->setSelectedMode(AudioSourceMode::microphone);
    } else if (state == "picker-expanded") {
        model->applyCatalogSnapshot(snapshot);
        model->setSelectedMode(AudioSourceMode::application);
        model->setDraftSelection(AudioSourceSelection::application({"org.mozilla.firefox.flatpak", "Firefox"}));
    } else if (state == "pending-switch") {
        model->applyCatalogSnapshot(snapshot);
        const auto vlc = AudioSourceSelection::application({"org.videolan.VLC", "VLC media player"});
        const auto systemDefault = AudioSourceSelection::microphone(MicrophoneSourceReference::systemDefault());
        model->setActiveSummary(state::ActiveSourceSummary{vlc, "VLC media player", std::nullopt});
        model->setDraftSelection(systemDefault);
        model->setSelectedMode(AudioSourceMode::microphone);
        model->setPendingSummary(state::ActiveSourceSummary{systemDefault, "系統預設麥克風", "USB Headset"});
    } else if (state == "capturing") {
        // Captions run on VLC; its row is chosen, the others would ask for a switch.
        model->applyCatalogSnapshot(snapshot);
        const auto vlc = AudioSourceSelection::application({"org.videolan.VLC", "VLC media player"});
        model->setActiveSummary(state::ActiveSourceSummary{vlc, "VLC media player", std::nullopt});
        model->setDraftSelection(vlc);
        model->setSelectedMode(AudioSourceMode::application);
    } else if (state.starts_with("switched")) {
        // Switched from VLC to the headset; then, in the second state, the App mode is chosen.
        model->applyCatalogSnapshot(snapshot);
        const auto headset = AudioSourceSelection::microphone(MicrophoneSourceReference::device("usb-acme"));
        model->setActiveSummary(state::ActiveSourceSummary{headset, "USB Headset", std::nullopt});
        model->setDraftSelection(headset);
        model->setSelectedMode(state == "switched" ? AudioSourceMode::microphone : AudioSourceMode::application);
        model->setSwitchState(capture::SourceSwitchState::completed(capture::SourceControlOperationKind::explicitSwitch,
                                                                    capture::SafeSourceKind::microphoneDevice));
    } else if (state.starts_with("permission")) {
        // The microphone's access was refused: its rows cannot be chosen.
        snapshot.microphonePermission = SourceAvailability::permissionRequired();
        model->applyCatalogSnapshot(snapshot);
        model->setSelectedMode(AudioSourceMode::microphone);
    } else {
        snapshot.applications.clear();
        model->applyCatalogSnapshot(snapshot);
        model->setSelectedMode(AudioSourceMode::application);
    }
    ui::AudioSourceSelectionView view(model, callbacks);
    view.setReduceMotion(true);
    view.toggleExpanded();
    if (!state.starts_with("held-update"))
        return save(view, output, state);
    // The built-in microphone's row held down by the pointer while a microphone is plugged in,
    // which the catalog lists first; then, in the second state, released.
    return save(view, output, state, [&] {
        QPushButton* held = nullptr;
        for (auto* row : view.findChildren<QPushButton*>(QStringLiteral("audioSource.microphoneRow")))
            if (row->accessibleName() == QStringLiteral("Built-in Microphone"))
                held = row;
        if (held == nullptr)
            return;
        const QPointF at = held->rect().center();
        const QPointF global = held->mapToGlobal(at);
        QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(held, &press);
        auto renewed = catalog();
        renewed.generation = 4;
        renewed.microphones.insert(
            renewed.microphones.begin(),
            microphone("usb-yeti", "Yeti Stereo Microphone", "Blue", capture::TransportKind::usb));
        model->applyCatalogSnapshot(renewed);
        QApplication::processEvents();
        if (state == "held-update-released") {
            QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(held, &release);
        }
    });
}

}  // namespace

extern const ShotKind pickerShot{"picker", pickerStates, renderPicker};

}  // namespace velmora::shots
