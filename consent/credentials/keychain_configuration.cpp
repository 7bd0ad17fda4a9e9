#include "consent/credentials/keychain_configuration.hpp"

#include "platform/log/log.hpp"
#include "platform/uuid/uuid_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora::consent {
namespace {

namespace fs = std::filesystem;
using platform::keychain::KeychainBackendError;
using platform::keychain::KeychainItemBackend;
using platform::keychain::KeychainMarks;
using platform::keychain::KeychainResult;
using platform::keychain::SecretBytes;

std::string lowercase(std::string_view text)
{
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// A mark is a UUID in the form this code writes it; the same in upper case (a hand-edited or
// tool-rewritten file) is the same mark. Anything else under the key is not one it made.
std::optional<std::string> markOf(std::string_view text)
{
    const auto uuid = platform::parseUuid(text);
    return uuid ? std::optional(platform::lowercaseUuidString(*uuid)) : std::nullopt;
}

std::string newMark() { return platform::lowercaseUuidString(platform::randomUuid()); }
constexpr std::string_view nilMark = "00000000-0000-0000-0000-000000000000";

std::optional<std::string> markIn(const defaults::UserDefaults& settings)
{
    const auto text = defaults::readEntry(settings, keychainConfigurationKey).value();
    return text ? markOf(*text) : std::nullopt;
}

// The marks of a list as this code writes it; whatever else it holds is dropped.
std::vector<std::string> marksOf(std::string_view list)
{
    std::vector<std::string> marks;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const auto mark = markOf(list.substr(0, comma));
        if (mark && std::ranges::find(marks, *mark) == marks.end())
            marks.push_back(*mark);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    return marks;
}

std::string listOf(const std::vector<std::string>& marks)
{
    std::string list;
    for (const auto& mark : marks)
        list += (list.empty() ? "" : ",") + mark;
    return list;
}

// What names a settings folder: its device and inode number, which stay whatever path reaches it
// (a bind mount, an automounted home), and the path it was found at.
struct Place {
    std::optional<std::uint64_t> device;  // not in a record an earlier version wrote
    std::uint64_t inode = 0;
    std::string path;

    bool sameFolderAs(const Place& other) const
    {
        return inode == other.inode && (!device || !other.device || *device == *other.device);
    }
};

std::optional<Place> placeAt(const fs::path& folder)
{
    struct stat status { };
    if (::stat(folder.c_str(), &status) != 0)
        return std::nullopt;
    return Place{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino), folder.string()};
}

// The folder the settings file is in, as the path resolves (a link to a settings file elsewhere
// is that file's folder). Nothing while the file does not exist.
std::optional<Place> folderOf(const defaults::UserDefaults& settings)
{
    std::error_code error;
    const auto file = fs::canonical(settings.file(), error);
    return error ? std::nullopt : placeAt(file.parent_path());
}

std::string folderRecord(const std::string& mark, const Place& folder)
{
    return mark + " " + std::to_string(folder.device.value_or(0)) + ":" + std::to_string(folder.inode) + " " +
        folder.path;
}

struct FolderRecord {
    std::string mark;
    Place place;
};

// "<mark> <device>:<inode> <path>", or "<mark> <inode> <path>" as an earlier version wrote it.
std::optional<FolderRecord> parseFolderRecord(std::string_view text)
{
    const auto firstSpace = text.find(' ');
    const auto secondSpace = firstSpace == std::string_view::npos ? firstSpace : text.find(' ', firstSpace + 1);
    if (secondSpace == std::string_view::npos)
        return std::nullopt;
    const auto mark = markOf(text.substr(0, firstSpace));
    const auto identity = text.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        return error == std::errc{} && end == digits.data() + digits.size() && !digits.empty() ? std::optional(value)
                                                                                               : std::nullopt;
    };
    const auto colon = identity.find(':');
    const auto device = colon == std::string_view::npos ? std::nullopt : number(identity.substr(0, colon));
    const auto inode = number(colon == std::string_view::npos ? identity : identity.substr(colon + 1));
    if (!mark || !inode || (colon != std::string_view::npos && !device))
        return std::nullopt;
    return FolderRecord{*mark, Place{device, *inode, std::string(text.substr(secondSpace + 1))}};
}

// The holder of a mark as the keyring records it: "<device>:<inode> <identity> <path>".
struct Holder {
    Place place;
    std::optional<std::string> identity;
};

