// How long the stages of one screen-translation round took, measured when the switch
// "screenRoundTimingLog" is on or a sink is given, and written as one "screen" log line (or handed
// to the sink) when the round ends. Disabled, it reads no clock and builds no text.
#pragma once

#include "platform/defaults/defaults_entry.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::screen {

struct ScreenRoundTiming {
    enum class Stage { ocr, groupAndAppearance, cache, translate };
    enum class Kind { content, revalidation };
    enum class Outcome { completed, recognitionUnavailable, emptyRecognition, tooDense, usageLimited };

    struct StageMark {
        Stage stage = Stage::ocr;
        double milliseconds = 0;  // since the previous mark, or the start
        friend bool operator==(const StageMark&, const StageMark&) = default;
    };

    // The round's own counts; a round that ends early passes zero for what it did not reach.
    struct Counts {
        std::int64_t lines = 0;
        std::int64_t grouped = 0;
        std::int64_t admitted = 0;
        std::int64_t cacheHits = 0;
        std::int64_t pending = 0;
        friend bool operator==(const Counts&, const Counts&) = default;
    };

    struct Event {
        Kind kind = Kind::content;
        Outcome outcome = Outcome::completed;
        double originAgeMilliseconds = 0;
        double totalMilliseconds = 0;
        Counts counts;
        std::vector<StageMark> marks;
        friend bool operator==(const Event&, const Event&) = default;
    };

    using Sink = std::function<void(const Event&)>;

    static constexpr defaults::DefaultsKey<bool> defaultsKey{"screenRoundTimingLog"};

    std::vector<StageMark> marks;
    std::optional<std::int64_t> started;  // monotonic nanoseconds; none when disabled
    std::optional<std::int64_t> last;
    bool enabled = false;

    static ScreenRoundTiming begin(bool enabled);

    void mark(Stage stage);
    // Hands the round to `sink` when one is given, otherwise writes its line to the log. A
    // negative or non-finite origin age counts as 0.
    void logRound(Kind kind, Outcome outcome, const Counts& counts, const Sink& sink,
                  double originAgeMilliseconds) const;

    // "round kind=content outcome=completed originAge=85.3ms total=412.7ms lines=14 grouped=5
    // admitted=5 cache=3 pending=2 ocr=201.0ms ..." (one line).
    static std::string logLine(const Event& event);
    static std::int64_t monotonicNanoseconds();
};

std::string_view toString(ScreenRoundTiming::Stage stage);
std::string_view toString(ScreenRoundTiming::Kind kind);
std::string_view toString(ScreenRoundTiming::Outcome outcome);

}  // namespace velmora::screen
