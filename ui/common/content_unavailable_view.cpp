#include "ui/common/content_unavailable_view.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace velmora::ui {

ContentUnavailableView::ContentUnavailableView(const QPixmap& symbol, const QString& title, const QString& description,
                                               QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(10);
    layout->addStretch(1);

    auto* image = new QLabel;
    image->setPixmap(symbol);
    image->setAlignment(Qt::AlignCenter);
    layout->addWidget(image);

    title_ = new QLabel(title);
    QFont titleFont = title_->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.45);
    titleFont.setBold(true);
    title_->setFont(titleFont);
    title_->setAlignment(Qt::AlignCenter);
    title_->setWordWrap(true);
    layout->addWidget(title_);

    description_ = new QLabel(description);
    description_->setAlignment(Qt::AlignCenter);
    description_->setWordWrap(true);
    QPalette secondary = description_->palette();
    QColor text = secondary.color(QPalette::WindowText);
    text.setAlphaF(0.6);
    secondary.setColor(QPalette::WindowText, text);
    description_->setPalette(secondary);
    layout->addWidget(description_);
    layout->addStretch(1);

    setAccessibleName(title + QStringLiteral("，") + description);
}

QString ContentUnavailableView::title() const { return title_->text(); }
QString ContentUnavailableView::description() const { return description_->text(); }

}  // namespace velmora::ui
