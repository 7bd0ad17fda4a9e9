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
    // Unreadable as T, but text all the same (a document stored as a string where data was
    // expected): what a store may still show of it. Never written back from here.
    const std::optional<std::string>& textOfAnotherType() const { return text_; }
    static EntryRead unreadableText(std::string text)
    {
        auto read = unreadable();
        read.text_ = std::move(text);
        return read;
    }

private:
    EntryRead(EntryState state, std::optional<T> value) : state_(state), value_(std::move(value)) { }
    EntryState state_;
    std::optional<T> value_;
    std::optional<std::string> text_;
};

template <class T>
concept EntryValue = std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> ||
    std::is_same_v<T, std::string> || std::is_same_v<T, Data>;

// One key of the user defaults with the type its store keeps under it, declared once beside that
// store; every read and write of the key goes through it.
template <EntryValue T>
struct DefaultsKey {
    std::string_view name;
    constexpr explicit DefaultsKey(std::string_view keyName) : name(keyName) { }
    // Explicit: a typed key passed where a plain key is taken would let a value of any type be written.
    constexpr explicit operator std::string_view() const { return name; }
};

// A read of one key. A value of another type under the key is unreadable too (a string where data
// was expected); an integer reads as a double.
template <EntryValue T>
EntryRead<T> readEntry(const UserDefaults& defaults, DefaultsKey<T> declared)
{
    const std::string_view key = declared.name;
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
        if (const auto* text = std::get_if<std::string>(&*found.value)) {
            return EntryRead<T>::unreadableText(*text);
        }
    }
    return EntryRead<T>::unreadable();
}

template <EntryValue T>
class DefaultsEntry {
public:
    DefaultsEntry(UserDefaults& defaults, DefaultsKey<T> key) : defaults_(&defaults), key_(key) { }

    std::string_view key() const { return key_.name; }
    EntryRead<T> read() const { return readEntry(*defaults_, key_); }
    [[nodiscard]] WriteResult write(T value) const { return defaults_->set(key_.name, Value{std::move(value)}); }
    [[nodiscard]] WriteResult remove() const { return defaults_->remove(key_.name); }
    // In force at once, written by the store's saver (UserDefaults::setDeferred).
    [[nodiscard]] WriteResult writeDeferred(T value) const
    {
        return defaults_->setDeferred(key_.name, Value{std::move(value)});
    }
    [[nodiscard]] WriteResult removeDeferred() const { return defaults_->removeDeferred(key_.name); }

private:
    UserDefaults* defaults_;
    DefaultsKey<T> key_;
};

}  // namespace velmora::defaults
