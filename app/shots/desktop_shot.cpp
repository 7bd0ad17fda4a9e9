// Velmora as a person first meets it: the control panel opened from the tray and the subtitle card
// over a video player, on a desktop of this build's own drawing. The panel is the panel shot's
// `capturing` state; the card's Spanish lines are what the on-device engine translates here, so the
// picture shows what this build gives.

#include "app/overlay/overlay_window.hpp"
#include "app/qt_main_executor.hpp"
#include "app/shell/tray_icon_art.hpp"
#include "app/shots/caption_fixture.hpp"
#include "app/shots/shot_fixtures.hpp"
#include "app/shots/shot_registry.hpp"
#include "core/language/language_keys.hpp"
#include "engines/apple/translation/apple_translation_engine.hpp"
#include "platform/uuid/uuid_text.hpp"

#include <QApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace velmora::shots {

namespace {

constexpr std::string_view desktopStates[] = {"captions"};

constexpr QSize screenSize(1280, 720);
constexpr int topBarHeight = 28;
constexpr QRect playerFrame(40, 64, 820, 600);
constexpr int titleBarHeight = 32;
constexpr int controlsHeight = 34;

// What the narrator of the video says.
constexpr std::array<std::string_view, 2> spoken = {"Welcome to the park.", "The garden has many trees."};

// The on-device engine's English to Spanish translations of `spoken`; none, said on standard error,
// when the pair is not installed or the engine fails.
std::optional<std::vector<std::string>> translatedToSpanish()
{
    try {
        boost::asio::io_context io;
        engines::apple::AppleTranslationEngine engine(io.get_executor(), *core::localeLanguage("en"),
                                                      *core::localeLanguage("es"));
        const auto generate = platform::randomUuid;
        core::TranslationBatch batch{generate(), generate(), generate(), 1, generate(), {"en"}, {"es"}, {}};
        for (std::size_t i = 0; i < spoken.size(); ++i)
            batch.items.push_back({generate(), 1, static_cast<std::int64_t>(i + 1), std::string(spoken[i])});
        auto result = boost::asio::co_spawn(io, engine.translate(batch), boost::asio::use_future);
        io.run();
        std::vector<std::string> lines;
        for (const auto& output : result.get().outputs)
            lines.push_back(output.text);
        if (lines.size() == spoken.size())
            return lines;
        fmt::print(stderr, "velmora-dev shot desktop: the engine answered {} of {} lines\n", lines.size(),
                   spoken.size());
    } catch (const std::exception& error) {
        fmt::print(stderr, "velmora-dev shot desktop: English to Spanish did not translate ({})\n", error.what());
    }
    return std::nullopt;
}

// The panel shot's state, drawn by that kind into a file of the scratch folder.
std::optional<QImage> panelImage(const std::filesystem::path& scratch)
{
    const auto kinds = shotKinds();
    const auto panel = std::find_if(kinds.begin(), kinds.end(), [](const auto& kind) { return kind.name == "panel"; });
    const auto file = scratch / "panel.png";
    if (panel == kinds.end() || panel->render("capturing", file) != 0)
        return std::nullopt;
    QImage image(QString::fromStdString(file.string()));
    if (image.isNull())
        return std::nullopt;
    return image;
}

void paintDesktop(QPainter& painter)
{
    QLinearGradient sky(0, 0, screenSize.width(), screenSize.height());
    sky.setColorAt(0, QColor(58, 84, 120));
    sky.setColorAt(1, QColor(28, 38, 58));
    painter.fillRect(QRect(QPoint(), screenSize), sky);

    // The desktop's own panel along the top, Velmora's icon in its tray.
    painter.fillRect(QRect(0, 0, screenSize.width(), topBarHeight), QColor(34, 34, 38));
    QFont font({QStringLiteral("Noto Sans CJK TC"), QStringLiteral("DejaVu Sans")});
    font.setPixelSize(13);
    painter.setFont(font);
    painter.setPen(QColor(230, 230, 230));
    painter.drawText(QRect(14, 0, 200, topBarHeight), Qt::AlignVCenter, QStringLiteral("應用程式"));
    painter.drawText(QRect(screenSize.width() - 70, 0, 60, topBarHeight), Qt::AlignCenter, QStringLiteral("15:20"));
    painter.fillRect(QRect(screenSize.width() - 112, 2, 30, topBarHeight - 4), QColor(70, 70, 78));
    painter.drawPixmap(QPoint(screenSize.width() - 108, 3),
                       app::drawCaptionsBubble(22, 1, false, QColor(240, 240, 240)));
}

// A video player's window showing a park.
void paintPlayer(QPainter& painter)
{
    const QRect frame = playerFrame;
    painter.fillRect(frame.adjusted(-1, -1, 1, 1), QColor(0, 0, 0, 90));
    painter.fillRect(QRect(frame.topLeft(), QSize(frame.width(), titleBarHeight)), QColor(236, 236, 236));
    painter.setPen(QColor(40, 40, 40));
    painter.drawText(QRect(frame.left(), frame.top(), frame.width(), titleBarHeight), Qt::AlignCenter,
                     QStringLiteral("公園導覽 — 影片播放器"));
    for (int i = 0; i < 3; ++i) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(190, 190, 190));
        painter.drawEllipse(QPointF(frame.right() - 20 - i * 22, frame.top() + titleBarHeight / 2.0), 6, 6);
    }

    const QRect video(frame.left(), frame.top() + titleBarHeight, frame.width(),
                      frame.height() - titleBarHeight - controlsHeight);
    painter.save();
    painter.setClipRect(video);
    QLinearGradient sky(video.topLeft(), video.bottomLeft());
    sky.setColorAt(0, QColor(120, 178, 226));
    sky.setColorAt(0.6, QColor(196, 224, 240));
    painter.fillRect(video, sky);
    painter.setBrush(QColor(255, 236, 170));
    painter.drawEllipse(QPointF(video.left() + 640, video.top() + 90), 38, 38);
    const auto hill = [&](double top, double crest, const QColor& colour) {
        QPainterPath path;
        path.moveTo(video.left(), video.top() + top);
        path.cubicTo(video.left() + 260, video.top() + crest, video.left() + 520, video.top() + top + 60,
                     video.right() + 1, video.top() + crest + 30);
        path.lineTo(video.right() + 1, video.bottom() + 1);
        path.lineTo(video.left(), video.bottom() + 1);
        path.closeSubpath();
        painter.setBrush(colour);
        painter.drawPath(path);
    };
    hill(300, 240, QColor(120, 170, 96));
    hill(370, 330, QColor(84, 138, 70));
    for (const auto& [x, y, r] :
         {std::array{120, 300, 34}, std::array{190, 285, 44}, std::array{600, 330, 40}, std::array{680, 318, 30}}) {
        painter.setBrush(QColor(92, 64, 44));
        painter.drawRect(QRect(video.left() + x - 5, video.top() + y, 10, 46));
        painter.setBrush(QColor(52, 110, 60));
        painter.drawEllipse(QPointF(video.left() + x, video.top() + y), r, r);
    }
    painter.restore();

    const QRect controls(frame.left(), video.bottom() + 1, frame.width(), controlsHeight);
    painter.fillRect(controls, QColor(30, 30, 30));
    painter.setBrush(QColor(230, 230, 230));
    QPainterPath play;
    play.moveTo(controls.left() + 16, controls.top() + 10);
    play.lineTo(controls.left() + 16, controls.bottom() - 9);
    play.lineTo(controls.left() + 30, controls.center().y());
    play.closeSubpath();
    painter.drawPath(play);
    painter.fillRect(QRect(controls.left() + 44, controls.center().y() - 2, controls.width() - 60, 4),
                     QColor(90, 90, 90));
    painter.fillRect(QRect(controls.left() + 44, controls.center().y() - 2, 220, 4), QColor(220, 80, 60));
}

