#include <tuple>

// The declarations of this file, its definitions among them, stay inside the executable: a
// test program that also links OpenSSL would otherwise hand libssl's own calls into libcrypto
// to these definitions.
#pragma GCC visibility push(hidden)
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#pragma GCC visibility pop

#include "system/shared_library.hpp"

// OpenSSL is opened by its first call rather than linked: linked, libssl and libcrypto are
// mapped and relocated at the start of every process, which is most of the time a command
// like --version or status takes, though only hashing, signing and TLS need them. The OpenSSL
// functions the agent calls, the TLS streams of the bus link included, are defined here over
// the opened library, so the callers use OpenSSL's own API unchanged. A function new to the
// agent needs its line below; the link names the one missing.

namespace {

// libssl brings the libcrypto it was built with; a lookup through it finds both.
constexpr const char* kSoname = "libssl.so.3";

const qelt_core::system::SharedLibrary& library() {
    static const auto& opened = qelt_core::system::SharedLibrary::open_for_process(kSoname);
    return opened;
}

template <typename Function>
Function* bound(const char* name) {
    return reinterpret_cast<Function*>(library().required(kSoname, name));
}

template <typename Function>
struct Signature;

template <typename R, typename... Params>
struct Signature<R(Params...)> {
    using Return = R;
    template <std::size_t I>
    using Param = std::tuple_element_t<I, std::tuple<Params...>>;
};

}  // namespace

