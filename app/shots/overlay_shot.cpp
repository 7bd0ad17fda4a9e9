// The subtitle panel in fixture states, drawn over a checkered backdrop so that its translucency
// shows.

#include "app/overlay/overlay_window.hpp"
#include "app/qt_main_executor.hpp"
#include "app/shots/caption_fixture.hpp"
#include "app/shots/shot_fixtures.hpp"
#include "app/shots/shot_registry.hpp"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <fmt/format.h>

#include <cstdlib>
#include <unistd.h>

namespace velmora::shots {

namespace {

constexpr std::string_view overlayStates[] = {
    "two-finals",    "pending-with-volatile", "translation-only",  "notice",      "empty", "opaque", "font-44-tall",
    "no-compositor", "bilingual-short",       "bilingual-wrapped", "captions-lag"};

constexpr int backdropMargin = 32;

QImage checkered(QSize size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    constexpr int square = 16;
    for (int y = 0; y < size.height(); y += square)
        for (int x = 0; x < size.width(); x += square)
            painter.fillRect(x, y, square, square,
                             ((x + y) / square) % 2 ? QColor(205, 205, 205) : QColor(250, 250, 250));
    return image;
}

int renderOverlay(std::string_view state, const std::filesystem::path& output)
{
    auto main = app::bindMainExecutorToQt(*qApp);

    const auto scratch = shotFolder("overlay");
    if (!scratch)
        return 1;
    auto defaults = std::make_shared<defaults::UserDefaults>(scratch->path() / "defaults.json");
    const bool tall = state == "font-44-tall";
    // The default place on a 1440 × 900 screen; taller for the large font, and for two bilingual
    // segments, whose small source lines a 150-point panel has no room for ("bilingual-short" keeps
    // them in 150 points, where only one pair fits whole).
    const double height = tall ? 400 : state == "two-finals" || state == "bilingual-wrapped" ? 200 : 150;
    (void)core::Preferences(defaults).saveOverlayFrame(core::OverlayFrame{240, 830 - height, 960, height});
    auto store = std::make_shared<pipeline::CaptionStore>();
    auto model = state::AppStateModel::make({main, std::make_shared<runtime::MonotonicClock>(), defaults, nullptr,
                                             core::LanguageDirection::defaultDirection()});

    CaptionFixture captions(*store);
    if (state == "two-finals" || state == "opaque" || state == "no-compositor" || state == "translation-only" ||
        state == "bilingual-short") {
        captions.final("Welcome to the park.", "歡迎來到公園。");
        captions.final("The fountain opens at nine every morning.", "噴泉每天早上九點開放。");
    } else if (state == "pending-with-volatile") {
        captions.final("Welcome to the park.", "歡迎來到公園。");
        captions.final("The fountain opens at nine every morning.");
        captions.speaking("and the gardens stay open until");
    } else if (state == "bilingual-wrapped") {
        captions.final("Welcome to the park.", "歡迎來到公園。");
        captions.final("The visitor centre by the north gate lends maps, umbrellas and wheelchairs free of charge.",
                       "北門旁的遊客中心免費出借地圖、雨傘與輪椅，歡迎有需要的旅客多加利用，服務時間為每天上午九點至"
                       "下午五點。");
    } else if (state == "captions-lag") {
        // The recogniser is behind on a busy computer: the newest final came six seconds late.
        captions.final("Welcome to the park.", "歡迎來到公園。");
        captions.final("The fountain opens at nine every morning.", "噴泉每天早上九點開放。", 6);
    } else if (state == "notice") {
        captions.final("Welcome to the park.", "歡迎來到公園。");
        model->setOverlayNotice("音訊裝置已變更，已自動切換至「USB Audio」繼續擷取。");
    } else if (tall) {
        model->setFontSize(44);
        captions.final("Please keep to the paths.", "請沿步道行走，切勿踐踏草地，也請不要餵食園內的野鴨與天鵝。");
        captions.final(
            "The visitor centre by the north gate lends maps, umbrellas and wheelchairs free of charge.",
            "北門旁的遊客中心免費出借地圖、雨傘與輪椅，歡迎有需要的旅客多加利用，服務時間為每天上午九點至下午五點。");
    }
    if (state == "translation-only")
        model->setDisplayMode(core::DisplayMode::translationOnly);
    if (state == "opaque")
        model->setOverlayOpaqueFallback(true);

    app::OverlayWindow window({store, model, defaults, {}});
    window.present(model->overlayOpaqueFallback());
    if (state == "no-compositor")
        window.setSurfaceForTesting(app::CardSurface::shaped);
    else if (state != "opaque")
        window.setSurfaceForTesting(app::CardSurface::translucent);
    QApplication::processEvents();

    QImage image = checkered(window.size() + QSize(2 * backdropMargin, 2 * backdropMargin));
    {
        QPainter painter(&image);
        if (window.surface() == app::CardSurface::shaped) {
            // The window exists only inside the card's rounded rectangle.
            QPainterPath clip;
            clip.addRoundedRect(window.cardRect().translated(backdropMargin, backdropMargin), 14, 14);
            painter.setClipPath(clip);
        }
        window.render(&painter, QPoint(backdropMargin, backdropMargin), QRegion(), QWidget::DrawChildren);
    }
    window.dismiss();
    if (!image.save(QString::fromStdString(output.string()), "PNG")) {
        fmt::print(stderr, "shot overlay: cannot write {}\n", output.string());
        return 1;
    }
    fmt::print("{}: overlay {} ({}x{}, card {}x{})\n", output.string(), state, window.width(), window.height(),
               window.cardRect().width(), window.cardRect().height());
    return 0;
}

}  // namespace

extern const ShotKind overlayShot{"overlay", overlayStates, renderOverlay};

}  // namespace velmora::shots
