// The issue-report window ("report-issue"): the prepared report's context, the user's
// description, whether the safe diagnostics go along, a preview of the exact text, and the copy
// and mail actions. It keeps only the description and the toggle; everything else comes from the
// report centre through the presentation functions.
#pragma once

#include "diagnostics/center/error_report_center.hpp"

#include <QWidget>

#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace velmora::ui {

class ErrorReportView : public QWidget {
public:
    explicit ErrorReportView(std::shared_ptr<diagnostics::ErrorReportCenter> center, QWidget* parent = nullptr);

private:
    QWidget* makeEmptyPage();
    QWidget* makeFormPage();
    QWidget* makeFooter();
    void scheduleRefresh();
    void refresh();

    std::shared_ptr<diagnostics::ErrorReportCenter> center_;
    diagnostics::ErrorReportCenter::Subscription subscription_;
    std::optional<platform::Uuid> shownDraftID_;
    bool refreshScheduled_ = false;

    QStackedWidget* pages_ = nullptr;
    QWidget* emptyPage_ = nullptr;
    QWidget* formPage_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* summary_ = nullptr;
    QPlainTextEdit* description_ = nullptr;
    QCheckBox* includeDiagnostics_ = nullptr;
    QToolButton* previewDisclosure_ = nullptr;
    QPlainTextEdit* preview_ = nullptr;
    QWidget* footer_ = nullptr;
    QWidget* noticeRow_ = nullptr;
    QLabel* noticeIcon_ = nullptr;
    QLabel* notice_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* composeEmail_ = nullptr;
};

}  // namespace velmora::ui