std::string holderRecord(const Place& folder, const std::string& identity)
{
    return std::to_string(folder.device.value_or(0)) + ":" + std::to_string(folder.inode) + " " + identity + " " +
        folder.path;
}

std::optional<Holder> parseHolderRecord(std::string_view text)
{
    // The settings' record's layout, the identity between the place and the path.
    const auto first = text.find(' ');
    const auto second = first == std::string_view::npos ? first : text.find(' ', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    const auto identity = markOf(text.substr(first + 1, second - first - 1));
    const auto parsed = parseFolderRecord(std::string(nilMark) + " " + std::string(text.substr(0, first)) + " " +
                                          std::string(text.substr(second + 1)));
    if (!parsed || !identity || !parsed->place.device)
        return std::nullopt;
    return Holder{parsed->place, identity};
}

// Whether the folder `here`, with `identity`, is the recorded holder.
bool holds(const Place& here, const std::optional<std::string>& identity, const Holder& holder)
{
    if (here.sameFolderAs(holder.place))
        return true;  // by any path that reaches it
    if (here.inode == holder.place.inode && identity && identity == holder.identity)
        return true;  // the same folder under another device number
    return here.path == holder.place.path;  // restored or made anew in place
}

// Whether the folder at `recorded` is the folder at `here`, as a name made in one shows in the other:
// for a mount that shows a folder under inode numbers of its own (unionfs-fuse, sshfs, some network
// file systems), where neither its device nor its inode tells it from a copy.
bool reachesThisFolder(const fs::path& here, const fs::path& recorded)
{
    struct stat there { };
    if (::stat(recorded.c_str(), &there) != 0 || !S_ISDIR(there.st_mode))
        return false;
    const auto name = ".velmora-same-folder-" + newMark();
    const auto made = here / name;
    const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    struct stat seen { };
    const bool same = ::lstat((recorded / name).c_str(), &seen) == 0;
    ::unlink(made.c_str());
    return same;
}

}  // namespace

struct KeychainConfiguration::Found {
    std::optional<std::string> mark;
    // The mark is this folder's: it holds it by the record.
    bool here = false;
    // The settings' record, or the folder's identity, no longer says where, or which, the folder is.
    bool recordStale = false;
    // Held through a route the records do not name, which they go on naming: reached by the route
    // they name, the folder stays the holder after this route is gone.
    bool byAnotherRoute = false;
    // This folder has an identity of its own (none yet, or one it carried to another place).
    std::optional<std::string> identity;
    std::vector<std::string> copiedFrom;

    // `keyring` is the keyring's record of the mark's holder: unset when it could not be read.
    static Found in(const defaults::UserDefaults& settings,
                    const std::optional<std::optional<std::string>>& keyring = std::nullopt)
    {
        Found found;
        found.mark = markIn(settings);
        found.copiedFrom = marksOf(defaults::readEntry(settings, keychainConfigurationCopiedFromKey).valueOr({}));
        std::erase(found.copiedFrom, found.mark.value_or(""));
        const auto identityText = defaults::readEntry(settings, keychainConfigurationFolderIdentityKey).value();
        const auto identity = identityText ? markOf(*identityText) : std::nullopt;
        const auto recordText = defaults::readEntry(settings, keychainConfigurationFolderKey).value();
        auto record = recordText ? parseFolderRecord(*recordText) : std::nullopt;
        if (record && record->mark != found.mark)
            record.reset();
        const auto folder = found.mark ? folderOf(settings) : std::nullopt;
        std::optional<Holder> holder;
        if (keyring && *keyring)
            holder = parseHolderRecord(**keyring);
        // The settings' record and identity are written together, by the folder they name.
        if (!holder && record)
            holder = Holder{record->place, identity};
        // A mark with no record of its folder (as an earlier version saved it) may be shared by every
        // copy made of those settings: none of them can take it.
        if (!folder || !holder)
            return found;
        if (!holds(*folder, identity, *holder)) {
            // A copy carries the identity too, but a name made in a copy never shows at the holder's path.
            if (!identity || identity != holder->identity || !reachesThisFolder(folder->path, holder->place.path))
                return found;
            found.here = true;
            found.byAnotherRoute = true;
            found.identity = identity;
            return found;
        }
        found.here = true;
        // A folder in the holder's place that is not the holder's folder, nor the folder its own
        // settings name, is another folder: its items are told apart from those the folder it
        // replaced wrote.
        const auto isHere = [&](const Place& place, const std::optional<std::string>& named) {
            return folder->sameFolderAs(place) || (folder->inode == place.inode && identity && identity == named);
        };
        const bool sameFolder = isHere(holder->place, holder->identity) || (record && isHere(record->place, identity));
        found.identity = sameFolder && identity ? identity : std::optional(newMark());
        found.recordStale = !record || record->place.device != folder->device || record->place.inode != folder->inode ||
            record->place.path != folder->path || found.identity != identity;
        return found;
    }

