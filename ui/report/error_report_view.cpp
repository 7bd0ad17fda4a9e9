#include "ui/report/error_report_view.hpp"

#include "diagnostics/report/report_window_presentation.hpp"

#include <QCheckBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace velmora::ui {

namespace texts = diagnostics::report_window_texts;

namespace {

QString text(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

// The design's symbols as desktop theme icons, with the style's own icon where the theme has none.
QIcon symbol(QWidget* widget, const char* themeName, QStyle::StandardPixmap fallback)
{
    return QIcon::fromTheme(QString::fromLatin1(themeName), widget->style()->standardIcon(fallback));
}

QLabel* iconLabel(const QIcon& icon, int size)
{
    auto* label = new QLabel;
    label->setPixmap(icon.pixmap(size, size));
    label->setAlignment(Qt::AlignTop);
    return label;
}

void secondary(QLabel* label, int pointDelta = 0)
{
    label->setForegroundRole(QPalette::PlaceholderText);
    if (pointDelta != 0) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() + pointDelta);
        label->setFont(font);
    }
    label->setWordWrap(true);
}

// A grouped section: an optional header above a framed box of rows.
QVBoxLayout* addSection(QVBoxLayout* form, const QString& header)
{
    if (!header.isEmpty()) {
        auto* label = new QLabel(header);
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
        label->setForegroundRole(QPalette::PlaceholderText);
        form->addWidget(label);
    }
    auto* box = new QFrame;
    box->setFrameShape(QFrame::StyledPanel);
    box->setAutoFillBackground(true);
    box->setBackgroundRole(QPalette::Base);
    auto* rows = new QVBoxLayout(box);
    rows->setContentsMargins(12, 10, 12, 10);
    rows->setSpacing(8);
    form->addWidget(box);
    return rows;
}

}  // namespace

ErrorReportView::ErrorReportView(std::shared_ptr<diagnostics::ErrorReportCenter> center, QWidget* parent)
    : QWidget(parent), center_(std::move(center))
{
    setObjectName(QStringLiteral("report-issue"));
    setWindowTitle(text(diagnostics::title(diagnostics::ReportIssueContext::general)));
    setMinimumSize(560, 520);

    pages_ = new QStackedWidget;
    emptyPage_ = makeEmptyPage();
    formPage_ = makeFormPage();
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("reportIssue.scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(formPage_);
    pages_->addWidget(emptyPage_);
    pages_->addWidget(scroll);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(pages_, 1);
    // The notice and the actions stay in sight below the form, however far the open preview
    // makes it scroll.
    footer_ = makeFooter();
    layout->addWidget(footer_);

    subscription_ = center_->observe([this](diagnostics::ErrorReportCenter::Property property) {
        using Property = diagnostics::ErrorReportCenter::Property;
        if (property == Property::draft || property == Property::fallbackCopyNotice)
            scheduleRefresh();
    });
    refresh();
}

QWidget* ErrorReportView::makeEmptyPage()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("reportIssue.empty"));
    auto* layout = new QVBoxLayout(page);
    layout->addStretch();
    auto* icon = iconLabel(symbol(this, "dialog-warning", QStyle::SP_MessageBoxWarning), 48);
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto* title = new QLabel(text(texts::emptyTitle));
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() + 4);
    font.setBold(true);
    title->setFont(font);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto* description = new QLabel(text(texts::emptyDescription));
    secondary(description);
    description->setAlignment(Qt::AlignCenter);
    layout->addWidget(description);
    layout->addStretch();
    return page;
}

