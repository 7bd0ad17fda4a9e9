#include "platform/defaults/kept_aside.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/files.hpp"
#include "platform/log/log.hpp"

namespace velmora::defaults::detail {

namespace {

std::error_code errnoCode() { return std::error_code(errno, std::generic_category()); }

// "<file>.unreadable", "<file>.unreadable.1", ...
std::filesystem::path asideName(const std::filesystem::path& file, int index)
{
    auto aside = file;
    aside += index == 0 ? std::string(".unreadable") : ".unreadable." + std::to_string(index);
    return aside;
}

bool sameEntry(const std::filesystem::path& a, const std::filesystem::path& b)
{
    struct stat first { };
    struct stat second { };
    return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
        first.st_ino == second.st_ino;
}

// Read as every file of a write is read: without waiting on a FIFO that took a file's place, and
// nothing past the size bound, where neither is a settings file nor a copy of one.
bool sameContent(const std::filesystem::path& a, const std::filesystem::path& b)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(a, ec);
    if (ec || size > files::kConfigurationFileLimit || std::filesystem::file_size(b, ec) != size || ec) {
        return false;
    }
    const auto first = files::readFile(a, files::kConfigurationFileLimit);
    if (!first) {
        return false;
    }
    const auto second = files::readFile(b, files::kConfigurationFileLimit);
    return second && *first == *second;
}

// The aside names beside `beside` in turn: the first that `keptEarlier` finds holds what is to be
// kept already; the first free one is given to `make`, which fails with file_exists when another
// name was made there meanwhile (the next name is tried then).
std::expected<KeptAside, std::error_code>
keepUnderFirstFreeName(const std::filesystem::path& beside,
                       const std::function<bool(const std::filesystem::path&, const struct stat&)>& keptEarlier,
                       const std::function<std::expected<void, std::error_code>(const std::filesystem::path&)>& make)
{
    for (int index = 0;; ++index) {
        auto aside = asideName(beside, index);
        struct stat existing { };
        if (::lstat(aside.c_str(), &existing) == 0) {
            if (keptEarlier(aside, existing)) {
                return KeptAside{aside, false};
            }
            continue;
        }
        if (errno != ENOENT) {
            return std::unexpected(errnoCode());
        }
        if (auto made = make(aside); !made) {
            if (made.error() == std::errc::file_exists) {
                continue;
            }
            return std::unexpected(made.error());
        }
        return KeptAside{aside, true};
    }
}

// A new regular file of mode 0600 under `aside` holding `source`'s bytes, complete before the name
// exists: written to "<aside>.partial", synced, then named, never over a name that exists. Only a
// regular file within the size bound is copied, as files::readFile takes it (without blocking on a
// FIFO put in its place, and refusing one that grows past the bound while read).
std::expected<void, std::error_code> copyAside(const std::filesystem::path& source, const std::filesystem::path& aside)
{
    const auto bytes = files::readFile(source, files::kConfigurationFileLimit);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    auto partial = aside;
    partial += ".partial";
    const int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        return std::unexpected(errnoCode());
    }
    std::error_code failure;
    if (!files::writeAll(out, *bytes) || ::fsync(out) != 0) {
        failure = errnoCode();
    }
    if (::close(out) != 0 && !failure) {
        failure = errnoCode();
    }
    if (!failure && ::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
        failure = errnoCode();
    }
    if (failure) {
        ::unlink(partial.c_str());
        return std::unexpected(failure);
    }
    if (const int dir = ::open(aside.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

// A file the write replaces, under its first free aside name: a second name for it, or a copy
// where links are refused; once the file is replaced, that name alone holds the old content. The
// file never leaves its place. A copy kept earlier (the same file, or the same bytes) is found
// instead of kept twice.
std::expected<KeptAside, std::error_code> keepAside(const std::filesystem::path& file,
                                                    const UserDefaults::Linker& linker)
{
    return keepUnderFirstFreeName(
        file,
        [&](const std::filesystem::path& aside, const struct stat& existing) {
            return sameEntry(file, aside) || (S_ISREG(existing.st_mode) && sameContent(file, aside));
        },
        [&](const std::filesystem::path& aside) -> std::expected<void, std::error_code> {
            auto linked = linker(file, aside);
            if (!linked && linked.error() != std::errc::file_exists &&
                linked.error() != std::errc::no_such_file_or_directory) {
                // No second names on this file system (vfat, exFAT, some network mounts).
                return copyAside(file, aside);
            }
            return linked;
        });
}

// A copy of `live`, a file that stays in use, kept aside beside each of `places` in turn until one
// takes it. An earlier copy of the same bytes is found instead of made twice; a second name of
// `live` itself is no copy. A file past the size bound is no settings file and is not copied: it
// stays where it is, which is where its content is kept.
std::expected<KeptAside, std::error_code> keepCopyAside(const std::filesystem::path& live,
                                                        const std::vector<std::filesystem::path>& places)
{
    const auto leftInPlace = [&] {
        log::warning(log::Category::recovery, "defaults linked file past the size bound left in place error={}:{}",
                     files::readErrorCategory().name(), static_cast<int>(files::ReadError::tooLarge));
        return KeptAside{live, false};
    };
    struct stat info { };
    if (::stat(live.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uintmax_t>(info.st_size) > files::kConfigurationFileLimit) {
        return leftInPlace();
    }
    std::error_code failure = std::make_error_code(std::errc::no_such_file_or_directory);
    for (const auto& beside : places) {
        auto kept = keepUnderFirstFreeName(
            beside,
            [&](const std::filesystem::path& aside, const struct stat& existing) {
                return S_ISREG(existing.st_mode) && !sameEntry(live, aside) && sameContent(live, aside);
            },
            [&](const std::filesystem::path& aside) { return copyAside(live, aside); });
        if (kept) {
            return kept;
        }
        failure = kept.error();
        // What the file is refuses the copy, wherever it would be made (it grew past the bound, or
        // something else took its place).
        if (failure == files::ReadError::tooLarge) {
            return leftInPlace();
        }
        if (failure == files::ReadError::notRegularFile) {
            break;
        }
    }
    return std::unexpected(failure);
}

}  // namespace

std::expected<KeptAside, std::error_code> keepContentAside(const std::filesystem::path& file,
                                                           const std::optional<std::filesystem::path>& resolved,
                                                           bool replacesResolved, const UserDefaults::Linker& linker)
{
    if (!resolved) {
        return keepAside(file, linker);
    }
    if (replacesResolved) {
        return keepAside(*resolved, linker);
    }
    return keepCopyAside(*resolved, {*resolved, file});
}

void removeLeftovers(const std::filesystem::path& file)
{
    files::removeTemporaryCopies(file);
    const std::string prefix = file.filename().string() + ".unreadable";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".partial")) {
            continue;
        }
        // ".partial" or ".<n>.partial" after the prefix.
        const auto middle = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 8);
        const bool numbered = middle.size() > 1 && middle[0] == '.' &&
            std::all_of(middle.begin() + 1, middle.end(), [](char c) { return c >= '0' && c <= '9'; });
        std::error_code typeError;
        if ((middle.empty() || numbered) &&
            it->symlink_status(typeError).type() == std::filesystem::file_type::regular) {
            ::unlink(it->path().c_str());
        }
    }
}

}  // namespace velmora::defaults::detail
