/*
 * Supplies two process-wide lookups: a map from dotted object identifiers to readable names, and a
 * compiled pattern for runs of non-digits. The map is filled from two parallel arrays paired by
 * index, so an insertion in one needs an insertion at the same position in the other. Each
 * accessor builds its object on its first call, in a function-local static that the language
 * initialises once even when threads race, and later calls return a reference to that same object.
 */
#include "corvantasql/base/text_tables.h"

#include <iterator>

#include "corvantasql/base/process_tables.h"

namespace corvantasql {

namespace {

// The object identifiers that certificate reports name, and their names,
// in the same order.
constexpr const char* kaszOIDs[] = {
    "1.3.6.1.4.1.11129.2.4.2",
    "1.3.6.1.4.1.11129.2.4.5",
    "1.3.6.1.5.5.7.1.1",
    "1.3.6.1.5.5.7.1.11",
    "1.3.6.1.5.5.7.3.1",
    "1.3.6.1.5.5.7.3.2",
    "1.3.6.1.5.5.7.3.3",
    "1.3.6.1.5.5.7.3.4",
    "1.3.6.1.5.5.7.3.5",
    "1.3.6.1.5.5.7.3.6",
    "1.3.6.1.5.5.7.3.7",
    "1.3.6.1.5.5.7.3.8",
    "1.3.6.1.5.5.7.3.9",
    "1.3.6.1.5.5.7.48.1",
    "1.3.6.1.5.5.7.48.1.1",
    "1.3.6.1.5.5.7.48.1.2",
    "1.3.6.1.5.5.7.48.1.5",
    "1.3.6.1.5.5.7.48.2",
    "1.3.6.1.5.5.7.48.3",
    "1.3.6.1.5.5.7.48.5",
    "2.5.4.3",
    "2.5.4.4",
    "2.5.4.5",
    "2.5.4.6",
    "2.5.4.7",
    "2.5.4.8",
    "2.5.4.9",
    "2.5.4.10",
    "2.5.4.11",
    "2.5.4.12",
    "2.5.4.42",
    "2.5.4.43",
    "2.5.4.44",
    "2.5.4.46",
    "2.5.29.9",
    "2.5.29.14",
    "2.5.29.15",
    "2.5.29.16",
    "2.5.29.17",
    "2.5.29.18",
    "2.5.29.19",
    "2.5.29.20",
    "2.5.29.21",
    "2.5.29.23",
    "2.5.29.24",
    "2.5.29.27",
    "2.5.29.28",
    "2.5.29.29",
    "2.5.29.30",
    "2.5.29.31",
    "2.5.29.32",
    "2.5.29.32.0",
    "2.5.29.33",
    "2.5.29.35",
    "2.5.29.36",
    "2.5.29.37",
    "2.5.29.37.0",
    "2.5.29.46",
    "2.5.29.54",
};

constexpr const char* kaszOIDNames[] = {
    "CertificateExtension-SignedCertificateTimestampList",
    "OCSPExtension-SignedCertificateTimestampList",
    "PKIX-AuthInfoAccess",
    "PKIX-SubjectInfoAccess",
    "KeyPurpose-ServerAuth",
    "KeyPurpose-ClientAuth",
    "KeyPurpose-CodeSigning",
    "KeyPurpose-EmailProtection",
    "KeyPurpose-IPsecEndSystem",
    "KeyPurpose-IPsecTunnel",
    "KeyPurpose-IPsecUser",
    "KeyPurpose-TimeStamping",
    "KeyPurpose-OCSPSigning",
    "AccessDescriptor-OCSP",
    "AccessDescriptor-OCSPBasicResponse",
    "AccessDescriptor-OCSPNonceExt",
    "AccessDescriptor-OCSPNoCheck",
    "AccessDescriptor-CAIssuers",
    "AccessDescriptor-TimeStamping",
    "AccessDescriptor-CARepository",
    "X500-CommonName",
    "X500-Surname",
    "X500-SerialNumber",
    "X500-CountryName",
    "X500-LocalityName",
    "X500-StateName",
    "X500-StreetAddress",
    "X500-OrganizationName",
    "X500-OrganizationalUnitName",
    "X500-Title",
    "X500-GivenName",
    "X500-Initials",
    "X500-GenerationQualifier",
    "X500-DNQualifier",
    "CertificateExtension-SubjectDirectoryAttributes",
    "CertificateExtension-SubjectKeyID",
    "CertificateExtension-KeyUsage",
    "CertificateExtension-PrivateKeyUsage",
    "CertificateExtension-SubjectAlternativeName",
    "CertificateExtension-IssuerAlternativeName",
    "CertificateExtension-BasicConstraints",
    "CertificateExtension-CRLNumber",
    "CertificateExtension-ReasonCode",
    "CertificateExtension-HoldInstructionCode",
    "CertificateExtension-InvalidityDate",
    "CertificateExtension-DeltaCRLIndicator",
    "CertificateExtension-IssuingDistributionPoint",
    "CertificateExtension-CertificateIssuer",
    "CertificateExtension-NameConstraints",
    "CertificateExtension-CRLDistributionPoints",
    "CertificateExtension-CertificatePolicies",
    "CertificateExtension-AnyCertificatePolicy",
    "CertificateExtension-PolicyMappings",
    "CertificateExtension-AuthorityKeyID",
    "CertificateExtension-PolicyConstraints",
    "CertificateExtension-ExtendedKeyUsage",
    "CertificateExtension-AnyExtendedKeyUsage",
    "CertificateExtension-FreshestCRL",
    "CertificateExtension-InhibitAnyPolicy",
};

// A new identifier means raising this count as well as adding its name.
static_assert(std::size(kaszOIDs) == 59);
// The loop in g_mapOIDs takes its bound from kaszOIDs alone, so a shorter name array would be read
// past its end. Only the lengths are compared, not the pairing.
static_assert(std::size(kaszOIDs) == std::size(kaszOIDNames));

}  // namespace

const std::map<std::string, std::string>& g_mapOIDs() {
  static const auto* s_p = [] {
    auto* p = forever<std::map<std::string, std::string>>();
    // emplace leaves an existing key alone, so an identifier listed twice would keep its first
    // name and drop the second without an error.
    for (size_t i = 0; i < std::size(kaszOIDs); ++i) p->emplace(kaszOIDs[i], kaszOIDNames[i]);
    return p;
  }();
  return *s_p;
}

const RE2& reNonDigits() {
  static const RE2* s_p = [] {
    RE2::Options opts;
    // Latin-1 makes each byte one character, so a byte that is not valid UTF-8 still matches \D
    // and separates digits like any other. In "1.2.840" the matches are the two dots, which leaves
    // 1, 2 and 840.
    opts.set_encoding(RE2::Options::EncodingLatin1);
    return compilePattern("reNonDigits", R"(\D+)", opts);
  }();
  return *s_p;
}

}  // namespace corvantasql
