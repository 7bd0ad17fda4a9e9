#include "app/shell/panel_host.hpp"

#include "ui/panel/control_view.hpp"

#include <QApplication>
#include <QEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <utility>

namespace velmora::app {

QPoint panelPosition(const QRect& icon, const QRect& screen, const QRect& available, const QSize& panel,
                     const std::optional<QPoint>& click)
{
    QPoint at;
    if (!icon.isEmpty()) {
        at.setX(icon.left() + icon.width() / 2 - panel.width() / 2);
        const bool iconLow = icon.top() + icon.height() / 2 > available.top() + available.height() / 2;
        at.setY(iconLow ? icon.top() - panel.height() : icon.bottom() + 1);
    } else {
        enum class Edge { top, bottom, left, right };
        const int right = available.right() + 1;
        const int bottom = available.bottom() + 1;
        // The top right corner when nothing tells where the tray is.
        Edge edge = Edge::top;
        QPoint along(right, available.top());
        if (click) {
            const std::pair<int, Edge> distances[] = {{std::abs(click->y() - available.top()), Edge::top},
                                                      {std::abs(click->y() - bottom), Edge::bottom},
                                                      {std::abs(click->x() - available.left()), Edge::left},
                                                      {std::abs(click->x() - right), Edge::right}};
            edge = std::min_element(std::begin(distances), std::end(distances), [](const auto& a, const auto& b) {
                       return a.first < b.first;
                   })->second;
            along = *click;
        } else {
            const std::pair<int, Edge> insets[] = {{available.top() - screen.top(), Edge::top},
                                                   {screen.bottom() - available.bottom(), Edge::bottom},
                                                   {available.left() - screen.left(), Edge::left},
                                                   {screen.right() - available.right(), Edge::right}};
            const auto taken = std::max_element(std::begin(insets), std::end(insets),
                                                [](const auto& a, const auto& b) { return a.first < b.first; });
            if (taken->first > 0) {
                edge = taken->second;
                along = edge == Edge::top || edge == Edge::bottom ? QPoint(right, 0) : QPoint(0, bottom);
            }
        }
        switch (edge) {
        case Edge::top: at = QPoint(along.x() - panel.width() / 2, available.top()); break;
        case Edge::bottom: at = QPoint(along.x() - panel.width() / 2, bottom - panel.height()); break;
        case Edge::left: at = QPoint(available.left(), along.y() - panel.height() / 2); break;
        case Edge::right: at = QPoint(right - panel.width(), along.y() - panel.height() / 2); break;
        }
    }
    const int maxX = std::max(available.left(), available.right() + 1 - panel.width());
    const int maxY = std::max(available.top(), available.bottom() + 1 - panel.height());
    return {std::clamp(at.x(), available.left(), maxX), std::clamp(at.y(), available.top(), maxY)};
}

PanelHost::PanelHost(QWidget* content) : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint), content_(content)
{
    setObjectName("panelHost");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("panelHost.scroll");
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setWidgetResizable(true);
    scroll_->setWidget(content);
    layout->addWidget(scroll_);
    content->installEventFilter(this);
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { applicationStateChanged(state); });
    fit();
}

bool PanelHost::eventFilter(QObject* watched, QEvent* event)
{
    // The panel's layout changed (a section appeared or went): fit once its layout has settled.
    if (watched == content_ && event->type() == QEvent::LayoutRequest && !fitQueued_) {
        fitQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            fitQueued_ = false;
            fit();
        });
    }
    return QWidget::eventFilter(watched, event);
}

