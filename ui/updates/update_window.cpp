#include "ui/updates/update_window.hpp"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace velmora::ui {

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

UpdateWindow::UpdateWindow(Act act, OpenURL openURL, QWidget* parent)
    : QWidget(parent), act_(std::move(act)), openURL_(std::move(openURL))
{
    setObjectName(QStringLiteral("update"));
    if (!openURL_)
        openURL_ = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(8);
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("update.title"));
    title_->setWordWrap(true);
    QFont titleFont = title_->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.15);
    title_->setFont(titleFont);
    detail_ = new QLabel(this);
    detail_->setObjectName(QStringLiteral("update.detail"));
    notes_ = new QLabel(this);
    notes_->setObjectName(QStringLiteral("update.notes"));
    notes_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    connect(notes_, &QLabel::linkActivated, this, [this](const QString&) {
        if (!notesURL_.empty())
            openURL_(notesURL_);
    });
    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("update.progress"));
    progress_->setRange(0, 100);
    progress_->setTextVisible(false);
    buttons_ = new QHBoxLayout;
    buttons_->addStretch();
    layout->addWidget(title_);
    layout->addWidget(detail_);
    layout->addWidget(notes_);
    layout->addWidget(progress_);
    layout->addStretch();
    layout->addLayout(buttons_);
}

void UpdateWindow::setState(const updates::UpdateWindowState& state)
{
    content_ = updates::updateWindowContent(state);
    notesURL_ = state.notesURL.value_or("");
    title_->setText(text(content_.title));
    title_->setAccessibleName(title_->text());
    detail_->setText(text(content_.detail));
    detail_->setVisible(!content_.detail.empty());
    if (content_.notesLink)
        notes_->setText(QStringLiteral("<a href=\"notes\">%1</a>").arg(text(*content_.notesLink).toHtmlEscaped()));
    notes_->setAccessibleName(content_.notesLink ? text(*content_.notesLink) : QString());
    notes_->setVisible(content_.notesLink.has_value());
    progress_->setVisible(content_.showsProgress);
    if (content_.fraction)
        progress_->setRange(0, 100), progress_->setValue(static_cast<int>(*content_.fraction * 100 + 0.5));
    else
        progress_->setRange(0, 0);  // busy until the service reports a percentage

    while (buttons_->count() > 1) {
        QLayoutItem* item = buttons_->takeAt(1);
        delete item->widget();
        delete item;
    }
    for (const auto& b : content_.buttons) {
        auto* button = new QPushButton(text(b.title), this);
        button->setObjectName(text(b.identifier));
        button->setAccessibleName(button->text());
        button->setDefault(b.isDefault);
        button->setAutoDefault(b.isDefault);
        connect(button, &QPushButton::clicked, this, [this, action = b.action] {
            if (act_)
                act_(action);
        });
        buttons_->addWidget(button);
    }
}

void UpdateWindow::closeQuietly()
{
    quiet_ = true;
    close();
}

void UpdateWindow::closeEvent(QCloseEvent* event)
{
    if (quiet_) {
        event->accept();
        return;
    }
    // Installing cannot be called off from here.
    if (!content_.closeAction) {
        event->ignore();
        return;
    }
    event->accept();
    if (act_)
        act_(*content_.closeAction);
}

UpdateWindow::Act QtUpdateWindowPresenter::act() const
{
    return [weak = actions_](updates::UpdateWindowAction action) {
        if (auto actions = weak.lock())
            actions->perform(action);
    };
}

void QtUpdateWindowPresenter::show(const updates::UpdateWindowState& state)
{
    if (!window_) {
        if (open_) {
            window_ = open_();
        } else {
            window_ = new UpdateWindow(act());
            window_->setAttribute(Qt::WA_DeleteOnClose);
            window_->setWindowTitle(QStringLiteral("軟體更新"));
            window_->resize(420, 200);
        }
        if (!window_)
            return;
    }
    window_->setState(state);
    window_->show();
    window_->raise();
}

void QtUpdateWindowPresenter::close()
{
    if (window_)
        window_->closeQuietly();
}

}  // namespace velmora::ui
