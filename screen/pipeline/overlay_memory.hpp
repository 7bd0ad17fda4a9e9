// What keeps the overlay steady from round to round: the projection gate that makes sure an older
// update never replaces a newer one on screen, the overlays carried for a few rounds after their
// block stopped being translated, the observations of the previous round against which a block's
// stability is judged, and the language of a block's text.
#pragma once

#include "screen/model/screen_translation_values.hpp"
#include "screen/region/geometry.hpp"
#include "screen/text/recognized_text.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::screen {

// A block of the last content round: where it stood and its normalised text.
struct RoundObservation {
    Rect frame;
    std::string normalizedText;
    friend bool operator==(const RoundObservation&, const RoundObservation&) = default;
};

// An overlay kept from earlier rounds, with the rounds in a row its block was not seen again.
struct CarriedOverlay {
    TranslationOverlay overlay;
    std::int64_t staleRounds = 0;
    friend bool operator==(const CarriedOverlay&, const CarriedOverlay&) = default;
};

// Orders overlay projections. `revision` is raised on the pipeline's actor whenever content must be
// considered new; `lastApplied` is read and written only on the main thread, which holds the lock
// across the store's `project`, so a raise waits for the store to finish applying.
class ScreenContentProjectionGate {
public:
    // Adds one to the revision and returns the new value.
    std::uint64_t raiseRevision();
    std::uint64_t revision() const;
    std::uint64_t lastApplied() const;

    // The acceptance rule, on the main thread: an update below the last applied revision is
    // refused; otherwise `project` decides, and an applied update's revision becomes the last
    // applied one. An equal revision is offered again.
    bool offer(const ScreenOverlayUpdate& update, std::uint64_t revision,
               const std::function<bool(const ScreenOverlayUpdate&)>& project);

private:
    mutable std::mutex mutex_;
    std::uint64_t revision_ = 0;
    std::uint64_t lastApplied_ = 0;
};

// At least half of the smaller rectangle lies inside the other; a rectangle without area never
// overlaps.
bool overlapsEnough(const Rect& a, const Rect& b);

// The carried entries after a round that saw `observations` and shows `blockFrames` afresh: an
// entry under a fresh block goes, one seen again with its own text is refreshed, the others age
// and go at their third unseen round.
std::vector<CarriedOverlay> carryOverOverlays(const std::vector<CarriedOverlay>& carried,
                                              const std::vector<RoundObservation>& observations,
                                              const std::vector<Rect>& blockFrames);

// The fresh overlays, then each carried one whose block has none yet.
std::vector<TranslationOverlay> mergedOverlays(const std::vector<TranslationOverlay>& fresh,
                                               const std::vector<CarriedOverlay>& carried);

// The fresh overlays as new entries, then each carried entry whose block has none yet.
std::vector<CarriedOverlay> nextCarriedOverlays(const std::vector<TranslationOverlay>& fresh,
                                                const std::vector<CarriedOverlay>& carried);

// The carried entries one round older: 0 stays, 1 becomes 2, 2 and more go.
std::vector<CarriedOverlay> agedCarriedOverlays(const std::vector<CarriedOverlay>& carried);

// Whether a previous block stood where `block` stands (and, when asked, with the same text).
bool matchesPreviousRound(const std::vector<RoundObservation>& previous, const RecognizedTextBlock& block,
                          bool requireSameText);

// The language of a block's text: none below four user-perceived characters (white space around
// the text ignored) or when it cannot be told.
std::optional<std::string> dominantLanguage(std::string_view text);

}  // namespace velmora::screen
