#include "screen/stats/round_timing.hpp"

#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

namespace velmora::screen {

std::string_view toString(ScreenRoundTiming::Stage stage)
{
    using enum ScreenRoundTiming::Stage;
    switch (stage) {
    case ocr: return "ocr";
    case groupAndAppearance: return "group+appearance";
    case cache: return "cache";
    case translate: return "translate";
    }
    return "ocr";
}

std::string_view toString(ScreenRoundTiming::Kind kind)
{
    return kind == ScreenRoundTiming::Kind::revalidation ? "revalidation" : "content";
}

std::string_view toString(ScreenRoundTiming::Outcome outcome)
{
    using enum ScreenRoundTiming::Outcome;
    switch (outcome) {
    case completed: return "completed";
    case recognitionUnavailable: return "recognition-unavailable";
    case emptyRecognition: return "empty-recognition";
    case tooDense: return "too-dense";
    case usageLimited: return "usage-limited";
    }
    return "completed";
}

std::int64_t ScreenRoundTiming::monotonicNanoseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

ScreenRoundTiming ScreenRoundTiming::begin(bool enabled)
{
    ScreenRoundTiming timing;
    timing.enabled = enabled;
    if (enabled) {
        timing.started = monotonicNanoseconds();
        timing.last = timing.started;
    }
    return timing;
}

void ScreenRoundTiming::mark(Stage stage)
{
    if (!enabled || !last)
        return;
    const auto now = monotonicNanoseconds();
    marks.push_back({stage, static_cast<double>(now - *last) / 1e6});
    last = now;
}

void ScreenRoundTiming::logRound(Kind kind, Outcome outcome, const Counts& counts, const Sink& sink,
                                 double originAgeMilliseconds) const
{
    if (!enabled || !started)
        return;
    Event event;
    event.kind = kind;
    event.outcome = outcome;
    event.originAgeMilliseconds =
        std::isfinite(originAgeMilliseconds) && originAgeMilliseconds >= 0 ? originAgeMilliseconds : 0;
    event.totalMilliseconds = static_cast<double>(monotonicNanoseconds() - *started) / 1e6;
    event.counts = counts;
    event.marks = marks;
    if (sink) {
        sink(event);
        return;
    }
    log::info(log::Category::screen, "{}", logLine(event));
}

std::string ScreenRoundTiming::logLine(const Event& event)
{
    std::string line = fmt::format(
        "round kind={} outcome={} originAge={:.1f}ms total={:.1f}ms lines={} grouped={} admitted={} "
        "cache={} pending={} ",
        toString(event.kind), toString(event.outcome), event.originAgeMilliseconds, event.totalMilliseconds,
        event.counts.lines, event.counts.grouped, event.counts.admitted, event.counts.cacheHits, event.counts.pending);
    for (std::size_t i = 0; i < event.marks.size(); ++i) {
        if (i > 0)
            line += ' ';
        line += fmt::format("{}={:.1f}ms", toString(event.marks[i].stage), event.marks[i].milliseconds);
    }
    return line;
}

}  // namespace velmora::screen
