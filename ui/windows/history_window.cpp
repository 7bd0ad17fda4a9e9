#include "ui/windows/history_window.hpp"

#include "state/presentation/windows/history_presentation.hpp"
#include "ui/common/content_unavailable_view.hpp"
#include "ui/common/qt_text.hpp"
#include "ui/windows/window_style.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace velmora::ui {

namespace {

namespace history_texts = presentation::history_texts;

// A row's wrapped, selectable text. A label that can be selected lays its whole text out again for
// every height it is asked for, and each change to the list asks every row, more than once and at
// more than one width while the scroll bar comes and goes: unremembered, each new row or
// translation laid out the text of every row before it, a cost that grew with the session. The
// heights hold while the text, the font and the style do.
class RowTextLabel final : public QLabel {
public:
    using QLabel::QLabel;

    int heightForWidth(int width) const override
    {
        if (text() != measuredText_ || font() != measuredFont_) {
            heights_.clear();
            measuredText_ = text();
            measuredFont_ = font();
        }
        const auto known = std::ranges::find(heights_, width, &std::pair<int, int>::first);
        if (known != heights_.end())
            return known->second;
        const int height = QLabel::heightForWidth(width);
        if (heights_.size() == maxWidths)
            heights_.erase(heights_.begin());
        heights_.emplace_back(width, height);
        return height;
    }

protected:
    void changeEvent(QEvent* event) override
    {
        if (event->type() == QEvent::StyleChange)
            heights_.clear();
        QLabel::changeEvent(event);
    }

private:
    static constexpr std::size_t maxWidths = 4;
    mutable QString measuredText_;
    mutable QFont measuredFont_;
    mutable std::vector<std::pair<int, int>> heights_;
};

}  // namespace

HistoryWindow::HistoryWindow(pipeline::CaptionStore& store, std::string timeZoneID, QWidget* parent)
    : QWidget(parent), store_(store), timeZoneID_(std::move(timeZoneID))
{
    setObjectName(QStringLiteral("history"));
    setMinimumSize(440, 320);
    const QPalette colours = palette();
    const QFont base = font();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    pages_ = new QStackedWidget;
    layout->addWidget(pages_);

    auto* empty = new ContentUnavailableView(
        symbolPixmap("clock.arrow.circlepath", 46, secondaryColor(colours), devicePixelRatioF()),
        qt(history_texts::emptyTitle), qt(history_texts::emptyDescription));
    empty->setObjectName(QStringLiteral("history.emptyState"));
    pages_->addWidget(empty);

    scroll_ = new QScrollArea;
    scroll_->setObjectName(QStringLiteral("history.content"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* content = new QWidget;
    auto* section = new QVBoxLayout(content);
    section->setContentsMargins(16, 16, 16, 16);
    section->setSpacing(8);

    auto* header = new QVBoxLayout;
    header->setSpacing(2);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    auto* title = makeStyledLabel(qt(presentation::historySessionTitle()), TextStyle::subheadline,
                                  colours.color(QPalette::WindowText), base);
    QFont titleFont = title->font();
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    titleRow->addWidget(title);
    span_ = makeStyledLabel({}, TextStyle::caption, secondaryColor(colours), base);
    span_->setObjectName(QStringLiteral("history.span"));
    titleRow->addWidget(span_);
    const QColor green(40, 167, 69);
    liveBadge_ = makeStyledLabel(symbolGlyph("waveform") + QStringLiteral(" ") + qt(history_texts::liveBadge),
                                 TextStyle::caption, green, base);
    liveBadge_->setObjectName(QStringLiteral("history.liveBadge"));
    titleRow->addWidget(liveBadge_);
    titleRow->addStretch(1);
    header->addLayout(titleRow);
    sources_ = makeStyledLabel({}, TextStyle::caption, secondaryColor(colours), base);
    sources_->setObjectName(QStringLiteral("history.sources"));
    header->addWidget(sources_);
    header->addWidget(makeDivider());
    section->addLayout(header);

    noSegments_ = makeStyledLabel(qt(history_texts::noSegments), TextStyle::caption, tertiaryColor(colours), base);
    noSegments_->setObjectName(QStringLiteral("history.noSegments"));
    section->addWidget(noSegments_);
    rowsLayout_ = new QVBoxLayout;
    rowsLayout_->setSpacing(8);
    section->addLayout(rowsLayout_);
    section->addStretch(1);
    scroll_->setWidget(content);
    pages_->addWidget(scroll_);

    // The bottom is the default anchor: while the view is there, growth keeps the newest row in view.
    auto* bar = scroll_->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this,
            [this, bar](int value) { followBottom_ = value >= bar->maximum() - 2; });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (followBottom_)
            bar->setValue(maximum);
    });

    binding_.emplace(store_.observation(), std::vector{pipeline::CaptionStore::Property::sessions}, this,
                     [this] { refresh(); });
    refresh();
}

