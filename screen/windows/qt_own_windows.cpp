#include "screen/windows/qt_own_windows.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <limits>

namespace velmora::screen {

namespace {

// Watches the whole application's Show, Hide and Close events of top-level windows and each
// top-level window's visibility; several in one turn of the loop give one call.
class VisibilityWatch final : public QObject {
public:
    explicit VisibilityWatch(std::function<void()> onChange) : onChange_(std::move(onChange))
    {
        coalesce_.setSingleShot(true);
        coalesce_.setInterval(0);
        connect(&coalesce_, &QTimer::timeout, this, [this] {
            if (onChange_)
                onChange_();
        });
        for (QWindow* window : QGuiApplication::topLevelWindows())
            follow(window);
        qApp->installEventFilter(this);
    }
    ~VisibilityWatch() override
    {
        if (qApp)
            qApp->removeEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const auto type = event->type();
        if (type != QEvent::Show && type != QEvent::Hide && type != QEvent::Close)
            return false;
        if (auto* window = qobject_cast<QWindow*>(watched); window && !window->parent()) {
            follow(window);
            coalesce_.start();
        } else if (auto* widget = qobject_cast<QWidget*>(watched); widget && widget->isWindow()) {
            coalesce_.start();
        }
        return false;
    }

private:
    void follow(QWindow* window)
    {
        if (followed_.contains(window))
            return;
        followed_.insert(window);
        connect(window, &QWindow::visibilityChanged, this, [this] { coalesce_.start(); });
        connect(window, &QObject::destroyed, this, [this, window] { followed_.remove(window); });
    }

    std::function<void()> onChange_;
    QTimer coalesce_;
    QSet<QWindow*> followed_;
};

}  // namespace

void QtOwnWindows::addAlwaysListed(WindowNumber number) { alwaysListed_.push_back(std::move(number)); }

std::vector<std::uint32_t> QtOwnWindows::visibleWindowNumbers() const
{
    std::vector<std::uint32_t> numbers;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (!window->isVisible() || !window->handle())
            continue;
        const WId id = window->winId();
        if (id == 0 || id > std::numeric_limits<std::uint32_t>::max())
            continue;
        numbers.push_back(static_cast<std::uint32_t>(id));
    }
    for (const auto& number : alwaysListed_)
        if (const auto listed = number ? number() : std::nullopt)
            numbers.push_back(*listed);
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

std::shared_ptr<void> QtOwnWindows::watchVisibility(std::function<void()> onChange)
{
    if (!qApp)
        return nullptr;
    return std::make_shared<VisibilityWatch>(std::move(onChange));
}

}  // namespace velmora::screen
