// velmora-dev displays, grab and ocr: what screen translation sees on this machine, frame by frame,
// and what recognition makes of an image.

#include "platform/files/files.hpp"
#include "platform/image/png.hpp"
#include "platform/screen/displays.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "providers/operation/submission_lease.hpp"
#include "runtime/clock.hpp"
#include "screen/capture/system_screen_capture_service.hpp"
#include "screen/capture/x_screen_capture_backend.hpp"
#include "screen/gate/content_fingerprint.hpp"
#include "screen/ocr/helper_text_recognition_engine.hpp"
#include "screen/text/appearance_inference.hpp"
#include "screen/text/line_grouping.hpp"
#include "tools/velmora-dev/screen_support.hpp"
#include "tools/velmora-dev/subcommand.hpp"
#include "tools/velmora-dev/terminal_text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iterator>

namespace velmora::dev {

namespace {

// A grab prints every frame; a thousand is well past what a look at the frame gate needs.
constexpr int maxFrames = 1000;

const char* statusName(std::int64_t status)
{
    static const char* names[] = {"complete", "idle", "blank", "suspended", "started", "stopped"};
    return status >= 0 && status < 6 ? names[status] : "other";
}

bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

const char* captureRefusalText(platform::screen::ScreenPlatformErrorCode code)
{
    using platform::screen::ScreenPlatformErrorCode;
    switch (code) {
    case ScreenPlatformErrorCode::noDisplay:
        return "no X11 display: DISPLAY is not set or the server cannot be reached";
    case ScreenPlatformErrorCode::xwayland:
        return "the X server is Xwayland: its root shows X11 clients only, not the Wayland desktop; screen translation "
               "needs "
               "an X11 session";
    case ScreenPlatformErrorCode::missingExtension:
        return "the X server lacks Composite 0.2, RENDER, XFIXES 2 or RandR 1.3";
    default: return "the screen cannot be read";
    }
}

int runDisplays(std::span<const std::string> arguments)
{
    if (!arguments.empty())
        return usageError;
    if (const auto refusal = platform::screen::captureRefusal()) {
        fmt::print("capture: not possible here: {}\n", captureRefusalText(*refusal));
        return 1;
    }
    const auto displays = platform::screen::listDisplays();
    fmt::print("capture: possible (Composite, RENDER, XFIXES and RandR are there)\n");
    fmt::print("{:<12} {:<12} {:<38} {:<24} {}\n", "id", "connector", "uuid", "bounds (root pixels)", "scale");
    for (const auto& display : displays) {
        fmt::print(
            "{:<12} {:<12} {:<38} {:<24} {}\n", display.id, display.connector, display.uuid,
            fmt::format("{},{} {}x{}", display.bounds.x, display.bounds.y, display.bounds.width, display.bounds.height),
            "1.0 (until the windows say otherwise)");
    }
    return 0;
}

int runGrab(std::span<const std::string> arguments)
{
    std::optional<screen::Rect> region;
    std::optional<std::uint32_t> displayID;
    std::vector<std::uint32_t> excluded;
    int frameCount = 5;
    std::string file;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (argument == "--region" && hasValue) {
            region = regionArgument("grab", "--region", arguments[++i]);
            if (!region)
                return usageError;
        } else if (argument == "--display" && hasValue) {
            displayID = boundedArgument<std::uint32_t>("grab", "--display", arguments[++i], 1, largestXID);
            if (!displayID)
                return usageError;
        } else if (argument == "--exclude" && hasValue) {
            const auto windows = boundedList<std::uint32_t>("grab", "--exclude", arguments[++i], 1, largestXID);
            if (!windows)
                return usageError;
            excluded = *windows;
        } else if (argument == "--frames" && hasValue) {
            const auto count = boundedArgument("grab", "--frames", arguments[++i], 1, maxFrames);
            if (!count)
                return usageError;
            frameCount = *count;
        } else if (!argument.starts_with("--") && file.empty()) {
            file = arguments[i];
        } else {
            return usageError;
        }
    }
    if (!region || file.empty())
        return usageError;
    if (!displayID) {
        if (const auto refusal = platform::screen::captureRefusal()) {
            fmt::print(stderr, "capture: not possible here: {}\n", captureRefusalText(*refusal));
            return 1;
        }
        const auto displays = platform::screen::listDisplays();
        if (displays.empty()) {
            fmt::print(stderr, "no display is enabled\n");
            return 1;
        }
        displayID = displays.front().id;
    }

