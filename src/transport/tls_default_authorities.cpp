#include "transport/tls_default_authorities.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wpk {

namespace {

class TDefaultAuthorities {
public:
  void AddTo(X509_STORE* aStore) {
    std::lock_guard<std::mutex> lGuard(FLock);
    Refresh();
    for (X509* lCert : FCerts) X509_STORE_add_cert(aStore, lCert);
    for (X509_CRL* lCrl : FCrls) X509_STORE_add_crl(aStore, lCrl);
  }

private:
  // What identifies one version of the file.
  struct TKey {
    std::string Path;
    bool Exists = false;
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    int64_t ModifiedNs = 0;

    bool operator==(const TKey&) const = default;
  };

  static TKey CurrentKey() {
    TKey lKey;
    // As OpenSSL reads it: the variable (ignored in set-user-id programs)
    // when set, even to an empty value, else the built-in path.
    const char* lEnv = secure_getenv(X509_get_default_cert_file_env());
    lKey.Path = lEnv ? lEnv : X509_get_default_cert_file();
    struct stat lStat;
    if (!lKey.Path.empty() && ::stat(lKey.Path.c_str(), &lStat) == 0) {
      lKey.Exists = true;
      lKey.Device = lStat.st_dev;
      lKey.Inode = lStat.st_ino;
      lKey.Size = lStat.st_size;
      lKey.ModifiedNs = int64_t(lStat.st_mtim.tv_sec) * 1000000000 + lStat.st_mtim.tv_nsec;
    }
    return lKey;
  }

  void Refresh() {
    const TKey lKey = CurrentKey();
    if (FLoaded && lKey == FKey) return;
    Clear();
    FKey = lKey;
    FLoaded = true;
    if (lKey.Exists) Load(lKey.Path);
    ERR_clear_error();
  }

  // Reads the file into a store of this thread's own, whose object list can
  // therefore be walked, and keeps what it holds.
  void Load(const std::string& aPath) {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> lStore(X509_STORE_new(), &X509_STORE_free);
    X509_LOOKUP* lLookup = lStore ? X509_STORE_add_lookup(lStore.get(), X509_LOOKUP_file()) : nullptr;
    if (!lLookup) return;
    X509_load_cert_crl_file(lLookup, aPath.c_str(), X509_FILETYPE_PEM);
    STACK_OF(X509_OBJECT)* lObjects = X509_STORE_get0_objects(lStore.get());
    for (int i = 0; i < sk_X509_OBJECT_num(lObjects); ++i) {
      X509_OBJECT* lObject = sk_X509_OBJECT_value(lObjects, i);
      if (X509* lCert = X509_OBJECT_get0_X509(lObject); lCert && X509_up_ref(lCert) == 1)
        FCerts.push_back(lCert);
      if (X509_CRL* lCrl = X509_OBJECT_get0_X509_CRL(lObject); lCrl && X509_CRL_up_ref(lCrl) == 1)
        FCrls.push_back(lCrl);
    }
  }

  void Clear() {
    for (X509* lCert : FCerts) X509_free(lCert);
    for (X509_CRL* lCrl : FCrls) X509_CRL_free(lCrl);
    FCerts.clear();
    FCrls.clear();
  }

  std::mutex FLock;
  bool FLoaded = false;
  TKey FKey;
  std::vector<X509*> FCerts;
  std::vector<X509_CRL*> FCrls;
};

// Never destroyed: OpenSSL may already be shut down when static objects go.
TDefaultAuthorities& DefaultAuthorities() {
  static TDefaultAuthorities* lAuthorities = new TDefaultAuthorities;
  return *lAuthorities;
}

}  // namespace

void wpkSetDefaultVerifyPaths(SSL_CTX* aContext) {
  X509_STORE* lStore = SSL_CTX_get_cert_store(aContext);
  if (!lStore) return;
  DefaultAuthorities().AddTo(lStore);
  // The folder look-ups find certificates by subject when a chain is built,
  // so they cost nothing here.
  if (X509_LOOKUP* lDir = X509_STORE_add_lookup(lStore, X509_LOOKUP_hash_dir()))
    X509_LOOKUP_add_dir(lDir, nullptr, X509_FILETYPE_DEFAULT);
  if (X509_LOOKUP* lUri = X509_STORE_add_lookup(lStore, X509_LOOKUP_store()))
    X509_LOOKUP_add_store_ex(lUri, nullptr, nullptr, nullptr);
  ERR_clear_error();
}

}  // namespace wpk
