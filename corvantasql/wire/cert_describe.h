// The DEBUG description of a server certificate: its place in the list the
// server sent, validity, purposes, names and a field-by-field dump. Built
// only when the session logs DEBUG lines.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/format.h"

namespace corvantasql {

// The whole line for the i-th (from 1) of n peer certificates: lines of our
// own, every field of the certificate in them escaped as a value, so that
// none brings a line of its own.
plat::LogText describePeerCertificate(size_t i, size_t n, X509* pCert);

plat::LogText formatValidity(X509* pCert);
// The set key-usage bits by name ("DigitalSignature(0), KeyEncipherment(2)").
plat::LogText formatKeyUsage(X509* pCert);
std::vector<std::string> extractSANsFromCert(X509* pCert);
plat::LogText formatSANs(X509* pCert);
plat::LogText formatIndentedList(std::string_view sPrefix, const std::vector<std::string>& aList);
plat::LogText formatExtensions(std::string_view sPrefix, X509* pCert);
plat::LogText formatCert(X509* pCert);

}  // namespace corvantasql
