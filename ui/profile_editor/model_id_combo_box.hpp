// An editable model-identifier field with the provider's suggested identifiers as its list. Every
// keystroke, every pick and the end of editing hand the field's text to `onText`; update() shows a
// new text or list without writing anything back, and touches only what differs, so the caret
// and the list survive typing.
#pragma once

#include <QComboBox>

#include <functional>
#include <string>
#include <vector>

namespace velmora::ui {

class ModelIDComboBox final : public QComboBox {
public:
    explicit ModelIDComboBox(QWidget* parent = nullptr);

    std::function<void(const std::string&)> onText;

    void update(const std::string& text, const std::vector<std::string>& suggestions, const QString& placeholder);
    // The identifiers the list holds, in order.
    std::vector<std::string> items() const;

private:
    void commit(const QString& text);

    QString lastCommitted_;
};

}  // namespace velmora::ui
