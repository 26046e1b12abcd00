/*
 * Loads X.509 trust anchors into OpenSSL stores, from PEM files, a directory's "*.pem" files or
 * the library's default locations, and tests the certificates a peer sent against such a store.
 * The directory loader lists the files and hands the list to the file loader, which puts what the
 * PEM reader returns into a fresh store. The system store is instead shared by the process,
 * guarded by a mutex and reference-counted. The test reports its outcome as data, verified chains
 * beside problems, and leaves the judgement to the caller.
 */
#include "corvantasql/wire/cert_pool.h"

#include <glob.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "corvantasql/base/driver_context.h"
#include "platform/format.h"

namespace corvantasql {

namespace {

// The system's message starts in lower case so that it reads on after the colon: a failed open of
// "a.pem" gives "open a.pem: no such file or directory".
Error errnoError(std::string_view sOp, const std::string& sPath, int nErrno) {
  std::string s = std::strerror(nErrno);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return plat::Errorf("%v %v: %v", sOp, sPath, s);
}

}  // namespace

std::unique_ptr<certPool> certpoolSystem() {
  // Reading the system's roots costs more than a handshake: they are read
  // once and again only when the variables that point the TLS library at
  // other roots change.
  static std::mutex s_mutex;
  // The static holds one reference of its own and a returned pool holds another, so replacing the
  // store here leaves pools already handed out valid.
  static X509_STORE* s_pStore = nullptr;
  static std::string s_sKey;
  // An unset variable becomes a one-byte marker, which keeps its key apart from that of a variable
  // set to an empty text.
  auto envText = [](const char* pszName) {
    const char* p = std::getenv(pszName);
    return p ? std::string(p) : std::string("\x01");
  };
  // A zero byte cannot occur in an environment value, so as a separator it keeps "a" with "bc"
  // apart from "ab" with "c".
  std::string sKey = envText(X509_get_default_cert_file_env()) + '\0' + envText(X509_get_default_cert_dir_env());
  auto p = std::make_unique<certPool>();
  p->bSystem = true;
  std::lock_guard lock(s_mutex);
  // A failed allocation leaves the pointer null, so the next call tries again even when the key
  // has not changed.
  if (!s_pStore || sKey != s_sKey) {
    X509_STORE* pNew = X509_STORE_new();
    if (pNew) X509_STORE_set_default_paths(pNew);
    ERR_clear_error();  // a missing default file or directory is no error
    X509_STORE_free(s_pStore);
    s_pStore = pNew;
    s_sKey = sKey;
  }
  // The pool's deleter gives up one reference, so one must be taken for it first, still under the
  // lock.
  if (s_pStore && X509_STORE_up_ref(s_pStore) == 1) p->store.reset(s_pStore);
  return p;
}

plat::Result<std::vector<plat::X509Ptr>> readPEMCertificates(const std::string& sPath) {
  int fd = ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, errnoError("open", sPath, errno)};
  std::string sText;
  char ac[65536];
  for (;;) {
    ssize_t n = ::read(fd, ac, sizeof ac);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may overwrite errno, so it is saved before the descriptor is released.
      int nErr = errno;
      ::close(fd);
      return {{}, errnoError("read", sPath, nErr)};
    }
    if (n == 0) break;
    sText.append(ac, size_t(n));
  }
  ::close(fd);

  std::vector<plat::X509Ptr> a;
  // The BIO reads the text in place without a copy, so sText has to outlive it and stay unchanged.
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(sText.data(), int(sText.size())));
  if (!bio) return {{}, plat::Errorf("read %v: out of memory", sPath)};
  for (;;) {
    char* pName = nullptr;
    char* pHeader = nullptr;
    unsigned char* pData = nullptr;
    long nLen = 0;
    // The end of the text also shows as a failed read; the error it queues is cleared after the
    // loop.
    if (PEM_read_bio(bio.get(), &pName, &pHeader, &pData, &nLen) != 1) break;
    if (std::strcmp(pName, "CERTIFICATE") == 0 && pHeader[0] == '\0') {
      const unsigned char* p = pData;
      X509* x = d2i_X509(nullptr, &p, nLen);
      // d2i_X509 moves p past what it parsed, so a block with bytes left over after the
      // certificate is dropped.
      if (x && p == pData + nLen) a.emplace_back(x);
      else X509_free(x);
    }
    OPENSSL_free(pName);
    OPENSSL_free(pHeader);
    OPENSSL_free(pData);
  }
  ERR_clear_error();
  // A readable file without a certificate gives an empty list, not an error.
  return {std::move(a), Error()};
}

