// Certificates made once per test run: a test certificate authority, a server certificate it
// signed for localhost / api.openai.com / generativelanguage.googleapis.com (provider tests dial
// them through their host seam) / 127.0.0.1 / ::1, and a self-signed certificate for the same names.
#pragma once

#include <string>

namespace velmora::platform::net::testing {

struct TestCertificates {
    std::string authorityPem;
    std::string serverCertificatePem;
    std::string serverKeyPem;
    std::string selfSignedCertificatePem;
    std::string selfSignedKeyPem;

    static const TestCertificates& get();
};

}  // namespace velmora::platform::net::testing
