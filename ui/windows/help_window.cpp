#include "ui/windows/help_window.hpp"

#include "ui/common/content_unavailable_view.hpp"
#include "ui/common/qt_text.hpp"
#include "ui/windows/window_style.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <cmath>

namespace velmora::ui {

namespace {

namespace help_texts = presentation::help_texts;

// The heading's bar background: the window colour slightly shaded, opaque so that it covers
// what scrolls beneath the pinned strip.
QColor barColor(const QPalette& palette)
{
    const QColor window = palette.color(QPalette::Window);
    return isDarkAppearance(palette) ? window.lighter(125) : window.darker(106);
}

// The privacy note's rounded quaternary fill.
class TipBox final : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = palette().color(QPalette::WindowText);
        fill.setAlphaF(0.08);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 6, 6);
        painter.fillPath(path, fill);
    }
};

void fillHeading(QWidget* heading, QLabel*& symbol, QLabel*& title, const QFont& base)
{
    heading->setAutoFillBackground(true);
    QPalette palette = heading->palette();
    palette.setColor(QPalette::Window, barColor(palette));
    heading->setPalette(palette);
    auto* layout = new QHBoxLayout(heading);
    layout->setContentsMargins(28, 8, 28, 8);
    layout->setSpacing(6);
    symbol = new QLabel;
    layout->addWidget(symbol);
    title = new QLabel;
    title->setFont(textStyleFont(TextStyle::headline, base));
    layout->addWidget(title);
    layout->addStretch(1);
}

void showHeading(QLabel* symbol, QLabel* title, const presentation::HelpSection& section, const QWidget* owner)
{
    const int size = title->fontMetrics().height();
    symbol->setPixmap(symbolPixmap(section.symbolName, size, owner->palette().color(QPalette::WindowText),
                                   owner->devicePixelRatioF()));
    title->setText(qt(section.title));
}

}  // namespace

