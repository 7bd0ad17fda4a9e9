#include "providers/transport/credential_text.hpp"

#include "platform/net/header_text.hpp"
#include "platform/text/unicode_text.hpp"

namespace velmora::providers {

bool isUsableCredentialText(std::string_view key)
{
    return platform::text::isValidUTF8(key) && !platform::text::isBlank(key) && platform::net::isValidHeaderValue(key);
}

}  // namespace velmora::providers
