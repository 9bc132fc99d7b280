// PEM texts of the device's settings and the TLS material of the channel.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "pkg/client/st/gnmi/gnmi.h"

namespace client::st::gnmi {

namespace {

// The release functions are wrapped in function objects so that unique_ptr can call them; it does
// so only for non-null pointers, which makes every early return below free what was read up to
// then.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The reason OpenSSL left on its error queue (which is emptied), or `fallback`.
std::string OpenSSLReason(const char* fallback) {
  // This takes the oldest entry of the calling thread's queue, so a caller must empty the queue
  // before the work whose failure it wants explained.
  unsigned long e = ERR_get_error();
  std::string out = fallback;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    out = buf;
  }
  ERR_clear_error();
  return out;
}

// The BIO reads the string in place and makes no copy, so `text` must outlive the returned
// pointer; a temporary passed here may not be read after the full expression ends.
BioPtr MemBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate of `pem`, in order; stops at the first block that does not load.
std::vector<X509Ptr> ReadCerts(const std::string& pem) {
  std::vector<X509Ptr> out;
  BioPtr bio = MemBio(pem);
  if (!bio) return out;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  ERR_clear_error();  // the end of the input is reported as an error
  return out;
}

// The memory BIO owns the bytes that BIO_get_mem_data points to, so they are copied into the
// string before `bio` is freed on return.
std::string WriteCerts(const std::vector<X509Ptr>& certs) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  for (const X509Ptr& x : certs) PEM_write_bio_X509(bio.get(), x.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

// Takes either a bare base64 body or a whole block and returns the same block for both. Only the
// outermost markers are removed and put back, so in a chain of two certificates the inner END and
// BEGIN lines stay in the body and both load. The final newline has to go before the end marker is
// looked for, or the marker would not be at the end.
std::string mkPEM(std::string_view type, std::string_view text) {
  const std::string begin = "-----BEGIN " + std::string(type) + "-----";
  const std::string end = "-----END " + std::string(type) + "-----";
  std::string_view body = text;
  if (body.starts_with(begin)) body.remove_prefix(begin.size());
  if (body.starts_with('\n')) body.remove_prefix(1);
  if (body.ends_with('\n')) body.remove_suffix(1);
  if (body.ends_with(end)) body.remove_suffix(end.size());
  if (body.ends_with('\n')) body.remove_suffix(1);
  return begin + "\n" + std::string(body) + "\n" + end;
}

platform::Result<TLSMaterial> LoadTLS(const std::string& caCert, const std::string& clientCert,
                                      const std::string& clientKey) {
  // Errors left by earlier OpenSSL calls on this thread would otherwise be reported as the reason
  // for a failure here.
  ERR_clear_error();
  TLSMaterial out;
  std::vector<X509Ptr> roots = ReadCerts(mkPEM("CERTIFICATE", caCert));
  if (roots.empty()) return platform::Fail("Could not append the caCert");
  out.roots = WriteCerts(roots);

  std::vector<X509Ptr> chain = ReadCerts(mkPEM("CERTIFICATE", clientCert));
  if (chain.empty()) {
    return platform::Fail("tls: failed to find any PEM data in certificate input");
  }
  // Kept in a named local because the BIO made from it reads this memory.
  const std::string key_pem = mkPEM("RSA PRIVATE KEY", clientKey);
  BioPtr kbio = MemBio(key_pem);
  PkeyPtr key(kbio ? PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    return platform::Fail("tls: failed to parse private key: " +
                          OpenSSLReason("no key in the input"));
  }
  // The first certificate must be the client's own, with any intermediates after it, since only
  // that one is compared with the key.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return platform::Fail("tls: private key does not match public key");
  }
  out.certChain = WriteCerts(chain);
  BioPtr kout(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(kout.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return platform::Fail("tls: cannot encode the private key: " + OpenSSLReason("unknown"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(kout.get(), &data);
  out.privateKey.assign(data, static_cast<size_t>(n));
  return out;
}

}  // namespace client::st::gnmi