void PanelHost::fit()
{
    if (!content_)
        return;
    if (available_.isEmpty()) {
        const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
        available_ = screen ? screen->availableGeometry() : QRect(0, 0, 1440, 900);
        screen_ = screen ? screen->geometry() : available_;
    }
    const int width = std::max(content_->minimumWidth(), content_->sizeHint().width());
    const int forWidth =
        content_->hasHeightForWidth() ? content_->heightForWidth(width) : content_->sizeHint().height();
    // The scroll area never lets its viewport be lower than the content's least height.
    const int least = content_->minimumHeight() > 0 ? content_->minimumHeight() : content_->minimumSizeHint().height();
    const int wanted = std::max(forWidth, least);
    const int height = std::min(std::max(wanted, 1), available_.height());
    // Taller than the area: the panel scrolls, its bar beside it rather than over its buttons.
    // Otherwise it has no bar at all: a bar that came up while the content grew, before this fit,
    // narrows the content, which then wraps a few pixels taller than the height fitted here and
    // would keep the bar.
    const bool scrolls = wanted > height;
    scroll_->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    const int bar = scrolls ? scroll_->verticalScrollBar()->sizeHint().width() : 0;
    const QSize fitted(width + bar, height);
    if (isVisible()) {
        // Size and place in one request: a window grown where it stood first would reach past the
        // area until a second request moved it, and the window manager may place it by its own
        // policy in between. The old bounds are lifted first, as they would clamp the new size.
        const QPoint placed = panelPosition(icon_, screen_, available_, fitted, click_);
        if (placed != placed_)
            replacements_ = 0;
        placed_ = placed;
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        setGeometry(QRect(placed_, fitted));
    }
    setFixedSize(fitted);
}

void PanelHost::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    // Nobody drags a frameless panel: a move elsewhere while shown is the window manager placing
    // the window by its own policy. Put it back, a few times at most, so as never to fight a
    // window manager that insists.
    constexpr int mostReplacements = 3;
    if (!isVisible() || pos() == placed_ || replacements_ >= mostReplacements)
        return;
    ++replacements_;
    QTimer::singleShot(0, this, [this] {
        if (isVisible() && pos() != placed_)
            move(placed_);
    });
}

bool PanelHost::shown() const { return isVisible() && !isMinimized(); }

QWidget* PanelHost::takeContent()
{
    if (content_)
        content_->removeEventFilter(this);
    hide();
    auto* content = scroll_->takeWidget();
    content_ = nullptr;
    return content;
}

void PanelHost::toggle(const QRect& icon, const QPoint& click)
{
    constexpr qint64 sameClickMilliseconds = 400;
    if (shown())
        hide();
    else if (hiddenByDeactivation_.isValid() && hiddenByDeactivation_.elapsed() < sameClickMilliseconds)
        hiddenByDeactivation_.invalidate();
    else
        showAgainst(icon, click);
}

void PanelHost::showAgainst(const QRect& icon, const std::optional<QPoint>& click)
{
    icon_ = icon;
    click_ = icon.isEmpty() ? click : std::nullopt;
    QScreen* screen = !icon.isEmpty() ? QGuiApplication::screenAt(icon.center())
        : click                       ? QGuiApplication::screenAt(*click)
                                      : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    available_ = screen ? screen->availableGeometry() : QRect(0, 0, 1440, 900);
    screen_ = screen ? screen->geometry() : available_;
    fit();
    placed_ = panelPosition(icon_, screen_, available_, size(), click_);
    replacements_ = 0;
    move(placed_);
    hadActivation_ = false;
    hiddenByDeactivation_.invalidate();
    // A window manager's minimize leaves Qt's state minimized, and a show would then map the panel
    // iconic: with no task-bar entry it would be out of reach.
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void PanelHost::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Minimized (a minimize key, a desktop's "show desktop"), the panel is dismissed: it has no
    // task-bar entry to come back from, and the next click on the icon shows it again.
    if (event->type() == QEvent::WindowStateChange && isMinimized())
        QTimer::singleShot(0, this, [this] {
            if (isMinimized())
                hide();
        });
}

void PanelHost::applicationStateChanged(Qt::ApplicationState state)
{
    if (!isVisible())
        return;
    if (state == Qt::ApplicationActive) {
        hadActivation_ = true;
        return;
    }
    // Another program took the activation; one of our own windows opening keeps it with us.
    if (hadActivation_) {
        hide();
        hiddenByDeactivation_.start();
    }
}

}  // namespace velmora::app
