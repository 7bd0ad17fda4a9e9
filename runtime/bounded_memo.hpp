#pragma once
// Answers that depend on their key alone, remembered and shared between threads. Keys may come from
// outside (user input, stored files), so the memory is bounded: it starts over when full. The
// answer is computed outside the lock; two threads asking at once may both compute it.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora::runtime {

template <typename Value>
class BoundedMemo {
public:
    explicit BoundedMemo(std::size_t capacity) : capacity_(capacity) { }

    template <typename Compute>
    Value get(std::string_view key, Compute&& compute)
    {
        {
            const std::lock_guard lock(mutex_);
            if (auto found = values_.find(key); found != values_.end())
                return found->second;
        }
        Value value = std::forward<Compute>(compute)();
        const std::lock_guard lock(mutex_);
        if (values_.size() >= capacity_)
            values_.clear();
        values_.emplace(std::string(key), value);
        return value;
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    std::size_t capacity_;
    std::mutex mutex_;
    std::unordered_map<std::string, Value, Hash, std::equal_to<>> values_;
};

}  // namespace velmora::runtime
