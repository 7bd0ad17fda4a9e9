// The "help" window: the built-in user guide under a header, its sections in one scroll view whose
// current section heading stays pinned at the top (pushed up by the next heading), and the privacy
// note; an empty-content view when there are no sections.
#pragma once

#include "state/presentation/windows/help_content.hpp"

#include <QWidget>

#include <vector>

class QLabel;
class QScrollArea;

namespace velmora::ui {

class HelpWindow : public QWidget {
public:
    // `markerWidth` <= 0: 18 scaled by the callout font's size over its default.
    explicit HelpWindow(std::vector<presentation::HelpSection> sections = presentation::builtInHelpSections(),
                        double markerWidth = 0, QWidget* parent = nullptr);

    // The pinned heading strip: the section it shows and its top edge in the viewport.
    QWidget* pinnedHeading() const { return pinned_; }
    QScrollArea* scrollArea() const { return scroll_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* makeHeading(const presentation::HelpSection& section);
    void updatePinnedHeading();

    std::vector<presentation::HelpSection> sections_;
    std::vector<QWidget*> headings_;
    QScrollArea* scroll_ = nullptr;
    QWidget* pinned_ = nullptr;
    QLabel* pinnedSymbol_ = nullptr;
    QLabel* pinnedTitle_ = nullptr;
    int pinnedIndex_ = -1;
};

}  // namespace velmora::ui
