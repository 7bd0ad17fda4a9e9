// velmora-dev direction [SRC TGT]: prints the language direction the next launch starts with, or
// stores a new one in the user's defaults (the application reads it only when it starts).

#include "core/language/language_tag.hpp"
#include "core/preferences/preferences.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "platform/files/files.hpp"
#include "tools/velmora-dev/argument_values.hpp"
#include "tools/velmora-dev/subcommand.hpp"
#include "tools/velmora-dev/terminal_text.hpp"

#include <fmt/format.h>

#include <string>

namespace velmora::dev {

int runDirection(std::span<const std::string> arguments)
{
    if (arguments.size() != 0 && arguments.size() != 2) {
        fmt::print(stderr, "usage: velmora-dev direction [SRC TGT]\n");
        return usageError;
    }
    if (arguments.size() == 2) {
        if (!languageTagArgument("direction", "SRC", arguments[0]) ||
            !languageTagArgument("direction", "TGT", arguments[1]))
            return usageError;
        if (arguments[0] == arguments[1]) {
            fmt::print(stderr, "velmora-dev direction: source and target must differ\n");
            return usageError;
        }
    }
    const auto file = files::AppFolders::fromEnvironment().defaultsFile();
    auto store = std::make_shared<defaults::UserDefaults>(file);
    // Settings that cannot be read (no regular file, no access) are never written over, and the
    // direction the application would start with is then unknown.
    if (store->loadStatus() == defaults::LoadStatus::readFailed) {
        fmt::print(stderr, "velmora-dev direction: cannot read {}: {}\n", file.string(), store->loadError().message());
        return 1;
    }
    core::Preferences preferences(store);
    if (arguments.size() == 2) {
        const auto saved =
            preferences.saveLanguageDirection({core::LanguageTag{arguments[0]}, core::LanguageTag{arguments[1]}});
        if (!saved) {
            // What stands in the way, where it is not the file itself: the lock file's name taken
            // by a folder fails with that folder's "Directory not empty".
            using Kind = defaults::WriteObstacle::Kind;
            const auto obstacle = defaults::writeObstacle(file, saved.error());
            if (obstacle && obstacle->kind == Kind::lockNameTaken) {
                fmt::print(stderr,
                           "velmora-dev direction: cannot write {}: a folder with files in it is at the settings "
                           "lock file's name {} (move it away)\n",
                           file.string(), obstacle->place.string());
                return 1;
            }
            std::string hint;
            if (saved.error() == std::errc::resource_unavailable_try_again) {
                hint = " (another process holds the settings folder's lock; try again)";
            } else if (saved.error() == defaults::WriteError::untrustedFolder) {
                const auto folder = defaults::untrustedFolder(file);
                hint = folder ? " (the folder " + folder->string() + ")" : "";
            } else if (obstacle && obstacle->kind == Kind::notWritable) {
                hint = " (no permission to make files in " + obstacle->place.string() + ")";
            } else if (obstacle) {
                hint = " (the folder " + obstacle->place.string() + ")";
            }
            fmt::print(stderr, "velmora-dev direction: cannot write {}: {}{}\n", file.string(), saved.error().message(),
                       hint);
            return 1;
        }
    }
    const auto stored = preferences.readLanguageDirection();
    // A stored direction that cannot be read is not the default: the application keeps it, and
    // what it starts with is the default only until the person chooses again.
    if (stored.isUnreadable()) {
        fmt::print(stderr, "velmora-dev direction: the stored direction in {} cannot be read{}\n", file.string(),
                   store->loadStatus() == defaults::LoadStatus::unreadable ? " (the whole file is unreadable)" : "");
        return 1;
    }
    const auto direction = stored.valueOr(core::LanguageDirection::defaultDirection());
    // The stored tags are printed as data: escaped, and shortened when they are not tag-sized.
    constexpr std::size_t shownTagBytes = 64;
    fmt::print("{} → {} (next launch; {}{})\n", escapedShortened(direction.source.rawValue, shownTagBytes),
               escapedShortened(direction.target.rawValue, shownTagBytes), stored.isAbsent() ? "nothing stored, " : "",
               file.string());
    return 0;
}

}  // namespace velmora::dev