QWidget* HistoryWindow::rowFor(const boost::uuids::uuid& segmentID) const
{
    const auto found = rows_.find(segmentID);
    return found == rows_.end() ? nullptr : found->second.widget;
}

void HistoryWindow::clearRows()
{
    for (auto& [id, row] : rows_)
        delete row.widget;
    rows_.clear();
}

HistoryWindow::Row HistoryWindow::makeRow(const core::CaptionSegment& segment)
{
    const QPalette colours = palette();
    const QFont base = font();
    Row row;
    row.widget = new QWidget;
    row.widget->setObjectName(QStringLiteral("history.row"));
    auto* layout = new QVBoxLayout(row.widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto* time = makeStyledLabel(qt(presentation::historyTimeText(segment.spokenAt, timeZoneID_)), TextStyle::caption2,
                                 tertiaryColor(colours), base);
    time->setObjectName(QStringLiteral("history.row.time"));
    layout->addWidget(time);
    auto* source =
        styleLabel(new RowTextLabel(qt(segment.sourceText)), TextStyle::callout, secondaryColor(colours), base);
    source->setObjectName(QStringLiteral("history.row.source"));
    source->setWordWrap(true);
    source->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(source);
    row.translation = new RowTextLabel;
    row.translation->setObjectName(QStringLiteral("history.row.translation"));
    row.translation->setWordWrap(true);
    layout->addWidget(row.translation);
    showTranslation(row, segment.translatedText);
    return row;
}

void HistoryWindow::showTranslation(Row& row, const std::optional<std::string>& text)
{
    const QPalette colours = palette();
    QFont font = textStyleFont(TextStyle::body, this->font());
    QPalette palette = row.translation->palette();
    if (text) {
        font.setWeight(QFont::Medium);
        palette.setColor(QPalette::WindowText, colours.color(QPalette::WindowText));
        row.translation->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        row.translation->setText(qt(*text));
    } else {
        palette.setColor(QPalette::WindowText, tertiaryColor(colours));
        row.translation->setTextInteractionFlags(Qt::NoTextInteraction);
        row.translation->setText(qt(history_texts::pendingTranslation));
    }
    row.translation->setFont(font);
    row.translation->setPalette(palette);
    row.shownTranslation = text;
}

void HistoryWindow::refresh()
{
    const auto* active = [&]() -> const core::Session* {
        const auto index = store_.activeSessionIndex();
        return index ? &store_.sessions()[*index] : nullptr;
    }();
    if (active == nullptr) {
        pages_->setCurrentIndex(0);
        clearRows();
        shownSession_.reset();
        return;
    }
    if (shownSession_ != active->id) {
        clearRows();
        shownSession_ = active->id;
        followBottom_ = true;
    }
    pages_->setCurrentIndex(1);
    span_->setText(qt(presentation::historySpanText(*active, timeZoneID_)));
    liveBadge_->setVisible(active->isActive());
    sources_->setText(qt(presentation::historySourceLine(active->sourceIntervals)));
    noSegments_->setVisible(active->segments.empty());

    // Rows of segments the session no longer holds go first, so that positions below match.
    const auto kept = std::ranges::count_if(active->segments, [&](const auto& s) { return rows_.contains(s.id); });
    if (static_cast<std::size_t>(kept) != rows_.size()) {
        std::set<boost::uuids::uuid> present;
        for (const auto& segment : active->segments)
            present.insert(segment.id);
        std::erase_if(rows_, [&](auto& entry) {
            if (present.contains(entry.first))
                return false;
            delete entry.second.widget;
            return true;
        });
    }
    for (std::size_t index = 0; index < active->segments.size(); ++index) {
        const auto& segment = active->segments[index];
        auto found = rows_.find(segment.id);
        if (found == rows_.end()) {
            // Segments are kept in spoken order; a late one goes in at its place.
            Row row = makeRow(segment);
            rowsLayout_->insertWidget(static_cast<int>(index), row.widget);
            rows_.emplace(segment.id, row);
        } else if (found->second.shownTranslation != segment.translatedText) {
            showTranslation(found->second, segment.translatedText);
        }
    }
}

}  // namespace velmora::ui
