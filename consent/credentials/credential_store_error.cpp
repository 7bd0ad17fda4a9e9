#include "consent/credentials/credential_store_error.hpp"

namespace velmora::consent {

std::string_view toString(CredentialStoreErrorCode code)
{
    switch (code) {
    case CredentialStoreErrorCode::credentialUnavailable: return "credentialUnavailable";
    case CredentialStoreErrorCode::writeFailed: return "writeFailed";
    case CredentialStoreErrorCode::deletionFailed: return "deletionFailed";
    }
    return "unknown";
}

std::string_view userMessage(CredentialStoreErrorCode code)
{
    switch (code) {
    case CredentialStoreErrorCode::credentialUnavailable: return "憑證目前無法讀取，請重新輸入或於設定中檢查。";
    case CredentialStoreErrorCode::writeFailed: return "無法儲存憑證，請稍後再試。";
    case CredentialStoreErrorCode::deletionFailed: return "清理舊憑證失敗，可稍後重試。";
    }
    return {};
}

const char* CredentialStoreError::what() const noexcept
{
    // The messages are literals, so the view is null-terminated.
    return userMessage(code_).data();
}

}  // namespace velmora::consent