QWidget* ErrorReportView::makeFormPage()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("reportIssue.form"));
    auto* form = new QVBoxLayout(page);
    form->setContentsMargins(20, 16, 20, 16);
    form->setSpacing(8);

    // 1. What the report is about.
    {
        auto* rows = addSection(form, {});
        auto* line = new QHBoxLayout;
        line->addWidget(iconLabel(symbol(this, "dialog-warning", QStyle::SP_MessageBoxWarning), 20));
        title_ = new QLabel;
        title_->setObjectName(QStringLiteral("reportIssue.title"));
        QFont font = title_->font();
        font.setBold(true);
        font.setPointSizeF(font.pointSizeF() + 1);
        title_->setFont(font);
        line->addWidget(title_, 1);
        rows->addLayout(line);
        summary_ = new QLabel;
        summary_->setObjectName(QStringLiteral("reportIssue.summary"));
        secondary(summary_);
        rows->addWidget(summary_);
    }

    // 2. The user's description.
    {
        auto* rows = addSection(form, text(texts::descriptionHeader));
        description_ = new QPlainTextEdit;
        description_->setObjectName(QStringLiteral("reportIssue.description"));
        description_->setAccessibleName(text(texts::descriptionHeader));
        description_->setMinimumHeight(100);
        description_->setMaximumHeight(160);
        // Extra height of the window goes below the form, not into this box.
        description_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        description_->setFrameShape(QFrame::NoFrame);
        rows->addWidget(description_);
        connect(description_, &QPlainTextEdit::textChanged, this, [this] { refresh(); });
    }

    // 3. Diagnostics and the preview.
    {
        auto* rows = addSection(form, text(texts::diagnosticsHeader));
        includeDiagnostics_ = new QCheckBox(text(texts::includeDiagnosticsToggle));
        includeDiagnostics_->setObjectName(QStringLiteral("reportIssue.includeDiagnostics"));
        includeDiagnostics_->setChecked(true);
        rows->addWidget(includeDiagnostics_);
        connect(includeDiagnostics_, &QCheckBox::toggled, this, [this] { refresh(); });

        auto* includes = new QLabel(text(texts::includesNote));
        secondary(includes, -1);
        rows->addWidget(includes);

        auto* never = new QHBoxLayout;
        never->addWidget(iconLabel(symbol(this, "security-high", QStyle::SP_MessageBoxInformation), 14));
        auto* neverText = new QLabel(text(texts::neverIncludesNote));
        secondary(neverText, -1);
        never->addWidget(neverText, 1);
        rows->addLayout(never);

        previewDisclosure_ = new QToolButton;
        previewDisclosure_->setObjectName(QStringLiteral("reportIssue.previewDisclosure"));
        previewDisclosure_->setText(text(texts::previewDisclosure));
        previewDisclosure_->setCheckable(true);
        previewDisclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        previewDisclosure_->setArrowType(Qt::RightArrow);
        previewDisclosure_->setAutoRaise(true);
        rows->addWidget(previewDisclosure_);

        preview_ = new QPlainTextEdit;
        preview_->setObjectName(QStringLiteral("reportIssue.preview"));
        preview_->setAccessibleName(text(texts::previewDisclosure));
        preview_->setReadOnly(true);
        preview_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        preview_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        preview_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSizeF(font().pointSizeF() - 1);
        preview_->setFont(mono);
        preview_->document()->setDocumentMargin(6);
        preview_->setFixedHeight(220);
        preview_->setVisible(false);
        rows->addWidget(preview_);
        connect(previewDisclosure_, &QToolButton::toggled, this, [this](bool open) {
            previewDisclosure_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
            preview_->setVisible(open);
        });
    }

    form->addStretch();
    return page;
}

QWidget* ErrorReportView::makeFooter()
{
    auto* footer = new QWidget;
    footer->setObjectName(QStringLiteral("reportIssue.footer"));
    auto* column = new QVBoxLayout(footer);
    column->setContentsMargins(20, 8, 20, 16);
    column->setSpacing(8);

    // 4. Which way the report went.
    {
        noticeRow_ = new QWidget;
        auto* line = new QHBoxLayout(noticeRow_);
        line->setContentsMargins(4, 0, 4, 0);
        noticeIcon_ = new QLabel;
        noticeIcon_->setAlignment(Qt::AlignTop);
        line->addWidget(noticeIcon_);
        notice_ = new QLabel;
        notice_->setObjectName(QStringLiteral("reportIssue.notice"));
        secondary(notice_);
        line->addWidget(notice_, 1);
        noticeRow_->setVisible(false);
        column->addWidget(noticeRow_);
    }

    // 5. The actions.
    {
        auto* line = new QHBoxLayout;
        line->addStretch();
        copy_ = new QPushButton(text(texts::copyButton));
        copy_->setObjectName(QStringLiteral("reportIssue.copy"));
        composeEmail_ = new QPushButton(text(texts::composeEmailButton));
        composeEmail_->setObjectName(QStringLiteral("reportIssue.composeEmail"));
        composeEmail_->setDefault(true);
        line->addWidget(copy_);
        line->addWidget(composeEmail_);
        column->addLayout(line);
        connect(copy_, &QPushButton::clicked, this, [this] {
            center_->copyReport(description_->toPlainText().toStdString(), includeDiagnostics_->isChecked());
        });
        connect(composeEmail_, &QPushButton::clicked, this, [this] {
            center_->composeEmail(description_->toPlainText().toStdString(), includeDiagnostics_->isChecked());
        });
    }
    return footer;
}

void ErrorReportView::scheduleRefresh()
{
    // Changes of one event-loop turn are shown once.
    if (refreshScheduled_)
        return;
    refreshScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshScheduled_ = false;
        refresh();
    });
}

void ErrorReportView::refresh()
{
    const auto& draft = center_->draft();
    if (diagnostics::startsFreshForm(shownDraftID_, draft)) {
        shownDraftID_ = draft->id;
        const QSignalBlocker blockDescription(description_);
        const QSignalBlocker blockToggle(includeDiagnostics_);
        description_->clear();
        includeDiagnostics_->setChecked(true);
        previewDisclosure_->setChecked(false);
    }
    const auto shown =
        diagnostics::presentReportWindow(draft, center_->fallbackCopyNotice(),
                                         description_->toPlainText().toStdString(), includeDiagnostics_->isChecked());
    pages_->setCurrentIndex(shown.showsForm ? 1 : 0);
    footer_->setVisible(shown.showsForm);
    title_->setText(text(shown.title));
    summary_->setText(text(shown.summary));
    const auto preview = text(shown.previewText);
    if (preview_->toPlainText() != preview)
        preview_->setPlainText(preview);
    noticeRow_->setVisible(shown.notice.has_value());
    notice_->setText(shown.notice ? text(*shown.notice) : QString());
    noticeIcon_->setPixmap(shown.noticeSymbol == "envelope"
                               ? symbol(this, "mail-send", QStyle::SP_DialogApplyButton).pixmap(16, 16)
                               : symbol(this, "edit-paste", QStyle::SP_DialogApplyButton).pixmap(16, 16));
}

}  // namespace velmora::ui
