// The result of one screen-translation round.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

namespace velmora::screen {

class ScreenRoundOutcome {
public:
    enum class Kind {
        rendered,
        tooDense,
        noTextDetected,
        discardedStale,
        usageLimited,
        recognitionFailed,
        streamEnded
    };

    // The round projected its overlays: blocks admitted, overlays it made itself (cache hits
    // included), cache hits, blocks whose translation failed.
    static ScreenRoundOutcome rendered(std::int64_t blocks, std::int64_t translated, std::int64_t cacheHits,
                                       std::int64_t failed)
    {
        return ScreenRoundOutcome(Kind::rendered, blocks, translated, cacheHits, failed);
    }
    // Too many blocks or characters; `blocks` is the number of grouped blocks.
    static ScreenRoundOutcome tooDense(std::int64_t blocks) { return ScreenRoundOutcome(Kind::tooDense, blocks); }
    static ScreenRoundOutcome noTextDetected() { return ScreenRoundOutcome(Kind::noTextDetected); }
    // The round lost currency or its projection was not applied; nothing it computed is used.
    static ScreenRoundOutcome discardedStale() { return ScreenRoundOutcome(Kind::discardedStale); }
    static ScreenRoundOutcome usageLimited() { return ScreenRoundOutcome(Kind::usageLimited); }
    static ScreenRoundOutcome recognitionFailed() { return ScreenRoundOutcome(Kind::recognitionFailed); }
    // Set by the frame step when the capture stream stopped; never returned by a round.
    static ScreenRoundOutcome streamEnded() { return ScreenRoundOutcome(Kind::streamEnded); }

    Kind kind() const { return kind_; }
    std::int64_t blocks() const { return blocks_; }
    std::int64_t translated() const { return translated_; }
    std::int64_t cacheHits() const { return cacheHits_; }
    std::int64_t failed() const { return failed_; }

    friend bool operator==(const ScreenRoundOutcome& a, const ScreenRoundOutcome& b)
    {
        return std::tie(a.kind_, a.blocks_, a.translated_, a.cacheHits_, a.failed_) ==
            std::tie(b.kind_, b.blocks_, b.translated_, b.cacheHits_, b.failed_);
    }

private:
    explicit ScreenRoundOutcome(Kind kind, std::int64_t blocks = 0, std::int64_t translated = 0,
                                std::int64_t cacheHits = 0, std::int64_t failed = 0)
        : kind_(kind), blocks_(blocks), translated_(translated), cacheHits_(cacheHits), failed_(failed)
    {
    }

    Kind kind_;
    std::int64_t blocks_;
    std::int64_t translated_;
    std::int64_t cacheHits_;
    std::int64_t failed_;
};

// "rendered(blocks: 3, translated: 3, cacheHits: 1, failed: 0)", "noTextDetected", ...
std::string describe(const ScreenRoundOutcome& outcome);

}  // namespace velmora::screen
