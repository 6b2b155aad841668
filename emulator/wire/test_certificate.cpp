/*
 * Makes a self-signed certificate in memory with OpenSSL and builds the TLS server context that
 * presents it. make_test_certificate fills in the fields, signs them last and exports certificate
 * and key as PEM text, which server_context loads. A refused OpenSSL step throws through check.
 */
#include "emulator/wire/test_certificate.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace emulator::wire {
namespace {

// The free function is a template argument, so the owning pointers need not store one.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void check(bool ok, const char* step) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + step + " failed");
}

// The callback returns OpenSSL's result, where 1 means success.
template <class Write>
std::string pem(Write write) {
    BioPtr bio{BIO_new(BIO_s_mem())};
    check(bio != nullptr, "BIO_new");
    check(write(bio.get()) == 1, "PEM write");
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The same certificate is both issuer and subject, as it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtPtr ext{X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)};
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    // Adds a copy at the end of the list, so ext still frees its own.
    check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

}  // namespace

TestCertificate make_test_certificate(const std::string& names) {
    KeyPtr key{EVP_EC_gen("P-256")};
    check(key != nullptr, "EVP_EC_gen");

    CertPtr cert{X509_new()};
    check(cert != nullptr, "X509_new");
    // The field counts from zero: 2 means version 3, which extensions need.
    check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
    // A random serial, so two certificates made in one run never look like one.
    ASN1_INTEGER* serial = X509_get_serialNumber(cert.get());
    BIGNUM* bn = BN_new();
    // 63 bits keep the serial positive and within eight bytes.
    check(bn != nullptr && BN_rand(bn, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "BN_rand");
    check(BN_to_ASN1_INTEGER(bn, serial) != nullptr, "BN_to_ASN1_INTEGER");
    BN_free(bn);
    // Offsets are seconds from now; starting an hour back tolerates a client clock that runs
    // slightly behind.
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr, "notAfter");
    check(X509_set_pubkey(cert.get(), key.get()) == 1, "X509_set_pubkey");

    // A subject that names no host: a certificate matches a host by its alternative names alone.
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("emulated Discord"), -1, -1, 0) == 1,
          "subject");
    check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
    add_extension(cert.get(), NID_subject_alt_name, names.c_str());
    add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    // Signing comes last because the signature covers every field set above. It returns the
    // signature's size, hence the test against zero.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");

    TestCertificate out;
    out.certificate_pem = pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
    out.private_key_pem = pem([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return out;
}

boost::asio::ssl::context server_context(const TestCertificate& certificate) {
    namespace ssl = boost::asio::ssl;
    ssl::context context(ssl::context::tls_server);
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    context.use_certificate_chain(boost::asio::buffer(certificate.certificate_pem));
    // Loaded after the certificate, so OpenSSL can refuse a key that does not match it.
    context.use_private_key(boost::asio::buffer(certificate.private_key_pem), ssl::context::pem);
    return context;
}

}  // namespace emulator::wire
