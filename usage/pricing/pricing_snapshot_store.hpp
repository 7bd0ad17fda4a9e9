// Keeps the one current price snapshot of the running application and its copy on disk, so prices
// survive a restart and show while the first refresh still runs. Every snapshot it takes, loads or
// writes is valid, and every write goes through a candidate file synchronised to storage before it
// replaces the old file. Each refresh reserves a generation; only the newest may publish.
//
// A serial actor. The file is read once, at construction, on the constructing thread.
#pragma once

#include "platform/files/files.hpp"
#include "runtime/executors.hpp"
#include "usage/pricing/pricing_snapshot.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

namespace velmora::usage {

enum class PricingPublishOutcome { published, superseded, olderThanCurrent, invalid, persistFailed };

class PricingSnapshotStore final : public runtime::Actor, public std::enable_shared_from_this<PricingSnapshotStore> {
public:
    static constexpr std::uintmax_t largestFileBytes = 16777216;
    static constexpr std::string_view fileName = "litellm-pricing-snapshot.json";

    // The file in the application's pricing folder; nothing when the folders have no data folder.
    static std::optional<std::filesystem::path> defaultFileURL(const files::AppFolders& folders);

    // A valid passed snapshot is taken and the file is not read; otherwise the file is loaded
    // (missing, too large, undecodable or invalid: no snapshot, the file left as it is). Without a
    // file the snapshot lives in memory only.
    static std::shared_ptr<PricingSnapshotStore> make(runtime::Executor executor, PricingOrigins origins,
                                                      std::optional<PricingSnapshot> snapshot,
                                                      std::optional<std::filesystem::path> fileURL);

    runtime::Awaitable<std::optional<PricingSnapshot>> snapshot();
    // The snapshot make() took, for its caller to read before it starts any operation of the store
    // (the operations run on the store's executor and may replace it).
    const std::optional<PricingSnapshot>& snapshotTakenAtStart() const { return snapshot_; }
    runtime::Awaitable<std::uint64_t> currentGeneration();
    // Adds one, wrapping from the largest value to 0, and gives the new generation.
    runtime::Awaitable<std::uint64_t> reserveGeneration();
    // The reservation and the snapshot it found, in one turn.
    runtime::Awaitable<std::pair<std::uint64_t, std::optional<PricingSnapshot>>> reserveGenerationWithSnapshot();

    runtime::Awaitable<PricingPublishOutcome> publish(PricingSnapshot candidate, std::uint64_t generation);
    // The current snapshot marked stale and written; the unchanged one when that cannot be done.
    runtime::Awaitable<std::optional<PricingSnapshot>> markStale();
    // The current snapshot confirmed fresh at `now` (with the new metadata tag, if given) and
    // written; nothing when there is none or it cannot be confirmed.
    runtime::Awaitable<std::optional<PricingSnapshot>> confirmNotModified(Date now,
                                                                          std::optional<std::string> metadataETag);

    // The write protocol: valid, encoded within the size limit and reading back equal, then written
    // to ".<name>.candidate-<generation>" created exclusively, synchronised and renamed over the
    // file. False, with the old file and no candidate left, on any failure.
    static bool save(const PricingSnapshot& snapshot, const std::filesystem::path& file, const PricingOrigins& origins);

    const std::optional<std::filesystem::path>& fileURL() const { return fileURL_; }

private:
    PricingSnapshotStore(runtime::Executor executor, PricingOrigins origins,
                         std::optional<std::filesystem::path> fileURL);

    bool persist(const PricingSnapshot& snapshot) const;

    const PricingOrigins origins_;
    const std::optional<std::filesystem::path> fileURL_;
    std::optional<PricingSnapshot> snapshot_;
    std::uint64_t currentGeneration_ = 0;
};

}  // namespace velmora::usage

template <>
struct velmora::json::EnumStrings<velmora::usage::PricingPublishOutcome> {
    using E = velmora::usage::PricingPublishOutcome;
    static constexpr std::array values{
        std::pair{E::published, std::string_view{"published"}},
        std::pair{E::superseded, std::string_view{"superseded"}},
        std::pair{E::olderThanCurrent, std::string_view{"olderThanCurrent"}},
        std::pair{E::invalid, std::string_view{"invalid"}},
        std::pair{E::persistFailed, std::string_view{"persistFailed"}},
    };
};
