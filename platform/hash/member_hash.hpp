// One way to hash a value from the same member list its equality compares. A value type lists its
// members once, in a `tie()` member returning std::tie(...); its operator== compares the ties and
// its std::hash returns hashMembers(value.tie()), so a member added to the list is compared and
// hashed alike and the two can never disagree.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ranges>
#include <tuple>
#include <type_traits>
#include <variant>

namespace velmora::platform {

// Mixes one hash into a running seed (Boost's hash_combine).
std::size_t mixHash(std::size_t seed, std::size_t value) noexcept;

namespace detail {

template <class T>
concept StdHashable = requires(const T& value)
{
    {
        std::hash<T>{}(value)
        } -> std::convertible_to<std::size_t>;
};

template <class T>
concept Tied = requires(const T& value)
{
    value.tie();
};

template <class T>
concept TupleLike = requires
{
    std::tuple_size<T>::value;
};

template <class T>
struct IsOptional : std::false_type {
};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
};

template <class T>
struct IsVariant : std::false_type {
};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {
};

}  // namespace detail

// Adds `value` to `seed`: through its std::hash where it has one, else member by member (a tied
// value type, a tuple or pair), an optional by presence and value, a variant by alternative and
// value, a container by size and elements in order, a clock's time point by its count.
template <class T>
void hashInto(std::size_t& seed, const T& value) noexcept
{
    if constexpr (detail::StdHashable<T>) {
        seed = mixHash(seed, std::hash<T>{}(value));
    } else if constexpr (detail::Tied<T>) {
        hashInto(seed, value.tie());
    } else if constexpr (detail::IsOptional<T>::value) {
        seed = mixHash(seed, value.has_value());
        if (value)
            hashInto(seed, *value);
    } else if constexpr (detail::IsVariant<T>::value) {
        seed = mixHash(seed, value.index());
        std::visit([&seed](const auto& alternative) { hashInto(seed, alternative); }, value);
    } else if constexpr (detail::TupleLike<T>) {
        std::apply([&seed](const auto&... members) { (hashInto(seed, members), ...); }, value);
    } else if constexpr (requires { value.time_since_epoch().count(); }) {
        hashInto(seed, value.time_since_epoch().count());
    } else if constexpr (std::ranges::range<T>) {
        seed = mixHash(seed, std::ranges::size(value));
        for (const auto& element : value)
            hashInto(seed, element);
    } else {
        static_assert(sizeof(T) == 0, "no hash for this member: give its type a std::hash or a tie()");
    }
}

// The hash of a value type's tied members.
template <class... Members>
std::size_t hashMembers(const std::tuple<Members...>& members) noexcept
{
    std::size_t seed = 0;
    hashInto(seed, members);
    return seed;
}

}  // namespace velmora::platform

// std::hash for a value type (named with its namespace) over the same tie() its equality compares.
#define VELMORA_HASH_BY_TIE(QualifiedType)                                                                             \
    template <>                                                                                                        \
    struct std::hash<QualifiedType> {                                                                                  \
        std::size_t operator()(const QualifiedType& value) const noexcept                                              \
        {                                                                                                              \
            return ::velmora::platform::hashMembers(value.tie());                                                      \
        }                                                                                                              \
    };
