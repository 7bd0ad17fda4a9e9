#include "platform/keychain/sealed_keychain_backend.hpp"

#include "platform/defaults/user_defaults.hpp"
#include "platform/keychain/sealed_entry.hpp"
#include "platform/log/log.hpp"

#include <algorithm>
#include <utility>

namespace velmora::platform::keychain {
namespace {

constexpr std::string_view entryPrefix = "sealedKey.v1/";
// The settings store keeps no copy aside that holds these entries.
static_assert(entryPrefix.starts_with(defaults::secretEntryPrefix));

KeychainBackendError sealedError(SealedKeychainBackend::Code code)
{
    return {KeychainBackendError::Kind::failed, SealedKeychainBackend::errorDomain, code};
}

std::string prefixOf(std::string_view service)
{
    std::string prefix(entryPrefix);
    prefix += service;
    prefix += '/';
    return prefix;
}

bool same(const SecretBytes& a, const SecretBytes& b) { return std::ranges::equal(a.bytes(), b.bytes()); }

}  // namespace

SealedKeychainBackend::SealedKeychainBackend(std::shared_ptr<defaults::UserDefaults> settings, std::string service,
                                             std::shared_ptr<LoginKeyring> keyring)
    : settings_(std::move(settings)), service_(std::move(service)), keyring_(std::move(keyring))
{
}

SealedKeychainBackend::~SealedKeychainBackend() = default;

std::string SealedKeychainBackend::entryKey(std::string_view service, std::string_view account)
{
    return prefixOf(service) + std::string(account);
}

KeychainResult<SealedKeychainBackend::Keys> SealedKeychainBackend::keysAnew(bool makeWhereNone, bool mayAsk)
{
    // Outside the lock: the keyring may wait for the person, and a call given up meanwhile must not
    // hold up the next one.
    auto read = makeWhereNone ? keyring_->makeSealingKey()
                              : (mayAsk ? keyring_->sealingKeys() : keyring_->sealingKeysWithoutAsking());
    if (!read) {
        log::warning(log::Category::recovery, "keychain sealing key not read kind={} domain={} code={}",
                     toString(read.error().kind), read.error().domain, read.error().code);
        return std::unexpected(read.error());
    }
    Keys held;
    for (auto& key : *read)
        held.push_back(std::make_shared<const SecretBytes>(std::move(key)));
    Keys gone;
    {
        std::lock_guard lock(mutex_);
        // The keyring's order first; a key read earlier that the keyring no longer holds still opens
        // what it sealed this run, but never seals again.
        Keys known = held;
        for (const auto& key : keys_)
            if (std::ranges::none_of(known, [&](const auto& each) { return same(*each, *key); })) {
                known.push_back(key);
                gone.push_back(key);
            }
        keys_ = std::move(known);
    }
    if (!held.empty() && !gone.empty())
        sealAgain(held.front(), held, gone);
    return held;
}

void SealedKeychainBackend::sealAgain(const std::shared_ptr<const SecretBytes>& under, const Keys& held,
                                      const Keys& gone)
{
    // Entries that only a key whose item went still opens are lost at the next start: while this run
    // holds that key, they are sealed again under the key the keyring holds now.
    const auto prefix = prefixOf(service_);
    std::size_t sealedAgain = 0;
    for (const auto& key : settings_->keysStartingWith(prefix)) {
        const auto account = std::string_view(key).substr(prefix.size());
        const auto found = settings_->lookup(key);
        const auto* entry = found.value ? std::get_if<defaults::Data>(&*found.value) : nullptr;
        if (entry == nullptr)
            continue;
        if (std::ranges::any_of(
                held, [&](const auto& each) { return openSealed(*each, service_, account, entry->bytes).has_value(); }))
            continue;
        for (const auto& old : gone) {
            auto secret = openSealed(*old, service_, account, entry->bytes);
            if (!secret)
                continue;
            auto again = sealSecret(*under, service_, account, *secret);
            if (again.empty())
                break;
            if (auto written = settings_->set(key, defaults::Data{std::move(again)}); written)
                ++sealedAgain;
            else
                log::warning(log::Category::recovery, "keychain key not sealed again code={}", written.error().value());
            break;
        }
    }
    if (sealedAgain != 0)
        log::info(log::Category::recovery, "keychain keys sealed again under the keyring's key count={}", sealedAgain);
}

KeychainResult<std::optional<SecretBytes>> SealedKeychainBackend::read(std::string_view account)
{
    const auto found = settings_->lookup(entryKey(service_, account));
    if (found.state == defaults::EntryState::absent) {
        // A key an earlier version kept in the keyring, until this folder's start-up seals it in.
        return keyring_->earlierItem(service_, account);
    }
    const auto* entry = found.value ? std::get_if<defaults::Data>(&*found.value) : nullptr;
    if (entry == nullptr)
        return std::unexpected(sealedError(unreadableEntry));
    return open(account, entry->bytes, true);
}

KeychainResult<bool> SealedKeychainBackend::opensWithoutAsking(std::string_view account)
{
    const auto found = settings_->lookup(entryKey(service_, account));
    if (found.state == defaults::EntryState::absent)
        return true;
    const auto* entry = found.value ? std::get_if<defaults::Data>(&*found.value) : nullptr;
    if (entry == nullptr)
        return false;
    const auto opened = open(account, entry->bytes, false);
    if (opened)
        return true;
    if (failureCause(opened.error()) == KeychainFailureCause::doesNotOpen)
        return false;
    return std::unexpected(opened.error());
}

KeychainResult<std::optional<SecretBytes>> SealedKeychainBackend::open(std::string_view account,
                                                                       const std::string& sealed, bool mayAsk)
{
    Keys known;
    {
        std::lock_guard lock(mutex_);
        known = keys_;
    }
    const bool readBefore = !known.empty();
    if (!readBefore) {
        auto held = keysAnew(false, mayAsk);
        if (!held)
            return std::unexpected(held.error());
        known = std::move(*held);
    }
    for (const auto& key : known)
        if (auto secret = openSealed(*key, service_, account, sealed))
            return std::optional<SecretBytes>(std::move(*secret));
    if (!readBefore)
        return std::unexpected(sealedError(known.empty() ? noSealingKey : doesNotOpen));
    // Sealed under a key this run has not read: one another process made meanwhile, or a keyring
    // that replaced the one read earlier.
    const auto held = keysAnew(false, mayAsk);
    if (!held)
        return std::unexpected(held.error());
    for (const auto& key : *held)
        if (std::ranges::none_of(known, [&](const auto& each) { return same(*each, *key); }))
            if (auto secret = openSealed(*key, service_, account, sealed))
                return std::optional<SecretBytes>(std::move(*secret));
    return std::unexpected(sealedError(held->empty() ? noSealingKey : doesNotOpen));
}

KeychainResult<void> SealedKeychainBackend::seal(const std::string& key, const SecretBytes& secret,
                                                 std::string_view account)
{
    // Sealed only under a key the keyring holds now: one kept from earlier in the run may have
    // been removed from it (Seahorse, secret-tool clear, the keyring replaced), and an entry sealed
    // under it would be lost at the next start.
    const auto held = keysAnew(true);
    if (!held)
        return std::unexpected(held.error());
    if (held->empty())
        return std::unexpected(sealedError(noSealingKey));
    auto entry = sealSecret(*held->front(), service_, account, secret);
    if (entry.empty())
        return std::unexpected(sealedError(sealingFailed));
    if (auto written = settings_->set(key, defaults::Data{std::move(entry)}); !written) {
        log::warning(log::Category::recovery, "keychain sealed key not written code={}", written.error().value());
        return std::unexpected(
            KeychainBackendError{KeychainBackendError::Kind::failed, settingsDomain, written.error().value()});
    }
    return {};
}

KeychainResult<void> SealedKeychainBackend::store(std::string_view account, const SecretBytes& secret)
{
    return seal(entryKey(service_, account), secret, account);
}

KeychainResult<void> SealedKeychainBackend::remove(std::string_view account)
{
    const auto key = entryKey(service_, account);
    const auto found = settings_->lookup(key);
    if (found.state == defaults::EntryState::absent)
        return {};
    if (found.state == defaults::EntryState::unreadable) {
        // Content the settings store cannot decode stays as the file has it, as every store leaves it.
        log::warning(log::Category::recovery, "keychain sealed key left unreadable");
        return {};
    }
    if (auto removed = settings_->remove(key); !removed) {
        log::warning(log::Category::recovery, "keychain sealed key not removed code={}", removed.error().value());
        return std::unexpected(
            KeychainBackendError{KeychainBackendError::Kind::failed, settingsDomain, removed.error().value()});
    }
    return {};
}

KeychainResult<std::vector<std::string>> SealedKeychainBackend::listAccounts()
{
    const auto prefix = prefixOf(service_);
    std::vector<std::string> accounts;
    for (auto& key : settings_->keysStartingWith(prefix))
        accounts.push_back(key.substr(prefix.size()));
    return accounts;
}

KeychainResult<void> SealedKeychainBackend::adoptEarlierItem(std::string_view account)
{
    const auto key = entryKey(service_, account);
    if (settings_->lookup(key).state != defaults::EntryState::absent)
        return {};
    // Taken in at a launch's clean-up, which never asks the person: a locked keyring leaves the
    // item where it is (a start reads it from there) until a launch finds it unlocked.
    auto earlier = keyring_->earlierItemWithoutAsking(service_, account);
    if (!earlier)
        return std::unexpected(earlier.error());
    if (!*earlier)
        return {};
    if (auto sealed = seal(key, **earlier, account); !sealed)
        return sealed;
    log::info(log::Category::recovery, "keychain earlier key sealed into the settings");
    return {};
}

}  // namespace velmora::platform::keychain
