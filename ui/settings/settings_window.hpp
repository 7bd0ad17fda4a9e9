// The settings window: subtitle display, language direction, usage and prices, and (with an update
// coordinator) updates, each a tab. It keeps no settings of its own: every control writes the
// application state or the update coordinator, which persist them. Showing a tab loads what it
// needs: the language tab refreshes the language catalog each time, the usage tab loads usage and
// then prices once per window.
#pragma once

#include "state/app_state/app_state.hpp"
#include "state/presentation/settings/settings_tab.hpp"
#include "ui/settings/language_direction_settings_view.hpp"
#include "ui/settings/update_settings_control.hpp"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

class QTabWidget;

namespace velmora::ui {

class SettingsWindow final : public QWidget {
public:
    struct Options {
        std::shared_ptr<state::AppState> appState;
        // The language tab's translation-pair installs and what runs after one.
        LanguageSettingsServices language;
        // Absent: no updates tab, and a request for it opens the first tab.
        std::shared_ptr<UpdateSettingsControl> updates;
        state::SettingsTab selection = state::SettingsTab::display;
        // Told each tab the user selects, so that the panel's choice and the window's agree.
        std::function<void(state::SettingsTab)> selectionChanged;
    };

    explicit SettingsWindow(Options options);
    ~SettingsWindow() override;

    state::SettingsTab selection() const { return selection_; }
    // Shows the tab (the panel chose it) and loads its data.
    void setSelection(state::SettingsTab tab);
    bool hasLoadedUsageAndPricing() const { return hasLoadedUsageAndPricing_; }
    int tabCount() const;

private:
    void loadTabData();
    void tabChosen(int index);

    Options options_;
    QTabWidget* tabs_ = nullptr;
    state::SettingsTab selection_;
    bool hasLoadedUsageAndPricing_ = false;
    // A load stops at its next check once another tab's load has started or the window is gone.
    std::uint64_t loadGeneration_ = 0;
};

}  // namespace velmora::ui
