#pragma once
// One typed key of the user defaults, the way every store reads and writes its settings: a read
// tells nothing stored from a value from content that is there but cannot be read, and a write's
// result cannot be dropped unseen.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "platform/defaults/user_defaults.hpp"

namespace velmora::defaults {

using WriteResult = std::expected<void, std::error_code>;

template <class T>
class EntryRead {
public:
    static EntryRead absent() { return EntryRead(EntryState::absent, std::nullopt); }
    static EntryRead unreadable() { return EntryRead(EntryState::unreadable, std::nullopt); }
    static EntryRead of(T value) { return EntryRead(EntryState::value, std::move(value)); }

    EntryState state() const { return state_; }
    bool isAbsent() const { return state_ == EntryState::absent; }
    bool isUnreadable() const { return state_ == EntryState::unreadable; }
    const std::optional<T>& value() const { return value_; }
    // For a store whose answer to both nothing stored and unreadable content is its default.
    T valueOr(T fallback) const { return value_ ? *value_ : std::move(fallback); }

private:
    EntryRead(EntryState state, std::optional<T> value) : state_(state), value_(std::move(value)) { }
    EntryState state_;
    std::optional<T> value_;
};

template <class T>
concept EntryValue = std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> ||
    std::is_same_v<T, std::string> || std::is_same_v<T, Data>;

// A read of one key. A value of another type under the key is unreadable too (a string where data
// was expected); an integer reads as a double.
template <EntryValue T>
EntryRead<T> readEntry(const UserDefaults& defaults, std::string_view key)
{
    auto found = defaults.lookup(key);
    if (found.state == EntryState::absent) {
        return EntryRead<T>::absent();
    }
    if (found.state == EntryState::value) {
        if (const auto* value = std::get_if<T>(&*found.value)) {
            return EntryRead<T>::of(*value);
        }
        if constexpr (std::is_same_v<T, double>) {
            if (const auto* integer = std::get_if<std::int64_t>(&*found.value)) {
                return EntryRead<T>::of(static_cast<double>(*integer));
            }
        }
    }
    return EntryRead<T>::unreadable();
}

template <EntryValue T>
class DefaultsEntry {
public:
    DefaultsEntry(UserDefaults& defaults, std::string_view key) : defaults_(&defaults), key_(key) { }

    const std::string& key() const { return key_; }
    EntryRead<T> read() const { return readEntry<T>(*defaults_, key_); }
    [[nodiscard]] WriteResult write(T value) const { return defaults_->set(key_, Value{std::move(value)}); }
    [[nodiscard]] WriteResult remove() const { return defaults_->remove(key_); }

private:
    UserDefaults* defaults_;
    std::string key_;
};

}  // namespace velmora::defaults