    boost::asio::io_context io;
    auto clock = std::make_shared<runtime::SystemClock>();
    auto service = screen::SystemScreenCaptureService::make(io.get_executor(), clock,
                                                            std::make_shared<screen::XScreenCaptureBackend>());
    const screen::ScreenRegion target{*displayID, *region, 1};
    const auto started = std::chrono::steady_clock::now();
    screen::FrameStream frames;
    try {
        frames = runOn(io, service->start(target, excluded));
    } catch (const screen::ScreenCaptureError& error) {
        fmt::print(stderr, "capture failed: {}\n", error.what());
        return 1;
    }
    std::optional<platform::image::Image> last;
    std::optional<screen::ScreenContentFingerprint> previous;
    for (int i = 0; i < frameCount; ++i) {
        const auto frame = runOn(io, frames.next());
        if (!frame)
            break;
        const auto milliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        std::string distance = "-";
        if (frame->image) {
            auto fingerprint = screen::ScreenContentFingerprint::make(*frame->image);
            if (previous && fingerprint)
                distance = fmt::format("{:.3f}", previous->distance(*fingerprint));
            previous = std::move(fingerprint);
            last = frame->image;
        }
        fmt::print("frame {:>3}  {:<9} {:>8.1f} ms  {}  distance {}\n", i + 1, statusName(frame->status), milliseconds,
                   frame->image ? fmt::format("{}x{}", frame->image->width(), frame->image->height())
                                : std::string("no image"),
                   distance);
    }
    runOn(io, service->stop());
    if (!last) {
        fmt::print(stderr, "no complete frame came\n");
        return 1;
    }
    if (!writeFile(file, platform::image::encodePNG(*last))) {
        fmt::print(stderr, "cannot write {}\n", escapedControls(file));
        return 1;
    }
    fmt::print("wrote the last complete frame to {}\n", escapedControls(file));
    return 0;
}

int runOcr(std::span<const std::string> arguments)
{
    std::string language = "en";
    double scale = 1.0;
    std::string file;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--lang" && i + 1 < arguments.size()) {
            language = arguments[++i];
        } else if (argument == "--scale" && i + 1 < arguments.size()) {
            // Pixels per point as displays have them, from a quarter to eight: far outside, the
            // boxes in points stop meaning a place on a screen.
            const auto read = boundedArgument("ocr", "--scale", arguments[++i], 0.25, 8.0);
            if (!read)
                return usageError;
            scale = *read;
        } else if (!argument.starts_with("--") && file.empty()) {
            file = arguments[i];
        } else {
            return usageError;
        }
    }
    if (file.empty())
        return usageError;
    // A FIFO or a device is refused unread, and a file over the reader's limit is not read whole.
    const auto read = files::readFile(file);
    if (!read) {
        fmt::print(stderr, "cannot read {}: {}\n", escapedControls(file), read.error().message());
        return 1;
    }
    const std::vector<std::uint8_t> bytes(read->begin(), read->end());
    const auto image = platform::image::decodePNG(bytes);
    if (!image) {
        fmt::print(stderr, "{} is not a readable PNG\n", escapedControls(file));
        return 1;
    }

    boost::asio::io_context io;
    auto clock = std::make_shared<runtime::SystemClock>();
    // velmora-dev is its own helper, as the application is.
    screen::HelperTextRecognitionEngine engine(io.get_executor(), clock, 60.0);
    auto gate = providers::ScreenRunAdmissionGate::make(platform::randomUuid());
    const auto started = std::chrono::steady_clock::now();
    std::vector<screen::RecognizedLine> lines;
    try {
        lines = runOn(io,
                      engine.recognize(*image, {platform::text::LocaleLanguage(language)},
                                       gate->makeLease([] { return true; }), scale));
    } catch (const screen::TextRecognitionError& error) {
        fmt::print(stderr, "recognition failed: {}\n", error.what());
        return 1;
    }
    const double helperMilliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();

    fmt::print("{} lines (boxes in points: x, y, width × height; confidence)\n", lines.size());
    for (const auto& line : lines) {
        const auto& box = line.boundingBox;
        fmt::print("  [{:7.1f} {:7.1f} {:7.1f} × {:5.1f}] {:.2f}  {}\n", box.x, box.y, box.width, box.height,
                   line.confidence, line.text);
    }
    const auto sampler = screen::ImageSampler::make(*image);
    const screen::ImageSampler* samplerPointer = sampler ? &*sampler : nullptr;
    std::vector<std::optional<screen::SampledBackground>> backgrounds;
    for (const auto& line : lines)
        backgrounds.push_back(
            screen::TextAppearanceInference::sampledBackground(line.boundingBox, samplerPointer, scale));
    const auto blocks = screen::LineGrouping::group(lines, backgrounds);
    fmt::print("{} blocks\n", blocks.size());
    const auto colour = [](const screen::Color& c) {
        if (c.space == screen::Color::Space::genericGray)
            return fmt::format("grey {:.2f}", c.components[0]);
        return fmt::format("#{:02x}{:02x}{:02x}", static_cast<int>(std::lround(c.components[0] * 255)),
                           static_cast<int>(std::lround(c.components[1] * 255)),
                           static_cast<int>(std::lround(c.components[2] * 255)));
    };
    for (const auto& block : blocks) {
        std::vector<double> heights;
        for (const auto& line : block.lines)
            heights.push_back(line.boundingBox.height);
        const auto appearance =
            screen::TextAppearanceInference::appearance(block.frame, heights, samplerPointer, scale);
        fmt::print("  [{:7.1f} {:7.1f} {:7.1f} × {:5.1f}] {} line(s): {}\n", block.frame.x, block.frame.y,
                   block.frame.width, block.frame.height, block.lines.size(), block.text);
        fmt::print("      background {}, text {}, size {:.1f} pt, complexity {:.5f}, {}\n",
                   colour(appearance.backgroundColor), colour(appearance.textColor), appearance.fontSize,
                   appearance.backgroundComplexity, json::enumToString(appearance.renderMode));
    }
    fmt::print("helper wall time {:.0f} ms\n", helperMilliseconds);
    return 0;
}

}  // namespace velmora::dev
