#include "ui/windows/release_notes_window.hpp"

#include "ui/common/content_unavailable_view.hpp"
#include "ui/common/qt_text.hpp"
#include "ui/windows/window_style.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmora::ui {

namespace {

namespace release_notes_texts = presentation::release_notes_texts;

QColor tintColor(presentation::ChangeCategory category, const QPalette& palette)
{
    const auto appearance =
        isDarkAppearance(palette) ? presentation::Appearance::dark : presentation::Appearance::light;
    const auto rgb = presentation::categoryTint(category, appearance);
    return QColor::fromRgbF(static_cast<float>(rgb.red), static_cast<float>(rgb.green), static_cast<float>(rgb.blue));
}

// A badge: symbol and title on a faint rounded background, never shrunk or wrapped.
void styleBadge(QLabel* badge, const QColor& foreground, const QPalette& palette)
{
    QColor background = palette.color(QPalette::WindowText);
    background.setAlphaF(0.08);
    badge->setStyleSheet(QStringLiteral("QLabel { color: %1; background-color: %2; border-radius: 6px; "
                                        "padding: 2px 6px; font-weight: 500; }")
                             .arg(foreground.name(QColor::HexArgb), background.name(QColor::HexArgb)));
}

QLabel* makeBadge(std::string_view symbol, std::string_view title, const QFont& base)
{
    auto* badge = new QLabel(symbolGlyph(symbol) + QStringLiteral(" ") + qt(title));
    badge->setFont(textStyleFont(TextStyle::caption, base));
    badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    badge->setWordWrap(false);
    return badge;
}

}  // namespace

ReleaseNotesWindow::ReleaseNotesWindow(std::vector<presentation::ReleaseNote> releases,
                                       std::optional<presentation::ReleaseVersion> currentVersion, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("release-notes"));
    setMinimumSize(420, 420);
    const QPalette colours = palette();
    const QFont base = font();

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("releaseNotes.header"));
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(0, 28, 0, 18);
    headerLayout->setSpacing(18);
    auto* symbol = new QLabel;
    symbol->setPixmap(symbolPixmap("list.bullet.rectangle", 46, accentColor(colours), devicePixelRatioF()));
    symbol->setAlignment(Qt::AlignCenter);
    headerLayout->addWidget(symbol);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(5);
    auto* title =
        makeStyledLabel(qt(release_notes_texts::title), TextStyle::title2, colours.color(QPalette::WindowText), base);
    title->setAlignment(Qt::AlignCenter);
    titles->addWidget(title);
    auto* subtitle =
        makeStyledLabel(qt(release_notes_texts::subtitle), TextStyle::callout, secondaryColor(colours), base);
    subtitle->setAlignment(Qt::AlignCenter);
    titles->addWidget(subtitle);
    headerLayout->addLayout(titles);
    root->addWidget(header);
    root->addWidget(makeDivider());

    if (releases.empty()) {
        auto* empty = new ContentUnavailableView(
            symbolPixmap("clock.badge.questionmark", 46, secondaryColor(colours), devicePixelRatioF()),
            qt(release_notes_texts::emptyTitle), qt(release_notes_texts::emptyDescription));
        empty->setObjectName(QStringLiteral("releaseNotes.emptyState"));
        root->addWidget(empty, 1);
        return;
    }

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("releaseNotes.content"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(28, 28, 28, 28);
    stack->setSpacing(18);
    const QFont headline = [&] {
        QFont font = textStyleFont(TextStyle::headline, base);
        font.setStyleHint(QFont::Monospace);
        return font;
    }();

    for (const auto& release : releases) {
        auto* card = new QWidget;
        card->setObjectName(QStringLiteral("releaseNotes.card"));
        auto* cardLayout = new QVBoxLayout(card);
        cardLayout->setContentsMargins(0, 0, 0, 0);
        cardLayout->setSpacing(8);

        auto* headerRow = new QWidget;
        headerRow->setObjectName(QStringLiteral("releaseNotes.releaseHeader"));
        headerRow->setAccessibleName(qt(presentation::releaseHeaderAccessibilityLabel(release, currentVersion)));
        auto* headerRowLayout = new QHBoxLayout(headerRow);
        headerRowLayout->setContentsMargins(0, 0, 0, 0);
        headerRowLayout->setSpacing(8);
        auto* version = new QLabel(qt(release.version.description()));
        version->setFont(headline);
        headerRowLayout->addWidget(version, 0, Qt::AlignBaseline);
        auto* date = makeStyledLabel(qt(release.date.displayText()), TextStyle::caption, secondaryColor(colours), base);
        headerRowLayout->addWidget(date, 0, Qt::AlignBaseline);
        if (currentVersion && *currentVersion == release.version) {
            auto* installed = makeBadge("checkmark.circle.fill", release_notes_texts::installedBadge, base);
            installed->setObjectName(QStringLiteral("releaseNotes.installedBadge"));
            styleBadge(installed, colours.color(QPalette::WindowText), colours);
            headerRowLayout->addWidget(installed, 0, Qt::AlignVCenter);
        }
        headerRowLayout->addStretch(1);
        cardLayout->addWidget(headerRow);

        for (const auto& note : release.notes) {
            auto* row = new QWidget;
            row->setObjectName(QStringLiteral("releaseNotes.note"));
            row->setAccessibleName(qt(presentation::changeNoteAccessibilityLabel(note)));
            auto* rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(0, 0, 0, 0);
            rowLayout->setSpacing(8);
            auto* badge = makeBadge(presentation::categorySymbol(note.category),
                                    presentation::categoryTitle(note.category), base);
            badge->setObjectName(QStringLiteral("releaseNotes.categoryBadge"));
            badges_.push_back({badge, note.category});
            rowLayout->addWidget(badge, 0, Qt::AlignTop);
            auto* text = new QLabel(qt(note.text));
            text->setFont(textStyleFont(TextStyle::callout, base));
            text->setWordWrap(true);
            text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            rowLayout->addWidget(text, 1, Qt::AlignTop);
            cardLayout->addWidget(row);
        }
        stack->addWidget(card);
    }
    stack->addStretch(1);
    scroll->setWidget(content);
    root->addWidget(scroll, 1);
    recolourBadges();
}

void ReleaseNotesWindow::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::PaletteChange)
        recolourBadges();
    QWidget::changeEvent(event);
}

void ReleaseNotesWindow::recolourBadges()
{
    const QPalette colours = palette();
    for (const auto& badge : badges_) {
        styleBadge(badge.label, tintColor(badge.category, colours), colours);
        badge.label->setProperty("tint", tintColor(badge.category, colours));
    }
}

}  // namespace velmora::ui
