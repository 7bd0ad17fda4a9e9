// The pieces the model-settings window and its deletion sheet are made of: labels with a symbol,
// columns of caption lines, the compact price block, one stage's next-session section and one
// profile row. Each is updated in place from presentation values.
#pragma once

#include "state/presentation/model_settings/model_settings_presentation.hpp"

#include <QWidget>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QComboBox;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace velmora::ui {

enum class TextTone { plain, secondary, orange };
enum class TextSize { headline, callout, body, caption, caption2 };

QString qtext(std::string_view utf8);
// A wrapping plain-text label that never truncates.
QLabel* makeTextLabel(const std::string& text, TextSize size, TextTone tone, QWidget* parent = nullptr);
void styleLabel(QLabel* label, TextSize size, TextTone tone);

// A symbol and a wrapping text, both in one tone.
class IconLabel : public QWidget {
public:
    IconLabel(std::string_view symbol, const std::string& text, TextSize size, TextTone tone,
              QWidget* parent = nullptr);
    void set(std::string_view symbol, const std::string& text, TextTone tone);
    QString text() const;

private:
    QLabel* icon_ = nullptr;
    QLabel* text_ = nullptr;
    TextSize size_;
    std::string symbol_;
    std::optional<TextTone> tone_;
};

// Lines of text, the labels reused as the lines change.
class LabelColumn : public QWidget {
public:
    LabelColumn(TextSize size, TextTone tone, int spacing, QWidget* parent = nullptr);
    void setLines(const std::vector<std::string>& lines);
    // The first line in the headline style (the rest keep the column's).
    void setFirstIsHeadline(bool headline) { firstIsHeadline_ = headline; }
    QStringList lines() const;

private:
    QVBoxLayout* layout_ = nullptr;
    std::vector<QLabel*> labels_;
    TextSize size_;
    TextTone tone_;
    bool firstIsHeadline_ = false;
};

// The compact price block of a cloud stage.
class PriceBlock : public QWidget {
public:
    explicit PriceBlock(QWidget* parent = nullptr);
    void set(const state::model_settings::PricingListLines& lines);

private:
    IconLabel* header_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    LabelColumn* lines_ = nullptr;
};

// Several price blocks, one per stage with prices.
class PriceBlocks : public QWidget {
public:
    explicit PriceBlocks(QWidget* parent = nullptr);
    void set(const std::vector<state::model_settings::PricingListLines>& blocks);

private:
    QVBoxLayout* layout_ = nullptr;
    std::vector<PriceBlock*> blocks_;
};

// One stage's next-session section: the picker, the chosen profile's rows, its prices and the
// read-only note or the restore button.
class StageSelectionWidget : public QWidget {
public:
    struct Actions {
        std::function<void(const models::ModelProfileID&)> pick;
        std::function<void()> restoreDefault;
    };
    StageSelectionWidget(models::ModelStage stage, Actions actions, QWidget* parent = nullptr);
    void set(const state::model_settings::StageSelectionContent& content);
    QComboBox* picker() const { return picker_; }

private:
    void fillOptions(const state::model_settings::StageSelectionContent& content);

    models::ModelStage stage_;
    Actions actions_;
    IconLabel* unavailable_ = nullptr;
    QWidget* body_ = nullptr;
    QLabel* pickerLabel_ = nullptr;
    QComboBox* picker_ = nullptr;
    LabelColumn* summary_ = nullptr;
    QVBoxLayout* warnings_ = nullptr;
    std::vector<IconLabel*> warningLabels_;
    PriceBlocks* prices_ = nullptr;
    IconLabel* readOnly_ = nullptr;
    QPushButton* restore_ = nullptr;
    // What the picker holds now, with the selection it was filled for.
    std::vector<state::model_settings::StageOption> options_;
    std::optional<models::ModelProfileID> missingSelection_;
};

// One profile of the list.
class ProfileRowWidget : public QWidget {
public:
    struct Actions {
        std::function<void()> edit;
        std::function<void(models::ModelStage)> recheck;
        std::function<void()> remove;
        std::function<void(const std::vector<models::ModelStage>&, const core::LanguageDirection&)> useDirection;
    };
    ProfileRowWidget(const models::ModelProfileID& id, Actions actions, QWidget* parent = nullptr);
    void set(const state::model_settings::ProfileRowContent& content);

private:
    QLabel* title_ = nullptr;
    IconLabel* badge_ = nullptr;
    QLabel* provider_ = nullptr;
    QLabel* stages_ = nullptr;
    QLabel* availability_ = nullptr;
    PriceBlocks* prices_ = nullptr;
    QLabel* incompatibility_ = nullptr;
    QVBoxLayout* advisories_ = nullptr;
    std::vector<QWidget*> advisoryWidgets_;
    std::vector<providers::ProfileSelectionAdvisory> shownAdvisories_;
    QWidget* choices_ = nullptr;
    std::vector<state::model_settings::DirectionChoice> shownChoices_;
    std::function<void(const std::vector<models::ModelStage>&, const core::LanguageDirection&)> useDirection_;
    QWidget* actions_ = nullptr;
    std::map<models::ModelStage, QPushButton*> rechecks_;
};

}  // namespace velmora::ui
