#include "consent/credentials/keychain_configuration.hpp"

#include "platform/log/log.hpp"
#include "platform/uuid/uuid_text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora::consent {
namespace {

using platform::keychain::KeychainBackendError;
using platform::keychain::KeychainItemBackend;
using platform::keychain::KeychainMarks;
using platform::keychain::KeychainResult;
using platform::keychain::SecretBytes;

// A mark is a UUID as this code writes it; anything else under the key is not one it made.
bool isMark(std::string_view text)
{
    const auto uuid = platform::parseUuid(text);
    return uuid && platform::lowercaseUuidString(*uuid) == text;
}

std::string newMark() { return platform::lowercaseUuidString(platform::randomUuid()); }

std::optional<std::string> markIn(const defaults::UserDefaults& settings)
{
    const auto text = defaults::readEntry(settings, keychainConfigurationKey).value();
    return text && isMark(*text) ? text : std::nullopt;
}

// The marks of a list as this code writes it; whatever else it holds is dropped.
std::vector<std::string> marksOf(std::string_view list)
{
    std::vector<std::string> marks;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const auto mark = list.substr(0, comma);
        if (isMark(mark) && std::ranges::find(marks, mark) == marks.end())
            marks.emplace_back(mark);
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

// The folder the settings file is in, as the path resolves (a link to a settings file elsewhere
// is that file's folder): its inode number, so that a folder made anew where the old one was is a
// new place too, and its path. Nothing while the file does not exist.
std::optional<std::string> folderOf(const defaults::UserDefaults& settings)
{
    std::error_code error;
    const auto file = std::filesystem::canonical(settings.file(), error);
    if (error)
        return std::nullopt;
    const auto folder = file.parent_path();
    struct stat status { };
    if (::stat(folder.c_str(), &status) != 0)
        return std::nullopt;
    return std::to_string(status.st_ino) + " " + folder.string();
}

std::string folderRecord(const std::string& mark, const std::string& folder) { return mark + " " + folder; }

}  // namespace

struct KeychainConfiguration::Found {
    std::optional<std::string> mark;
    // The mark was made for the folder the settings are in.
    bool here = false;
    std::vector<std::string> copiedFrom;

    static Found in(const defaults::UserDefaults& settings)
    {
        Found found;
        found.mark = markIn(settings);
        found.copiedFrom = marksOf(defaults::readEntry(settings, keychainConfigurationCopiedFromKey).valueOr({}));
        std::erase(found.copiedFrom, found.mark.value_or(""));
        const auto record = defaults::readEntry(settings, keychainConfigurationFolderKey).value();
        const auto folder = found.mark ? folderOf(settings) : std::nullopt;
        found.here = folder && record && *record == folderRecord(*found.mark, *folder);
        return found;
    }

    // A new configuration made from this one: the mark found, if any, comes first.
    KeychainMarks successor() const
    {
        KeychainMarks marks{newMark(), {}};
        if (mark)
            marks.copiedFrom.push_back(*mark);
        marks.copiedFrom.insert(marks.copiedFrom.end(), copiedFrom.begin(), copiedFrom.end());
        return marks;
    }
};

std::shared_ptr<KeychainConfiguration> KeychainConfiguration::open(std::shared_ptr<defaults::UserDefaults> settings)
{
    std::shared_ptr<KeychainConfiguration> configuration(new KeychainConfiguration());
    const auto found = Found::in(*settings);
    configuration->settings_ = std::move(settings);
    if (found.here) {
        configuration->marks_ = {*found.mark, found.copiedFrom};
        configuration->saved_ = true;
        return configuration;
    }
    configuration->marks_ = found.successor();
    configuration->replacing_ = found.mark;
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
        configuration->marks_ = {*found.mark, found.copiedFrom};
        configuration->saved_ = true;
    } else {
        configuration->marks_ = found.successor();
    }
    return configuration;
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
            return text != nullptr && listOf(marksOf(*text)) == *text;
        };
        if (defaults::readEntry(settings, keychainConfigurationCopiedFromKey).value() != list)
            if (auto written = settings.set(keychainConfigurationCopiedFromKey.name, list, readable); !written)
                return notSaved(written.error());
    }
    if (current != marks_.own) {
        // Anything else under the key is kept aside with the file before the mark replaces it.
        const auto readable = [](const defaults::Value& stored) {
            const auto* text = std::get_if<std::string>(&stored);
            return text != nullptr && isMark(*text);
        };
        if (auto written = settings.set(keychainConfigurationKey.name, marks_.own, readable); !written)
            return notSaved(written.error());
    }
    const auto folder = folderOf(settings);
    if (!folder)
        return notSaved(std::make_error_code(std::errc::no_such_file_or_directory));
    const auto record = folderRecord(marks_.own, *folder);
    if (defaults::readEntry(settings, keychainConfigurationFolderKey).value() != record)
        if (auto written = defaults::DefaultsEntry(settings, keychainConfigurationFolderKey).write(record); !written)
            return notSaved(written.error());
    saved_ = true;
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
