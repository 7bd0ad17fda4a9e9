#include "usage/pricing/pricing_snapshot_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace velmora::usage {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> readBounded(const fs::path& file)
{
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error || size > PricingSnapshotStore::largestFileBytes)
        return std::nullopt;
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
        return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file that grew since its size was taken is read no further than the limit allows.
    if (stream.gcount() != static_cast<std::streamsize>(bytes.size()) || stream.peek() != std::char_traits<char>::eof())
        return std::nullopt;
    return bytes;
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

std::optional<fs::path> PricingSnapshotStore::defaultFileURL(const files::AppFolders& folders)
{
    if (folders.data.empty())
        return std::nullopt;
    return folders.pricing() / fileName;
}

std::shared_ptr<PricingSnapshotStore> PricingSnapshotStore::make(runtime::Executor executor, PricingOrigins origins,
                                                                 std::optional<PricingSnapshot> snapshot,
                                                                 std::optional<fs::path> fileURL)
{
    std::shared_ptr<PricingSnapshotStore> store(
        new PricingSnapshotStore(std::move(executor), std::move(origins), std::move(fileURL)));
    std::optional<PricingSnapshot> taken;
    if (snapshot && snapshot->isValid(store->origins_)) {
        taken = std::move(snapshot);
    } else if (store->fileURL_) {
        if (auto bytes = readBounded(*store->fileURL_)) {
            try {
                auto loaded = decodePricingSnapshot(*bytes);
                if (loaded.isValid(store->origins_))
                    taken = std::move(loaded);
            } catch (const std::exception&) {
                // Undecodable: no snapshot; the file stays until the next write replaces it.
            }
        }
    }
    if (taken) {
        store->currentGeneration_ = taken->generation;
        store->snapshot_ = std::move(taken);
    }
    return store;
}

PricingSnapshotStore::PricingSnapshotStore(runtime::Executor executor, PricingOrigins origins,
                                           std::optional<fs::path> fileURL)
    : Actor(std::move(executor)), origins_(std::move(origins)), fileURL_(std::move(fileURL))
{
}

runtime::Awaitable<std::optional<PricingSnapshot>> PricingSnapshotStore::snapshot()
{
    return onStrand([self = shared_from_this()]() -> runtime::Awaitable<std::optional<PricingSnapshot>> {
        co_return self->snapshot_;
    });
}

runtime::Awaitable<std::uint64_t> PricingSnapshotStore::currentGeneration()
{
    return onStrand(
        [self = shared_from_this()]() -> runtime::Awaitable<std::uint64_t> { co_return self->currentGeneration_; });
}

runtime::Awaitable<std::uint64_t> PricingSnapshotStore::reserveGeneration()
{
    return onStrand([self = shared_from_this()]() -> runtime::Awaitable<std::uint64_t> {
        co_return ++self->currentGeneration_;  // unsigned: wraps to 0
    });
}

runtime::Awaitable<std::pair<std::uint64_t, std::optional<PricingSnapshot>>>
PricingSnapshotStore::reserveGenerationWithSnapshot()
{
    using Result = std::pair<std::uint64_t, std::optional<PricingSnapshot>>;
    return onStrand([self = shared_from_this()]() -> runtime::Awaitable<Result> {
        const std::uint64_t generation = ++self->currentGeneration_;
        co_return Result{generation, self->snapshot_};
    });
}

bool PricingSnapshotStore::persist(const PricingSnapshot& snapshot) const
{
    return !fileURL_ || save(snapshot, *fileURL_, origins_);
}

runtime::Awaitable<PricingPublishOutcome> PricingSnapshotStore::publish(PricingSnapshot candidate,
                                                                        std::uint64_t generation)
{
    return onStrand([self = shared_from_this(), candidate = std::move(candidate),
                     generation]() mutable -> runtime::Awaitable<PricingPublishOutcome> {
        if (generation != self->currentGeneration_ || candidate.generation != generation)
            co_return PricingPublishOutcome::superseded;
        if (!candidate.isValid(self->origins_))
            co_return PricingPublishOutcome::invalid;
        if (self->snapshot_ && self->snapshot_->version.dataDate && candidate.version.dataDate &&
            *candidate.version.dataDate < *self->snapshot_->version.dataDate)
            co_return PricingPublishOutcome::olderThanCurrent;
        if (!self->persist(candidate))
            co_return PricingPublishOutcome::persistFailed;
        self->snapshot_ = std::move(candidate);
        co_return PricingPublishOutcome::published;
    });
}

runtime::Awaitable<std::optional<PricingSnapshot>> PricingSnapshotStore::markStale()
{
    return onStrand([self = shared_from_this()]() -> runtime::Awaitable<std::optional<PricingSnapshot>> {
        if (!self->snapshot_)
            co_return std::nullopt;
        PricingSnapshot copy = *self->snapshot_;
        copy.freshness = PricingSnapshotFreshness::stale;
        if (!copy.isValid(self->origins_) || !self->persist(copy))
            co_return self->snapshot_;
        self->snapshot_ = copy;
        co_return copy;
    });
}

runtime::Awaitable<std::optional<PricingSnapshot>>
PricingSnapshotStore::confirmNotModified(Date now, std::optional<std::string> metadataETag)
{
    return onStrand([self = shared_from_this(), now,
                     metadataETag = std::move(metadataETag)]() -> runtime::Awaitable<std::optional<PricingSnapshot>> {
        if (!self->snapshot_)
            co_return std::nullopt;
        PricingSnapshot copy = *self->snapshot_;
        copy.lastSuccessfulRefreshAt = now;
        if (metadataETag)
            copy.metadataETag = metadataETag;
        copy.freshness = PricingSnapshotFreshness::fresh;
        if (!copy.isValid(self->origins_) || !self->persist(copy))
            co_return std::nullopt;
        self->snapshot_ = copy;
        co_return copy;
    });
}

bool PricingSnapshotStore::save(const PricingSnapshot& snapshot, const fs::path& file, const PricingOrigins& origins)
{
    if (!snapshot.isValid(origins))
        return false;
    std::string bytes;
    try {
        bytes = encodePricingSnapshot(snapshot);
        if (bytes.size() > largestFileBytes)
            return false;
        // What is written must read back as the very same snapshot.
        if (!(decodePricingSnapshot(bytes) == snapshot))
            return false;
    } catch (const std::exception&) {
        return false;
    }
    const fs::path folder = file.parent_path();
    const fs::path candidate =
        folder / ("." + file.filename().string() + ".candidate-" + std::to_string(snapshot.generation));
    const auto removeCandidate = [&] {
        std::error_code ignored;
        fs::remove(candidate, ignored);
    };

    // Private like every file of the application, whatever the umask; the data folder above it is
    // made at start, and one the person moved away since is not made again.
    if (!files::makeOwnFolder(folder)) {
        removeCandidate();
        return false;
    }
    std::error_code error;
    // A leftover of an interrupted write of this generation goes first.
    fs::remove(candidate, error);
    if (error) {
        removeCandidate();
        return false;
    }
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        removeCandidate();
        return false;
    }
    bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    // rename(2) replaces the file in one step and keeps nothing of the old file's attributes.
    if (!ok || ::rename(candidate.c_str(), file.c_str()) != 0) {
        removeCandidate();
        return false;
    }
    return true;
}

}  // namespace velmora::usage
