// Fills a caption store the way a live session would: finals, their translations and the volatile
// line, through the store's own writes. For shots and window tests; on the main thread.
#pragma once

#include "pipeline/store/caption_store.hpp"

#include <optional>
#include <string>

namespace velmora::shots {

class CaptionFixture {
public:
    explicit CaptionFixture(pipeline::CaptionStore& store);
    // A session that began at `startedAt` from `source`, its first speech five seconds later.
    CaptionFixture(pipeline::CaptionStore& store, Date startedAt, core::AudioSource source);

    // A final segment, finalized `lateSeconds` after its speech ended; translated at once when
    // `translation` is given.
    void final(const std::string& source, const std::optional<std::string>& translation = std::nullopt,
               double lateSeconds = 1);
    void translateLast(const std::string& translation);
    void speaking(const std::string& text);
    // The session's next source interval, opened `seconds` after the last speech.
    void switchSource(core::AudioSource source, double seconds = 2);
    // To the source kind of a committed assignment, as the source chain records one (an App's).
    void switchSource(core::SafeSourceKind kind, double seconds = 2);
    void stop();

private:
    pipeline::CaptionStore& store_;
    pipeline::Uuid session_;
    pipeline::Uuid work_;
    pipeline::Uuid assignment_;
    std::optional<pipeline::Uuid> last_;
    std::int64_t sequence_ = 0;
    double spokenAt_ = 10;
};

}  // namespace velmora::shots