    // A new configuration made from this one: the mark found, if any, comes first.
    KeychainMarks successor() const
    {
        KeychainMarks marks{newMark(), {}, newMark()};
        if (mark)
            marks.copiedFrom.push_back(*mark);
        marks.copiedFrom.insert(marks.copiedFrom.end(), copiedFrom.begin(), copiedFrom.end());
        return marks;
    }
};

std::shared_ptr<KeychainConfiguration> KeychainConfiguration::open(std::shared_ptr<defaults::UserDefaults> settings)
{
    return open(std::move(settings), platform::keychain::makeSecretServiceHolderRecords());
}

std::shared_ptr<KeychainConfiguration>
KeychainConfiguration::open(std::shared_ptr<defaults::UserDefaults> settings,
                            std::shared_ptr<platform::keychain::ConfigurationHolderRecords> holders)
{
    std::shared_ptr<KeychainConfiguration> configuration(new KeychainConfiguration());
    // The keyring's record of the mark's holder decides; out of reach, the settings' own does.
    std::optional<std::optional<std::string>> keyring;
    const auto mark = markIn(*settings);
    if (mark && holders) {
        if (auto read = holders->read(*mark))
            keyring = std::move(*read);
        else
            log::warning(log::Category::recovery, "keychain configuration holder not read kind={} code={}",
                         platform::keychain::toString(read.error().kind), read.error().code);
    }
    const auto found = Found::in(*settings, keyring);
    configuration->settings_ = std::move(settings);
    // A keyring that did not answer is not asked again in this launch.
    configuration->holders_ = keyring || !mark ? std::move(holders) : nullptr;
    if (found.here) {
        configuration->marks_ = {*found.mark, found.copiedFrom, *found.identity};
        const auto folder = folderOf(*configuration->settings_);
        configuration->holderStale_ = !found.byAnotherRoute &&
            !(keyring && *keyring && folder && **keyring == holderRecord(*folder, *found.identity));
        if (!found.recordStale) {
            configuration->saved_ = true;
            configuration->recordHolder();
            return configuration;
        }
        // The folder keeps its mark, and the record says where and which it is now.
        configuration->replacing_ = found.mark;
        log::info(log::Category::recovery, "keychain configuration kept with its folder moved=true");
        configuration->ensureSaved();
        return configuration;
    }
    configuration->marks_ = found.successor();
    configuration->replacing_ = found.mark;
    configuration->holderStale_ = true;
    if (found.mark)
        log::info(log::Category::recovery, "keychain configuration made from another copied=true");
    configuration->ensureSaved();
    return configuration;
}

std::shared_ptr<KeychainConfiguration> KeychainConfiguration::saved(const defaults::UserDefaults& settings)
{
    std::shared_ptr<KeychainConfiguration> configuration(new KeychainConfiguration());
    const auto found = Found::in(settings);
    if (found.here) {
        configuration->marks_ = {*found.mark, found.copiedFrom, *found.identity};
        configuration->saved_ = true;
    } else {
        configuration->marks_ = found.successor();
    }
    return configuration;
}

void KeychainConfiguration::recordHolder()
{
    if (!holders_ || !holderStale_ || !saved_)
        return;
    const auto folder = folderOf(*settings_);
    if (!folder)
        return;
    if (auto written = holders_->write(marks_.own, holderRecord(*folder, marks_.folder)); !written) {
        log::warning(log::Category::recovery, "keychain configuration holder not recorded kind={} code={}",
                     platform::keychain::toString(written.error().kind), written.error().code);
        return;
    }
    holderStale_ = false;
}

