// The DEBUG description of a server certificate: its place in the list the
// server sent, validity, purposes, names and a field-by-field dump. Built
// only when the session logs DEBUG lines.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvantasql {

// The whole line for the i-th (from 1) of n peer certificates.
std::string describePeerCertificate(size_t i, size_t n, X509* pCert);

std::string formatValidity(X509* pCert);
// The set key-usage bits by name ("DigitalSignature(0), KeyEncipherment(2)").
std::string formatKeyUsage(X509* pCert);
std::vector<std::string> extractSANsFromCert(X509* pCert);
std::string formatSANs(X509* pCert);
std::string formatIndentedList(std::string_view sPrefix, const std::vector<std::string>& aList);
std::string formatExtensions(std::string_view sPrefix, X509* pCert);
std::string formatCert(X509* pCert);

}  // namespace corvantasql
