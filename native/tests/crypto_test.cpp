/*
 * Checks the digest helpers against known SHA-1 and SHA-256 results, including the empty input.
 * The raw SHA-1 bytes must match the hex form at both ends, and the raw SHA-256 form must be 32
 * bytes.
 */
#include "quorvi/crypto.hpp"

#include <gtest/gtest.h>

#include "quorvi/machine.hpp"

namespace {

// FIPS 180-4 examples; the raw and hex forms share one digest path.
TEST(Digests, KnownVectorsRawAndHex) {
    EXPECT_EQ(quorvi::machine::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(quorvi::machine::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(quorvi::machine::sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    std::string raw = quorvi::crypto::sha1("abc");
    // A raw SHA-1 digest is 20 bytes; its first and last bytes are the first and last hex pairs
    // above.
    ASSERT_EQ(raw.size(), 20u);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0xa9);
    EXPECT_EQ(static_cast<unsigned char>(raw[19]), 0x9d);
    EXPECT_EQ(quorvi::crypto::sha256("abc").size(), 32u);
}

}  // namespace
