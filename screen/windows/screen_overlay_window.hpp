// The overlay of screen translation: a frameless, click-through window exactly over the framed
// region that draws each translation over its text and a small activity badge in its lower right
// corner. It never takes the focus; its X window exists from construction, so the capture can
// leave it out before it is first shown.
#pragma once

#include "screen/coordinator/screen_surfaces.hpp"
#include "screen/presentation/overlay_presentation.hpp"

#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

namespace velmora::screen {

// The badge: a capsule with an icon (or a turning arc) and the activity's text.
class OverlayActivityBadge final : public QWidget {
public:
    explicit OverlayActivityBadge(QWidget* parent);
    void setBadge(const std::optional<OverlayBadge>& badge);
    const std::optional<OverlayBadge>& badge() const { return badge_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QFont textFont() const;
    std::optional<OverlayBadge> badge_;
    QTimer spin_;
    int angle_ = 0;
};

class ScreenOverlayWindow final : public QWidget {
public:
    ScreenOverlayWindow();
    void setRoot(const ScreenOverlayRoot& root);
    const ScreenOverlayRoot& root() const { return root_; }
    OverlayActivityBadge* badge() const { return badge_; }
    // Where the badge's capsule lies, in the window; empty without a badge.
    QRegion badgeRegion() const;

    // Shows without activating; the X state and shapes are set again at every show.
    void present();
    // Whether a compositor draws the translucency; none: asks the X server.
    void setCompositorForTesting(std::optional<bool> running);
    bool translucent() const { return translucent_; }
    // Sizes measured so far, for the benchmark.
    const FittedFontSizeCache& fittedSizes() const { return fitted_; }
    // How many blocks were drawn afresh rather than copied from an earlier paint.
    std::size_t blocksDrawnForTesting() const { return blocksDrawn_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeBadge();
    void applyShapes();
    void chooseSurface();
    void drawBlock(QPainter& painter, const OverlayBlockPlacement& block, const TranslationOverlay& overlay);
    // The block's pixels from an earlier paint, or drawn now into an image kept for the next.
    const QImage& blockImage(const QPainter& painter, const QRect& devicePixels, const OverlayBlockPlacement& block,
                             const TranslationOverlay& overlay, std::uint64_t paint);

    // Everything a block's pixels depend on, down to where it falls within a device pixel.
    using BlockImageKey = std::tuple<std::string, double, double, double, int, std::uint64_t, std::uint64_t, double,
                                     double, double, double>;
    struct BlockImage {
        QImage image;
        std::uint64_t lastPaint = 0;
    };

    ScreenOverlayRoot root_;
    OverlayLayout layout_;
    OverlayActivityBadge* badge_ = nullptr;
    FittedFontSizeCache fitted_;
    // Only what the latest whole paint used is kept: at most one image per block shown.
    std::map<BlockImageKey, BlockImage> blockImages_;
    std::uint64_t paints_ = 0;
    std::size_t blocksDrawn_ = 0;
    std::optional<bool> forcedCompositor_;
    bool translucent_ = true;
};

// The font the overlay sets translations in, at `size` logical pixels.
QFont overlayTextFont(double size);

class ScreenOverlayWindowController final : public OverlaySurface {
public:
    ScreenOverlayWindowController(const Rect& globalFrame, const ScreenOverlayRoot& root);
    ~ScreenOverlayWindowController() override;

    void update(const ScreenOverlayRoot& root) override;
    void show(const Rect& globalFrame) override;
    void hide() override;
    std::optional<std::uint32_t> windowNumber() const override;

    ScreenOverlayWindow* window() const { return window_.data(); }

private:
    QPointer<ScreenOverlayWindow> window_;
};

}  // namespace velmora::screen