plat::Result<std::vector<std::string>> listPEMFiles(const driverContext& con, const std::string& sDirectory) {
  struct stat st {};
  if (::stat(sDirectory.c_str(), &st) != 0) {
    return {{}, con.makeDriverError(errnoError("stat", sDirectory, errno), "Unable to access directory %v", sDirectory)};
  }
  if (!S_ISDIR(st.st_mode)) return {{}, con.makeDriverError(Error(), "%v is not a directory", sDirectory)};
  std::string sPattern = sDirectory;
  if (!sPattern.empty() && sPattern.back() != '/') sPattern += '/';
  sPattern += "*.pem";
  glob_t g{};
  // GLOB_ERR turns a directory that cannot be read into an error instead of an empty match, and
  // without GLOB_NOSORT the names come back sorted.
  int rc = ::glob(sPattern.c_str(), GLOB_ERR, nullptr, &g);
  std::vector<std::string> a;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) a.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  if (rc != 0 && rc != GLOB_NOMATCH) {
    return {{}, con.makeDriverError(plat::Errorf("glob %v failed", sPattern), "Unable to read directory %v",
                                    sDirectory)};
  }
  return {std::move(a), Error()};
}

plat::Result<std::unique_ptr<certPool>> createCertPoolFromPEMFiles(const driverContext& con,
                                                                   const std::vector<std::string>& asPaths) {
  // A null pool without an error means that nothing was configured, which getServerCertProblems
  // treats as nothing to check.
  if (asPaths.empty()) return {nullptr, Error()};
  auto pool = std::make_unique<certPool>();
  pool->store.reset(X509_STORE_new());
  if (!pool->store) return {nullptr, con.makeDriverError(Error(), "Unable to create certificate pool")};
  for (const std::string& sPath : asPaths) {
    auto r = readPEMCertificates(sPath);
    if (r.err) return {nullptr, con.makeDriverError(r.err, "Unable to read PEM file %v", sPath)};
    // The store takes its own reference, so the list may free its certificates at the end of the
    // pass.
    for (const plat::X509Ptr& x : r.value) X509_STORE_add_cert(pool->store.get(), x.get());
  }
  ERR_clear_error();  // a certificate already in the store is no error
  return {std::move(pool), Error()};
}

plat::Result<std::unique_ptr<certPool>> createCertPoolFromPEMDirectory(const driverContext& con,
                                                                       const std::string& sDirectory) {
  if (sDirectory.empty()) return {nullptr, Error()};
  auto r = listPEMFiles(con, sDirectory);
  if (r.err) return {nullptr, r.err};
  if (r.value.empty()) return {nullptr, con.makeDriverError(Error(), "No .pem files found in directory %v", sDirectory)};
  return createCertPoolFromPEMFiles(con, r.value);
}

poolVerdict getServerCertProblems(const certPool* pPool, const std::vector<plat::X509Ptr>& aPeer) {
  poolVerdict v;
  if (!pPool || !pPool->store) return v;
  for (size_t i = 0; i < aPeer.size(); ++i) {
    // The other certificates the server sent are the only helpers: an
    // intermediate it sends completes the chain, but trust comes from the
    // pool alone.
    X509StackPtr untrusted(sk_X509_new_null());
    for (size_t j = 0; j < aPeer.size(); ++j) {
      // The stack's deleter frees its elements, so a reference is taken before the push and given
      // back if the push fails.
      if (j != i && untrusted && X509_up_ref(aPeer[j].get()) == 1) {
        if (!sk_X509_push(untrusted.get(), aPeer[j].get())) X509_free(aPeer[j].get());
      }
    }
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!ctx || X509_STORE_CTX_init(ctx.get(), pPool->store.get(), aPeer[i].get(), untrusted.get()) != 1) {
      v.aProblems.push_back(Error::New("x509: cannot set up certificate verification"));
      ERR_clear_error();
      continue;
    }
    // Any certificate of the pool is an anchor, not only self-signed ones.
    X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
    if (X509_verify_cert(ctx.get()) == 1) {
      std::vector<plat::X509Ptr> chain;
      STACK_OF(X509)* p = X509_STORE_CTX_get1_chain(ctx.get());
      // get1 hands over one new reference per certificate, which the vector adopts.
      for (int k = 0; p && k < sk_X509_num(p); ++k) chain.emplace_back(sk_X509_value(p, k));
      sk_X509_free(p);  // the references moved into `chain`
      v.aChains.push_back(std::move(chain));
    } else {
      int nErr = X509_STORE_CTX_get_error(ctx.get());
      char acSubject[256] = {};
      X509_NAME_oneline(X509_get_subject_name(aPeer[i].get()), acSubject, sizeof acSubject);
      v.aProblems.push_back(plat::Errorf("x509: certificate %v: %v (verify error %v at depth %v)", acSubject,
                                                     X509_verify_cert_error_string(nErr), nErr,
                                                     X509_STORE_CTX_get_error_depth(ctx.get())));
    }
    ERR_clear_error();
  }
  return v;
}

}  // namespace corvantasql
