#pragma once
// The bytes of a secret (an API key) held in memory; overwritten before the memory is given back.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace velmora::platform::keychain {

// Move-only so that a secret is never copied by accident; a deliberate copy goes through
// the span constructor. Code that shares one secret between owners holds it by shared_ptr.
// It has no formatter or stream operator on purpose: a secret never reaches a log line.
class SecretBytes {
public:
    SecretBytes() noexcept = default;
    explicit SecretBytes(std::span<const std::byte> bytes);
    static SecretBytes fromText(std::string_view text);

    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes();

    std::span<const std::byte> bytes() const noexcept { return {data_.get(), size_}; }
    // The same bytes as text, for protocols that send the key as a header value.
    std::string_view text() const noexcept;
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // Wipes and frees the bytes now; the object is empty afterwards.
    void clear() noexcept;

private:
    std::unique_ptr<std::byte[]> data_;
    std::size_t size_ = 0;
};

}  // namespace velmora::platform::keychain