bool KeychainConfiguration::ensureSaved()
{
    std::lock_guard lock(mutex_);
    if (saved_ || !settings_)
        return saved_;
    auto& settings = *settings_;
    const auto notSaved = [](std::error_code code) {
        log::warning(log::Category::recovery, "keychain configuration not saved code={}", code.value());
        return false;
    };
    // Another run may have saved its own mark meanwhile, and stored keys under it.
    const auto current = markIn(settings);
    if (current && *current != marks_.own && current != replacing_) {
        log::warning(log::Category::recovery, "keychain configuration not saved: another was saved meanwhile");
        return false;
    }
    // In this order, a run that ends half-way leaves settings whose next run still copies from every
    // configuration this one was made from.
    if (!marks_.copiedFrom.empty()) {
        const auto list = listOf(marks_.copiedFrom);
        const auto readable = [](const defaults::Value& stored) {
            const auto* text = std::get_if<std::string>(&stored);
            return text != nullptr && listOf(marksOf(*text)) == lowercase(*text);
        };
        if (defaults::readEntry(settings, keychainConfigurationCopiedFromKey).value() != list)
            if (auto written = settings.set(keychainConfigurationCopiedFromKey.name, list, readable); !written)
                return notSaved(written.error());
    }
    if (current != marks_.own) {
        // Anything else under the key is kept aside with the file before the mark replaces it.
        const auto readable = [](const defaults::Value& stored) {
            const auto* text = std::get_if<std::string>(&stored);
            return text != nullptr && markOf(*text).has_value();
        };
        if (auto written = settings.set(keychainConfigurationKey.name, marks_.own, readable); !written)
            return notSaved(written.error());
    }
    const auto folder = folderOf(settings);
    if (!folder)
        return notSaved(std::make_error_code(std::errc::no_such_file_or_directory));
    if (defaults::readEntry(settings, keychainConfigurationFolderIdentityKey).value() != marks_.folder)
        if (auto written =
                defaults::DefaultsEntry(settings, keychainConfigurationFolderIdentityKey).write(marks_.folder);
            !written)
            return notSaved(written.error());
    const auto record = folderRecord(marks_.own, *folder);
    if (defaults::readEntry(settings, keychainConfigurationFolderKey).value() != record)
        if (auto written = defaults::DefaultsEntry(settings, keychainConfigurationFolderKey).write(record); !written)
            return notSaved(written.error());
    saved_ = true;
    recordHolder();
    return true;
}

namespace {

// Stores, and copies, only under a saved mark.
class SavedMarkKeychain final : public KeychainItemBackend {
public:
    SavedMarkKeychain(std::shared_ptr<KeychainConfiguration> configuration, std::shared_ptr<KeychainItemBackend> inner)
        : configuration_(std::move(configuration)), inner_(std::move(inner))
    {
    }

    KeychainResult<std::optional<SecretBytes>> read(std::string_view account) override { return inner_->read(account); }
    KeychainResult<void> store(std::string_view account, const SecretBytes& secret) override
    {
        if (!configuration_->ensureSaved()) {
            log::warning(log::Category::recovery, "keychain store refused: configuration not saved");
            return std::unexpected(KeychainBackendError{KeychainBackendError::Kind::failed, unsavedDomain, 1});
        }
        return inner_->store(account, secret);
    }
    KeychainResult<void> remove(std::string_view account) override { return inner_->remove(account); }
    KeychainResult<std::vector<std::string>> listAccounts() override { return inner_->listAccounts(); }
    // Under a mark not saved the copy waits for a later run; reads find the key where it is meanwhile.
    KeychainResult<void> keepOwnCopy(std::string_view account) override
    {
        if (!configuration_->ensureSaved())
            return {};
        return inner_->keepOwnCopy(account);
    }

    static constexpr const char* unsavedDomain = "velmora-keychain-configuration-not-saved";

private:
    std::shared_ptr<KeychainConfiguration> configuration_;
    std::shared_ptr<KeychainItemBackend> inner_;
};

}  // namespace

std::shared_ptr<KeychainItemBackend> onlyUnderASavedMark(std::shared_ptr<KeychainConfiguration> configuration,
                                                         std::shared_ptr<KeychainItemBackend> inner)
{
    return std::make_shared<SavedMarkKeychain>(std::move(configuration), std::move(inner));
}

std::shared_ptr<KeychainItemBackend> makeConfigurationKeychain(std::shared_ptr<KeychainConfiguration> configuration,
                                                               std::string service,
                                                               std::chrono::nanoseconds callTimeout)
{
    auto system =
        platform::keychain::makeSecretServiceKeychain(std::move(service), configuration->marks(), callTimeout);
    return onlyUnderASavedMark(std::move(configuration), std::move(system));
}

}  // namespace velmora::consent