// Each definition takes its types from OpenSSL's own declaration of the function, and binds
// the function on its first call.
#define QELT_OPENSSL_PARAM(name, i) Signature<decltype(::name)>::Param<i> a##i
#define QELT_OPENSSL_FORWARD(name, params, args)                      \
    Signature<decltype(::name)>::Return name params {                \
        static const auto real = bound<decltype(::name)>(#name);     \
        return real args;                                            \
    }
// Parameter and argument lists of up to twelve, as many as the longest function takes.
#define QELT_OPENSSL_PARAMS0(name)
#define QELT_OPENSSL_ARGS0
#define QELT_OPENSSL_PARAMS1(name) QELT_OPENSSL_PARAM(name, 0)
#define QELT_OPENSSL_ARGS1 a0
#define QELT_OPENSSL_PARAMS2(name) QELT_OPENSSL_PARAMS1(name), QELT_OPENSSL_PARAM(name, 1)
#define QELT_OPENSSL_ARGS2 QELT_OPENSSL_ARGS1, a1
#define QELT_OPENSSL_PARAMS3(name) QELT_OPENSSL_PARAMS2(name), QELT_OPENSSL_PARAM(name, 2)
#define QELT_OPENSSL_ARGS3 QELT_OPENSSL_ARGS2, a2
#define QELT_OPENSSL_PARAMS4(name) QELT_OPENSSL_PARAMS3(name), QELT_OPENSSL_PARAM(name, 3)
#define QELT_OPENSSL_ARGS4 QELT_OPENSSL_ARGS3, a3
#define QELT_OPENSSL_PARAMS5(name) QELT_OPENSSL_PARAMS4(name), QELT_OPENSSL_PARAM(name, 4)
#define QELT_OPENSSL_ARGS5 QELT_OPENSSL_ARGS4, a4
#define QELT_OPENSSL_PARAMS6(name) QELT_OPENSSL_PARAMS5(name), QELT_OPENSSL_PARAM(name, 5)
#define QELT_OPENSSL_ARGS6 QELT_OPENSSL_ARGS5, a5
#define QELT_OPENSSL_PARAMS7(name) QELT_OPENSSL_PARAMS6(name), QELT_OPENSSL_PARAM(name, 6)
#define QELT_OPENSSL_ARGS7 QELT_OPENSSL_ARGS6, a6
#define QELT_OPENSSL_PARAMS8(name) QELT_OPENSSL_PARAMS7(name), QELT_OPENSSL_PARAM(name, 7)
#define QELT_OPENSSL_ARGS8 QELT_OPENSSL_ARGS7, a7
#define QELT_OPENSSL_PARAMS9(name) QELT_OPENSSL_PARAMS8(name), QELT_OPENSSL_PARAM(name, 8)
#define QELT_OPENSSL_ARGS9 QELT_OPENSSL_ARGS8, a8
#define QELT_OPENSSL_PARAMS10(name) QELT_OPENSSL_PARAMS9(name), QELT_OPENSSL_PARAM(name, 9)
#define QELT_OPENSSL_ARGS10 QELT_OPENSSL_ARGS9, a9
#define QELT_OPENSSL_PARAMS11(name) QELT_OPENSSL_PARAMS10(name), QELT_OPENSSL_PARAM(name, 10)
#define QELT_OPENSSL_ARGS11 QELT_OPENSSL_ARGS10, a10
#define QELT_OPENSSL_PARAMS12(name) QELT_OPENSSL_PARAMS11(name), QELT_OPENSSL_PARAM(name, 11)
#define QELT_OPENSSL_ARGS12 QELT_OPENSSL_ARGS11, a11
#define QELT_OPENSSL_FORWARD_N(name, n) \
    QELT_OPENSSL_FORWARD(name, (QELT_OPENSSL_PARAMS##n(name)), (QELT_OPENSSL_ARGS##n))

extern "C" {

QELT_OPENSSL_FORWARD_N(BIO_ctrl, 4)
QELT_OPENSSL_FORWARD_N(BIO_ctrl_pending, 1)
QELT_OPENSSL_FORWARD_N(BIO_free, 1)
QELT_OPENSSL_FORWARD_N(BIO_new_bio_pair, 4)
QELT_OPENSSL_FORWARD_N(BIO_new_mem_buf, 2)
QELT_OPENSSL_FORWARD_N(BIO_read, 3)
QELT_OPENSSL_FORWARD_N(BIO_write, 3)
QELT_OPENSSL_FORWARD_N(BN_bin2bn, 3)
QELT_OPENSSL_FORWARD_N(BN_free, 1)
QELT_OPENSSL_FORWARD_N(CRYPTO_free, 3)
QELT_OPENSSL_FORWARD_N(ECDSA_SIG_free, 1)
QELT_OPENSSL_FORWARD_N(ECDSA_SIG_new, 0)
QELT_OPENSSL_FORWARD_N(ECDSA_SIG_set0, 3)
QELT_OPENSSL_FORWARD_N(ERR_clear_error, 0)
QELT_OPENSSL_FORWARD_N(ERR_error_string_n, 3)
QELT_OPENSSL_FORWARD_N(ERR_get_error, 0)
QELT_OPENSSL_FORWARD_N(ERR_lib_error_string, 1)
QELT_OPENSSL_FORWARD_N(ERR_reason_error_string, 1)
QELT_OPENSSL_FORWARD_N(EVP_DigestFinal_ex, 3)
QELT_OPENSSL_FORWARD_N(EVP_DigestInit_ex, 3)
QELT_OPENSSL_FORWARD_N(EVP_DigestUpdate, 3)
QELT_OPENSSL_FORWARD_N(EVP_DigestVerify, 5)
QELT_OPENSSL_FORWARD_N(EVP_DigestVerifyInit, 5)
QELT_OPENSSL_FORWARD_N(EVP_MD_CTX_free, 1)
QELT_OPENSSL_FORWARD_N(EVP_MD_CTX_new, 0)
QELT_OPENSSL_FORWARD_N(EVP_PKEY_free, 1)
QELT_OPENSSL_FORWARD_N(EVP_PKEY_get_base_id, 1)
QELT_OPENSSL_FORWARD_N(EVP_PKEY_get_utf8_string_param, 5)
QELT_OPENSSL_FORWARD_N(EVP_Q_mac, 12)
QELT_OPENSSL_FORWARD_N(EVP_sha256, 0)
QELT_OPENSSL_FORWARD_N(PEM_read_bio_PUBKEY, 4)
QELT_OPENSSL_FORWARD_N(RAND_bytes, 2)
QELT_OPENSSL_FORWARD_N(SSL_CTX_ctrl, 4)
QELT_OPENSSL_FORWARD_N(SSL_CTX_free, 1)
QELT_OPENSSL_FORWARD_N(SSL_CTX_get_cert_store, 1)
QELT_OPENSSL_FORWARD_N(SSL_CTX_get_default_passwd_cb_userdata, 1)
QELT_OPENSSL_FORWARD_N(SSL_CTX_get_ex_data, 2)
QELT_OPENSSL_FORWARD_N(SSL_CTX_load_verify_locations, 3)
QELT_OPENSSL_FORWARD_N(SSL_CTX_new, 1)
QELT_OPENSSL_FORWARD_N(SSL_CTX_set_default_passwd_cb_userdata, 2)
QELT_OPENSSL_FORWARD_N(SSL_CTX_set_default_verify_paths, 1)
QELT_OPENSSL_FORWARD_N(SSL_CTX_set_ex_data, 3)
QELT_OPENSSL_FORWARD_N(SSL_CTX_set_options, 2)
QELT_OPENSSL_FORWARD_N(SSL_accept, 1)
QELT_OPENSSL_FORWARD_N(SSL_connect, 1)
QELT_OPENSSL_FORWARD_N(SSL_ctrl, 4)
QELT_OPENSSL_FORWARD_N(SSL_free, 1)
QELT_OPENSSL_FORWARD_N(SSL_get_error, 2)
QELT_OPENSSL_FORWARD_N(SSL_get_ex_data, 2)
QELT_OPENSSL_FORWARD_N(SSL_get_ex_data_X509_STORE_CTX_idx, 0)
QELT_OPENSSL_FORWARD_N(SSL_get_shutdown, 1)
QELT_OPENSSL_FORWARD_N(SSL_get_verify_callback, 1)
QELT_OPENSSL_FORWARD_N(SSL_get_verify_mode, 1)
QELT_OPENSSL_FORWARD_N(SSL_new, 1)
QELT_OPENSSL_FORWARD_N(SSL_read, 3)
QELT_OPENSSL_FORWARD_N(SSL_set_bio, 3)
QELT_OPENSSL_FORWARD_N(SSL_set_ex_data, 3)
QELT_OPENSSL_FORWARD_N(SSL_set_verify, 3)
QELT_OPENSSL_FORWARD_N(SSL_write, 3)
QELT_OPENSSL_FORWARD_N(TLS_client_method, 0)
QELT_OPENSSL_FORWARD_N(TLS_method, 0)
QELT_OPENSSL_FORWARD_N(TLS_server_method, 0)
QELT_OPENSSL_FORWARD_N(X509_STORE_CTX_get_current_cert, 1)
QELT_OPENSSL_FORWARD_N(X509_STORE_CTX_get_error_depth, 1)
QELT_OPENSSL_FORWARD_N(X509_STORE_CTX_get_ex_data, 2)
QELT_OPENSSL_FORWARD_N(X509_STORE_load_file, 2)
QELT_OPENSSL_FORWARD_N(X509_check_host, 5)
QELT_OPENSSL_FORWARD_N(X509_check_ip_asc, 3)
QELT_OPENSSL_FORWARD_N(i2d_ECDSA_SIG, 2)

}  // extern "C"