int renderDesktop(std::string_view, const std::filesystem::path& output)
{
    const auto scratch = shotFolder("desktop");
    if (!scratch)
        return 1;
    const auto translations = translatedToSpanish();
    if (!translations)
        return 1;
    const auto panel = panelImage(scratch->path());
    if (!panel) {
        fmt::print(stderr, "velmora-dev shot desktop: the panel did not draw\n");
        return 1;
    }

    auto main = app::bindMainExecutorToQt(*qApp);
    auto defaults = std::make_shared<defaults::UserDefaults>(scratch->path() / "defaults.json");
    // The card across the lower part of the video.
    const QRect cardPanel(playerFrame.left() + 30, playerFrame.bottom() - controlsHeight - 200, 760, 196);
    (void)core::Preferences(defaults).saveOverlayFrame(core::OverlayFrame{
        double(cardPanel.x()), double(cardPanel.y()), double(cardPanel.width()), double(cardPanel.height())});
    auto store = std::make_shared<pipeline::CaptionStore>();
    auto model = state::AppStateModel::make({main, std::make_shared<runtime::MonotonicClock>(), defaults, nullptr,
                                             core::LanguageDirection{{"en"}, {"es"}}});
    CaptionFixture captions(*store);
    for (std::size_t i = 0; i < spoken.size(); ++i)
        captions.final(std::string(spoken[i]), (*translations)[i]);

    app::OverlayWindow card({store, model, defaults, {}});
    card.present(false);
    card.setSurfaceForTesting(app::CardSurface::translucent);
    QApplication::processEvents();

    QImage image(screenSize, QImage::Format_ARGB32_Premultiplied);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        paintDesktop(painter);
        paintPlayer(painter);
        card.render(&painter, cardPanel.topLeft(), QRegion(), QWidget::DrawChildren);
        // The panel below the tray icon, with a soft edge of shadow.
        const QPoint at(screenSize.width() - panel->width() - 16, topBarHeight + 6);
        painter.setPen(Qt::NoPen);
        for (int i = 1; i <= 4; ++i) {
            painter.setBrush(QColor(0, 0, 0, 22));
            painter.drawRoundedRect(QRect(at, panel->size()).adjusted(-i, -i + 2, i, i + 2), 6 + i, 6 + i);
        }
        painter.drawImage(at, *panel);
    }
    card.dismiss();
    if (!image.save(QString::fromStdString(output.string()), "PNG")) {
        fmt::print(stderr, "velmora-dev shot desktop: cannot write {}\n", output.string());
        return 1;
    }
    fmt::print("{}: desktop captions ({}x{}; card {}; panel {}x{})\n", output.string(), image.width(), image.height(),
               fmt::join(*translations, " / "), panel->width(), panel->height());
    return 0;
}

}  // namespace

extern const ShotKind desktopShot{"desktop", desktopStates, renderDesktop};

}  // namespace velmora::shots