HelpWindow::HelpWindow(std::vector<presentation::HelpSection> sections, double markerWidth, QWidget* parent)
    : QWidget(parent), sections_(std::move(sections))
{
    setObjectName(QStringLiteral("help.window"));
    setMinimumSize(460, 420);
    const QPalette colours = palette();
    const QFont base = font();
    const QFont callout = textStyleFont(TextStyle::callout, base);
    if (markerWidth <= 0)
        markerWidth = help_texts::markerWidth * callout.pointSizeF() / defaultCalloutPointSize;
    const int marker = static_cast<int>(std::lround(markerWidth));

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("help.header"));
    header->setAccessibleName(qt(help_texts::title) + QStringLiteral("，") + qt(help_texts::subtitle));
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(0, 28, 0, 18);
    headerLayout->setSpacing(18);
    auto* symbol = new QLabel;
    symbol->setPixmap(symbolPixmap("questionmark.circle", 46, accentColor(colours), devicePixelRatioF()));
    symbol->setAlignment(Qt::AlignCenter);
    headerLayout->addWidget(symbol);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(5);
    auto* title = makeStyledLabel(qt(help_texts::title), TextStyle::title2, colours.color(QPalette::WindowText), base);
    title->setAlignment(Qt::AlignCenter);
    titles->addWidget(title);
    auto* subtitle = makeStyledLabel(qt(help_texts::subtitle), TextStyle::callout, secondaryColor(colours), base);
    subtitle->setAlignment(Qt::AlignCenter);
    titles->addWidget(subtitle);
    headerLayout->addLayout(titles);
    root->addWidget(header);
    root->addWidget(makeDivider());

    if (sections_.empty()) {
        auto* empty = new ContentUnavailableView(
            symbolPixmap("questionmark.circle.dashed", 46, secondaryColor(colours), devicePixelRatioF()),
            qt(help_texts::emptyTitle), qt(help_texts::emptyDescription));
        empty->setObjectName(QStringLiteral("help.emptyState"));
        root->addWidget(empty, 1);
        return;
    }

    scroll_ = new QScrollArea;
    scroll_->setObjectName(QStringLiteral("help.content"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    const auto selectable = Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard;

    for (const auto& section : sections_) {
        auto* heading = makeHeading(section);
        headings_.push_back(heading);
        stack->addWidget(heading);

        auto* body = new QWidget;
        auto* entries = new QVBoxLayout(body);
        entries->setContentsMargins(28, 12, 28, 20);
        entries->setSpacing(12);
        for (std::size_t index = 0; index < section.topics.size(); ++index) {
            const auto& topic = section.topics[index];
            auto* row = new QWidget;
            row->setObjectName(QStringLiteral("help.topic"));
            row->setAccessibleName(qt(presentation::helpTopicAccessibilityLabel(section, index)));
            auto* rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(0, 0, 0, 0);
            rowLayout->setSpacing(10);
            auto* markerLabel = new QLabel;
            markerLabel->setObjectName(QStringLiteral("help.marker"));
            markerLabel->setFixedWidth(marker);
            markerLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
            if (section.isOrdered) {
                QFont number = callout;
                number.setBold(true);
                number.setStyleHint(QFont::Monospace);
                markerLabel->setFont(number);
                QPalette tint = markerLabel->palette();
                tint.setColor(QPalette::WindowText, accentColor(colours));
                markerLabel->setPalette(tint);
                markerLabel->setText(qt(presentation::helpMarkerText(section, index)));
            } else {
                markerLabel->setPixmap(symbolPixmap(topic.symbolName, QFontMetrics(callout).height(),
                                                    accentColor(colours), devicePixelRatioF()));
                markerLabel->setProperty("symbolName", qt(topic.symbolName));
            }
            rowLayout->addWidget(markerLabel, 0, Qt::AlignTop);
            auto* column = new QVBoxLayout;
            column->setSpacing(3);
            auto* topicTitle = new QLabel(qt(topic.title));
            QFont semibold = callout;
            semibold.setWeight(QFont::DemiBold);
            topicTitle->setFont(semibold);
            topicTitle->setWordWrap(true);
            topicTitle->setTextInteractionFlags(selectable);
            column->addWidget(topicTitle);
            if (topic.detail) {
                auto* detail = new QLabel(qt(*topic.detail));
                detail->setObjectName(QStringLiteral("help.detail"));
                detail->setFont(callout);
                detail->setWordWrap(true);
                detail->setTextInteractionFlags(selectable);
                column->addWidget(detail);
            }
            rowLayout->addLayout(column, 1);
            entries->addWidget(row);
        }
        stack->addWidget(body);
    }

    auto* tipMargin = new QWidget;
    auto* tipOuter = new QVBoxLayout(tipMargin);
    tipOuter->setContentsMargins(28, 0, 28, 28);
    auto* tip = new TipBox;
    tip->setObjectName(QStringLiteral("help.tip"));
    tip->setAccessibleName(qt(help_texts::privacyNote));
    auto* tipLayout = new QHBoxLayout(tip);
    tipLayout->setContentsMargins(8, 6, 8, 6);
    tipLayout->setSpacing(8);
    auto* lock = new QLabel;
    lock->setPixmap(
        symbolPixmap("lock.shield", QFontMetrics(callout).height(), secondaryColor(colours), devicePixelRatioF()));
    tipLayout->addWidget(lock, 0, Qt::AlignTop);
    auto* note = new QLabel(qt(help_texts::privacyNote));
    note->setFont(callout);
    note->setWordWrap(true);
    note->setTextInteractionFlags(selectable);
    tipLayout->addWidget(note, 1);
    tipLayout->addSpacing(4);
    tipOuter->addWidget(tip);
    stack->addWidget(tipMargin);
    stack->addStretch(1);
    scroll_->setWidget(content);
    root->addWidget(scroll_, 1);

    // The strip over the viewport's top edge that keeps the current section's heading in view.
    pinned_ = new QWidget(scroll_->viewport());
    pinned_->setObjectName(QStringLiteral("help.pinnedHeading"));
    fillHeading(pinned_, pinnedSymbol_, pinnedTitle_, base);
    pinned_->hide();
    scroll_->viewport()->installEventFilter(this);
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { updatePinnedHeading(); });
}

QWidget* HelpWindow::makeHeading(const presentation::HelpSection& section)
{
    auto* heading = new QWidget;
    heading->setObjectName(QStringLiteral("help.section.") + qt(section.id));
    heading->setAccessibleName(qt(section.title));
    QLabel* symbol = nullptr;
    QLabel* title = nullptr;
    fillHeading(heading, symbol, title, font());
    showHeading(symbol, title, section, this);
    return heading;
}

bool HelpWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (scroll_ && watched == scroll_->viewport() && event->type() == QEvent::Resize)
        updatePinnedHeading();
    return QWidget::eventFilter(watched, event);
}

void HelpWindow::updatePinnedHeading()
{
    if (!pinned_ || headings_.empty())
        return;
    const int offset = scroll_->verticalScrollBar()->value();
    // The current section: the last whose heading has reached the top edge.
    int current = -1;
    for (std::size_t index = 0; index < headings_.size(); ++index)
        if (headings_[index]->y() <= offset)
            current = static_cast<int>(index);
    if (current < 0 || headings_[current]->y() == offset) {
        pinned_->hide();
        return;
    }
    if (current != pinnedIndex_) {
        showHeading(pinnedSymbol_, pinnedTitle_, sections_[current], this);
        pinnedIndex_ = current;
    }
    const int height = headings_[current]->height();
    int top = 0;
    if (current + 1 < static_cast<int>(headings_.size()))
        top = std::min(0, headings_[current + 1]->y() - offset - height);
    pinned_->setGeometry(0, top, scroll_->viewport()->width(), height);
    pinned_->setProperty("sectionID", qt(sections_[current].id));
    pinned_->show();
    pinned_->raise();
}

}  // namespace velmora::ui
