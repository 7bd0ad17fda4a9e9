// The "release-notes" window: the release history newest first, one card per release with its
// notes under category badges, the installed release marked. Badges take the light or dark tints
// and recolour when the application's palette changes.
#pragma once

#include "state/presentation/windows/release_catalog.hpp"

#include <QWidget>

#include <optional>
#include <vector>

class QLabel;

namespace velmora::ui {

class ReleaseNotesWindow : public QWidget {
public:
    ReleaseNotesWindow(std::vector<presentation::ReleaseNote> releases,
                       std::optional<presentation::ReleaseVersion> currentVersion, QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    struct Badge {
        QLabel* label = nullptr;
        presentation::ChangeCategory category;
    };
    void recolourBadges();

    std::vector<Badge> badges_;
};

}  // namespace velmora::ui
