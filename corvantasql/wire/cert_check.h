// What a certificate says of itself (its names and validity dates) and
// whether a host name matches it: the pieces of the connect attempt's
// certificate check (session/connect_cert_check.h) that need no session.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/tls.h"

namespace corvantasql {

using plat::Error;
class driverContext;

// Host-name checks of one name against the server certificate (null when
// the server sent none); `sTitle` begins every problem text. The context
// says whether the match writes its debug lines.
std::vector<Error> getCertHostNameProblems(const driverContext& con, X509* pCert, std::string_view sTitle,
                                           std::string_view sHostName);
// A certificate name ("*.b.c") as a pattern: every character but ASCII
// letters, digits and underscores escaped, then each "*" standing for a
// run of characters without a dot.
std::string convertHostNamePatternToRegexPattern(std::string_view sName);
// Whole-text, case-insensitive match; a pattern that does not compile
// matches nothing.
bool matchesPatternIgnoreCase(std::string_view sText, const std::string& sPattern);
// Whether a certificate's name (its CN or a DNS or IP alternative name, as
// text) matches the host: for a host name, by the name's pattern; for an
// address (IPv4 or IPv6, bracketed or not), only a name equal to it,
// ignoring case, and never a pattern.
bool certNameMatchesHost(std::string_view sName, std::string_view sHost);

// The validity problem of a certificate now, or none.
Error checkValidity(X509* pCert);
// "<start> to <end>" in UTC, "not available" without a certificate.
std::string formatDateRange(X509* pCert);

// The certificate's subject common name (the last one), DNS names and IP
// addresses as text.
std::string certCommonName(X509* pCert);
std::vector<std::string> certDNSNames(X509* pCert);
std::vector<std::string> certIPAddresses(X509* pCert);

}  // namespace corvantasql
