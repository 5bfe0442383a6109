#include "quorvi/soap_client.hpp"

#include <gtest/gtest.h>

#include "quorvi/crypto.hpp"

using namespace quorvi;

TEST(Crypto, Base64AndRandom) {
    EXPECT_EQ(crypto::base64_encode(""), "");
    EXPECT_EQ(crypto::base64_encode(":"), "Og==");
    EXPECT_EQ(crypto::base64_encode("ad:min:\xc3\xa4"), "YWQ6bWluOsOk");
    EXPECT_EQ(crypto::random_bytes(16).size(), 16u);
    EXPECT_NE(crypto::random_bytes(16), crypto::random_bytes(16));
}

TEST(SoapClient, PasswordDigestOfTheUsernameTokenProfile) {
    std::string nonce;
    for (int i = 0; i < 16; ++i) nonce += static_cast<char>(i);
    EXPECT_EQ(soap::password_digest(nonce, "2024-01-02T03:04:05.678Z", "p\xc3\xa4 ss"), "E0g0FTi55Qn33NnShqCg0voU6lI=");
}
