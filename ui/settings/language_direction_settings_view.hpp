// The language tab's section: source and target pickers with their marks, the catalog's status,
// the speech-asset and translation-pair downloads, and the notes on the stored direction.
#pragma once

#include "core/language/language_direction.hpp"
#include "engines/apple/assets/asset_preparation.hpp"
#include "engines/apple/readiness/model_readiness_coordinator.hpp"
#include "platform/packages/package_installer.hpp"
#include "runtime/task.hpp"
#include "state/app_state/app_state.hpp"
#include "state/presentation/settings/language_settings.hpp"
#include "ui/binding/observation_binding.hpp"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace velmora::ui {

// Installs the translation pair of a direction; a failure throws (PackageInstallError from a
// package service), and the section says so. Absent: "下載" does nothing.
using TranslationPairInstall = std::function<runtime::Awaitable<void>(core::LanguageDirection)>;

// The Apertium pair's Debian package through `installer`; a pair without a known package fails as
// packageNotFound, a missing installer as serviceUnavailable.
TranslationPairInstall packageTranslationPairInstall(std::shared_ptr<platform::packages::PackageInstaller> installer);

// What the section needs besides the state: the pair installs and, after one, the asset
// preparation and readiness it runs again (both optional).
struct LanguageSettingsServices {
    TranslationPairInstall installPair;
    std::shared_ptr<engines::apple::AssetPreparation> assetPreparation;
    std::shared_ptr<engines::apple::ModelReadinessCoordinating> readiness;
};

class LanguageDirectionSettingsView final : public QWidget {
public:
    LanguageDirectionSettingsView(std::shared_ptr<state::AppState> appState, LanguageSettingsServices services,
                                  QWidget* parent = nullptr);

    // The pair whose install runs (the pending download configuration).
    std::optional<core::LanguageDirection> pendingPair() const
    {
        return pairInstall_.phase == state::settings::PairInstallPhase::installing ? installPair_ : std::nullopt;
    }
    // The running pair download, while there is one (tests).
    const std::optional<runtime::Task<void>>& pairTask() const { return pairTask_; }

private:
    void refresh();
    void requestTranslationPairDownload(const core::SupportedLanguageEntry& entry);

    std::shared_ptr<state::AppState> appState_;
    LanguageSettingsServices services_;
    // The pair this section installs or last failed to install, and how that stands.
    std::optional<core::LanguageDirection> installPair_;
    state::settings::PairInstallStatus pairInstall_;
    std::optional<runtime::Task<void>> pairTask_;
    std::optional<runtime::Task<void>> cancelTask_;

    QLabel* catalogStatus_ = nullptr;
    QLabel* repairWarning_ = nullptr;
    QComboBox* sourcePicker_ = nullptr;
    QWidget* speechRow_ = nullptr;
    QProgressBar* speechProgress_ = nullptr;
    QLabel* speechText_ = nullptr;
    QPushButton* speechButton_ = nullptr;
    QComboBox* targetPicker_ = nullptr;
    QWidget* pairRow_ = nullptr;
    QProgressBar* pairProgress_ = nullptr;
    QLabel* pairText_ = nullptr;
    QPushButton* pairButton_ = nullptr;
    QLabel* validation_ = nullptr;
    QLabel* savedNote_ = nullptr;
    QLabel* gateMessage_ = nullptr;
    std::unique_ptr<ObservationBinding<state::AppStateProperty>> binding_;
};

}  // namespace velmora::ui
