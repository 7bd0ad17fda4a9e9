#include "ui/windows/about_window.hpp"

#include "state/presentation/windows/about_presentation.hpp"
#include "ui/common/qt_text.hpp"
#include "ui/windows/window_style.hpp"

#include <QDesktopServices>
#include <QGridLayout>
#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>

namespace velmora::ui {

namespace {

namespace about_texts = presentation::about_texts;

}  // namespace

AboutWindow::AboutWindow(std::optional<std::string> shortVersion, OpenURL openURL, QWidget* parent)
    : QWidget(parent), openURL_(std::move(openURL))
{
    setObjectName(QStringLiteral("about"));
    setMinimumSize(420, 280);
    if (!openURL_)
        openURL_ = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
    const QPalette colours = palette();
    const QFont base = font();
    const auto& links = presentation::aboutLinks();

    auto* root = new QVBoxLayout(this);
    // Tighter than the nominal 28 and 18: these fonts run larger, and the default 420 × 280 must hold
    // every row.
    root->setContentsMargins(28, 20, 28, 20);
    root->setSpacing(10);
    root->addStretch(1);
    auto* symbol = new QLabel;
    symbol->setPixmap(symbolPixmap("captions.bubble", 46, accentColor(colours), devicePixelRatioF()));
    symbol->setAlignment(Qt::AlignCenter);
    root->addWidget(symbol);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(5);
    auto* name =
        makeStyledLabel(qt(about_texts::productName), TextStyle::title2, colours.color(QPalette::WindowText), base);
    name->setAlignment(Qt::AlignCenter);
    titles->addWidget(name);
    auto* description =
        makeStyledLabel(qt(about_texts::description), TextStyle::callout, secondaryColor(colours), base);
    description->setAlignment(Qt::AlignCenter);
    description->setWordWrap(true);
    titles->addWidget(description);
    root->addLayout(titles);
    root->addWidget(makeDivider());

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(8);
    int row = 0;
    auto addRow = [&](std::string_view label, QLabel* value) {
        auto* key = makeStyledLabel(qt(label), TextStyle::callout, secondaryColor(colours), base);
        grid->addWidget(key, row, 0, Qt::AlignRight | Qt::AlignVCenter);
        value->setFont(textStyleFont(TextStyle::callout, base));
        grid->addWidget(value, row, 1, Qt::AlignLeft | Qt::AlignVCenter);
        ++row;
    };
    auto link = [&](const std::string& title, const std::string& url, const char* objectName) {
        auto* label = new QLabel(
            QStringLiteral("<a href=\"%1\">%2</a>")
                .arg(QString::fromStdString(url).toHtmlEscaped(), QString::fromStdString(title).toHtmlEscaped()));
        label->setObjectName(QString::fromLatin1(objectName));
        label->setTextFormat(Qt::RichText);
        label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        label->setOpenExternalLinks(false);
        connect(label, &QLabel::linkActivated, this, [this](const QString& target) { openURL_(target.toStdString()); });
        return label;
    };
    auto* version =
        new QLabel(qt(shortVersion ? presentation::aboutVersionText(*shortVersion) : presentation::aboutVersionText()));
    version->setObjectName(QStringLiteral("about.version"));
    addRow(about_texts::versionLabel, version);
    addRow(about_texts::makerLabel, new QLabel(qt(links.makerName)));
    addRow(about_texts::contactLabel, link(links.contactAddress, links.contactURL, "about.contact"));
    addRow(about_texts::projectLabel, link(links.projectLinkTitle, links.projectURL, "about.project"));
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    root->addLayout(grid);
    root->addStretch(1);
}

}  // namespace velmora::ui
