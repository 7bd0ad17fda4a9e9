// The empty state a window shows in place of content it does not have: a large symbol, a title
// and a description, centred. Shared by every window with such a state.
#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

class QLabel;

namespace velmora::ui {

class ContentUnavailableView : public QWidget {
public:
    ContentUnavailableView(const QPixmap& symbol, const QString& title, const QString& description,
                           QWidget* parent = nullptr);

    QString title() const;
    QString description() const;

private:
    QLabel* title_ = nullptr;
    QLabel* description_ = nullptr;
};

}  // namespace velmora::ui
