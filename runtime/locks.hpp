// Small lock-guarded boxes shared between actors and callback threads.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace velmora::runtime {

// Keeps only the latest value set; take() empties the box.
template<class T>
class LatestValueBox {
public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }
  std::optional<T> peek() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace velmora::runtime
