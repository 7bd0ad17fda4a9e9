#pragma once
// A folder as a writer first found or made it, held open, so that once nothing is at its path the
// writer tells a folder the person moved away (it, or a folder above it, is still somewhere) from
// one removed: a store makes no folder in the place of one that was moved, which the person may
// put back there.

#include <sys/types.h>

#include <filesystem>
#include <mutex>

namespace velmora::files {

class KnownFolder {
public:
    KnownFolder() = default;
    ~KnownFolder();
    KnownFolder(const KnownFolder&) = delete;
    KnownFolder& operator=(const KnownFolder&) = delete;

    // Knows the folder at `path` now in place of the one known before; keeps the one known where
    // nothing is at `path`.
    void learn(const std::filesystem::path& path);
    // Whether nothing is at `path` while the folder known is still somewhere: it, or a folder above
    // it, was moved away. False when none is known or it was removed.
    bool movedAwayFrom(const std::filesystem::path& path) const;

private:
    mutable std::mutex mutex_;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace velmora::files
