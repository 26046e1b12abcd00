// Trust pools of the certificate check: the certificates of PEM files, of
// the "*.pem" files of a directory, or the system's trusted roots.
#pragma once

#include <openssl/bio.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/tls.h"

namespace corvantasql {

using plat::Error;
class driverContext;

struct X509StoreDeleter {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;
struct X509StackDeleter {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;
struct BioDeleter {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct GeneralNamesDeleter {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};

struct certPool {
  X509StorePtr store;
  bool bSystem = false;
};

// The pool of the system's trusted roots (shared, read-only).
std::unique_ptr<certPool> certpoolSystem();

// Every PEM block of type CERTIFICATE without PEM headers in the file that
// parses as a certificate, in file order; other text and blocks are
// skipped. The error is the file's read error.
plat::Result<std::vector<plat::X509Ptr>> readPEMCertificates(const std::string& sPath);

// The "*.pem" files of the directory in name order (none is no error
// here), or the driver error that says why the directory cannot be used.
plat::Result<std::vector<std::string>> listPEMFiles(const driverContext& con, const std::string& sDirectory);

// No pool for an empty list; "Unable to read PEM file <path>" for a file
// that cannot be read.
plat::Result<std::unique_ptr<certPool>> createCertPoolFromPEMFiles(const driverContext& con,
                                                                   const std::vector<std::string>& asPaths);
// No pool for an empty directory text; errors for a directory that cannot
// be examined or read, is not one, or holds no "*.pem" file.
plat::Result<std::unique_ptr<certPool>> createCertPoolFromPEMDirectory(const driverContext& con,
                                                                       const std::string& sDirectory);

// Verifies each peer certificate on its own against the pool, with the
// other certificates the peer sent as the only untrusted helpers, at the
// current time, with no host name and any key purpose. Returns the
// verified chains (one per certificate that verified) and one problem per
// certificate that did not. An absent pool gives neither.
struct poolVerdict {
  std::vector<std::vector<plat::X509Ptr>> aChains;
  std::vector<Error> aProblems;
};
poolVerdict getServerCertProblems(const certPool* pPool, const std::vector<plat::X509Ptr>& aPeer);

}  // namespace corvantasql
