/*
 * Makes a self-signed certificate with a fresh P-256 key and hands the same one to all callers.
 * make() builds and signs it, writes certificate and key as PEM and hashes the certificate into
 * the fingerprint; dtls_certificate() runs that once and keeps the result. The OpenSSL objects sit
 * in handles, so an early return frees them.
 */
#include "webrtc/dtls_certificate.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "common/handle.h"

namespace trellicast {
namespace {

using PkeyPtr = Handle<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = Handle<X509, X509_free>;
using BioPtr = Handle<BIO, BIO_free>;

Error ssl_error(const char* what) {
  // Takes the oldest queued error, usually the root cause; the rest are cleared below so that a
  // later failure isn't blamed on them.
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Error(fmt::format("{}: {}", what, text));
}

Result<DtlsCertificate> make() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return ssl_error("making the P-256 key");
  X509Ptr cert(X509_new());
  if (!cert) return ssl_error("X509_new");
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return ssl_error("serial number");
  serial[0] &= 0x7f;  // positive
  Handle<BIGNUM, BN_free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  // Points into the certificate, which keeps ownership, so it must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The order matters: the issuer copies the name after CN was added, which makes the certificate
  // self-signed in form, and signing comes last because it covers the fields set before it.
  // Version 2 is how X.509 v3 is encoded.
  const bool ok =
      bn && X509_set_version(cert.get(), 2) == 1 && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) &&
      // A day back for peers whose clock is behind; a session never lasts a year.
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600) != nullptr &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Trellicast"), -1,
                                 -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
      X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return ssl_error("making the certificate");

  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return ssl_error("writing the certificate as PEM");
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied while `bio` is alive.
  const long len = BIO_get_mem_data(bio.get(), &data);
  DtlsCertificate out;
  out.pem.assign(data, static_cast<size_t>(len));

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (X509_digest(cert.get(), EVP_sha256(), md, &md_len) != 1) return ssl_error("certificate fingerprint");
  // SHA-256 gives 32 bytes, so the text is 64 hex digits and 31 colons, 95 characters.
  for (unsigned int i = 0; i < md_len; ++i) out.fingerprint += fmt::format("{}{:02X}", i ? ":" : "", md[i]);
  return out;
}

}  // namespace

const Result<DtlsCertificate>& dtls_certificate() {
  // Initialising a local static is thread-safe, so concurrent first callers wait for one result. A
  // failure is kept as well and not retried.
  static const Result<DtlsCertificate> cert = [] {
    auto r = make();
    if (!r) return Result<DtlsCertificate>(r.take_error().context("making the DTLS certificate"));
    return r;
  }();
  return cert;
}

}  // namespace trellicast
