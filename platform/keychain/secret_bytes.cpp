#include "platform/keychain/secret_bytes.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

namespace velmora::platform::keychain {

SecretBytes::SecretBytes(std::span<const std::byte> bytes)
    : data_(bytes.empty() ? nullptr : new std::byte[bytes.size()]), size_(bytes.size())
{
    std::ranges::copy(bytes, data_.get());
}

SecretBytes SecretBytes::fromText(std::string_view text)
{
    return SecretBytes(std::as_bytes(std::span(text.data(), text.size())));
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0))
{
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept
{
    if (this != &other) {
        clear();
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SecretBytes::~SecretBytes() { clear(); }

std::string_view SecretBytes::text() const noexcept { return {reinterpret_cast<const char*>(data_.get()), size_}; }

void SecretBytes::clear() noexcept
{
    if (data_) {
        OPENSSL_cleanse(data_.get(), size_);
    }
    data_.reset();
    size_ = 0;
}

}  // namespace velmora::platform::keychain
