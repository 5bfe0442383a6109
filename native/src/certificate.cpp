/*
 * Reads PEM certificates and keys from memory with OpenSSL and answers three questions: when a
 * certificate stops being valid, whether a CA certificate issued and signed it, and whether a
 * private key matches its public key. Each function parses through read_pem, which takes the first
 * certificate of the text. Parsing and checking failures become false or an invalid_argument, and
 * the thread's OpenSSL error queue is cleared after each check. The parsed objects are held by
 * unique_ptr with their OpenSSL free functions, so every path releases them.
 */
#include "quorvi/certificate.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <stdexcept>

namespace quorvi::certificate {

namespace {

using x509_ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The first PEM certificate of `pem`, or none.
x509_ptr read_pem(std::string_view pem) {
    // BIO_new_mem_buf takes an int length, so a longer text cannot be handed over.
    if (pem.size() > static_cast<size_t>(INT32_MAX))
        throw std::invalid_argument("certificate file too large");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    if (!bio) throw std::runtime_error("out of memory");
    // Null when the text holds no readable certificate; each caller chooses whether that throws or
    // gives false.
    x509_ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    ERR_clear_error();  // a failed read leaves its reasons on this thread's queue
    return cert;
}

// No pass phrase: OpenSSL's default would ask on the terminal.
int no_pass_phrase(char*, int, int, void*) { return -1; }

}  // namespace

std::int64_t not_after(std::string_view pem) {
    x509_ptr cert = read_pem(pem);
    if (!cert) throw std::invalid_argument("Unable to load PEM certificate");
    const ASN1_TIME* end = X509_get0_notAfter(cert.get());
    std::tm tm{};
    if (end == nullptr || ASN1_TIME_to_tm(end, &tm) != 1)
        throw std::invalid_argument("certificate has no readable validity period");
    // ASN1_TIME_to_tm yields UTC and timegm reads the tm as UTC, so the result is seconds since
    // the Unix epoch.
    return static_cast<std::int64_t>(timegm(&tm));
}

bool issued_by(std::string_view pem, std::string_view ca_pem) {
    x509_ptr cert = read_pem(pem);
    x509_ptr ca = read_pem(ca_pem);
    // An unreadable certificate or CA gives false rather than an exception.
    if (!cert || !ca) return false;
    EVP_PKEY* key = X509_get0_pubkey(ca.get());
    // Both must hold: the issuer check on names and key identifiers, then the signature checked
    // with the CA's public key; the && skips the signature when the first fails.
    bool ok = key != nullptr && X509_check_issued(ca.get(), cert.get()) == X509_V_OK &&
              X509_verify(cert.get(), key) == 1;
    ERR_clear_error();
    return ok;
}

bool holds_key(std::string_view pem, std::string_view key_pem) {
    x509_ptr cert = read_pem(pem);
    // Here an oversized key text gives false, while an oversized certificate text throws inside
    // read_pem.
    if (!cert || key_pem.size() > static_cast<size_t>(INT32_MAX)) return false;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), &BIO_free);
    if (!bio) throw std::runtime_error("out of memory");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, &no_pass_phrase, nullptr), &EVP_PKEY_free);
    const EVP_PKEY* public_key = X509_get0_pubkey(cert.get());
    bool ok = key && public_key != nullptr && EVP_PKEY_eq(public_key, key.get()) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace quorvi::certificate
