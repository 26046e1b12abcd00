// The cipher-suites parcel and the QOP parcel: built from the algorithm
// layer's table and the mechanism's configured QOP lists, read back with
// every element's class, form and tag checked before its value is used.
#include "qxgss/gsspqop.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "algapi/algapi.h"
#include "qxgss/gssp_protect_settings.h"
#include "qxgss/gsspapi_registry.h"
#include "qxgss/qxgssconstants.h"
#include "qxgss/gssp_helpers.h"

namespace {

using gssp_help::result;
using gssp_help::ok;

// Lets Tree free a whole encoding on every return path. The status of the delete is dropped, since
// a deleter has no way to report it.
struct TreeDeleter {
  void operator()(gssp_encoding* p) const {
    OM_uint32 minor = 0;
    gssp_delete_encoding(&minor, p);
  }
};
using Tree = std::unique_ptr<gssp_encoding, TreeDeleter>;

using gssp_help::FreeDeleter;

// Adds one primitive PRIVATE integer under the given tag. The value is widened from unsigned to 64
// bits, so 0xffffffff goes out as 4294967295 and not as -1.
bool appendInteger(gssp_encoding_t pTarget, std::uint32_t tag, std::uint32_t value) {
  OM_uint32 minor = 0;
  gssp_encoding_t pInt = nullptr;
  if (gssp_create_integer_encoding(&minor, GSSP_ENC_PRIVATE, tag, static_cast<std::int64_t>(value), &pInt) !=
      GSS_S_COMPLETE) {
    return false;
  }
  // Once the append succeeds the integer belongs to the target and must not be deleted here; only
  // a failed append leaves it with this function.
  if (gssp_append_encoding(&minor, pInt, pTarget) != GSS_S_COMPLETE) {
    gssp_delete_encoding(&minor, pInt);
    return false;
  }
  return true;
}

// Appends a finished child; on failure the child is deleted here.
bool appendChild(gssp_encoding_t pChild, gssp_encoding_t pTarget) {
  OM_uint32 minor = 0;
  if (gssp_append_encoding(&minor, pChild, pTarget) == GSS_S_COMPLETE) return true;
  gssp_delete_encoding(&minor, pChild);
  return false;
}

// Both parcel descriptors hold a 32-bit length, so a longer encoding is refused here and the later
// casts cannot truncate. A false return may still leave something in `out`; callers release it on
// that path too.
bool serialise(gssp_encoding_t pRoot, qxgss_buffer_desc& out) {
  OM_uint32 minor = 0;
  return gssp_get_encoding(&minor, pRoot, &out) == GSS_S_COMPLETE && out.value != nullptr && out.length > 0 &&
         out.length <= 0xffffffffu;
}

// The process-wide local parcels, built on first use; a failed build
// leaves one empty so that the next call tries again. `ab` lists every row
// of the algorithm layer; `abOffered` leaves out the modes whose nonce
// leaves out the direction.
struct LocalSuites {
  // Guards both vectors, for the build as well as for the copy out.
  std::mutex m;
  std::vector<unsigned char> ab;
  std::vector<unsigned char> abOffered;
};
// A function-local static is initialised once even when several threads make the first call, so
// the mutex exists before anyone locks it.
LocalSuites& localSuites() {
  static LocalSuites s;
  return s;
}

// CCM and GCM96 take header bytes 4 to 15 as their nonce: the direction
// byte is not in it, so both sides' wraps at one sequence number would
// share key and nonce under one QOP.
bool sharedNonceMode(const AlgCipherSuites& row) {
  // The property type is tested along with the value, so a row of another type is never dropped
  // because its number happens to equal one of these modes.
  return row.PropertyType == GSSP_QOP_TAG_MODE && (row.PropertyValue == ALG_MODE_CCM ||
                                                   row.PropertyValue == ALG_MODE_GCM96);
}

// Groups the rows into a root of tag 1 holding one tag 2 suite per run of adjacent rows with the
// same algorithm. Rows (A, mode), (A, key size), (B, mode) give two suites: A with two properties
// and B with one. Rows of one algorithm that are not adjacent would open a second suite for it.
// abOut is written only on success.
OM_uint32 buildLocalSuites(OM_uint32* pMinor, std::vector<unsigned char>& abOut, bool fSharedNonceModes) {
  ALG_uint32 nRows = 0, status = 0;
  AlgCipherSuites* pRaw = nullptr;
  if (AlgGetCipherSuites(&nRows, &pRaw, &status) != 1) return result(pMinor, GSS_S_FAILURE, status);
  std::unique_ptr<AlgCipherSuites, FreeDeleter> pRows(pRaw);
  // No rows is a failure rather than an empty parcel: copyLocalSuites takes an empty vector to
  // mean "not built yet".
  if (nRows == 0) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_SUITES_ENCODE);
  OM_uint32 minor = 0;
  gssp_encoding_t pRootRaw = nullptr;
  if (gssp_create_constructed_encoding(&minor, GSSP_ENC_PRIVATE, 1, &pRootRaw) != GSS_S_COMPLETE) {
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_SUITES_ENCODE);
  }
  Tree root(pRootRaw);
  // The suite being filled. It is held by this raw pointer until it is appended to the root, and
  // is null while no suite is open.
  gssp_encoding_t pSuite = nullptr;
  bool fOk = true;
  for (ALG_uint32 i = 0; i < nRows && fOk; ++i) {
    const AlgCipherSuites& row = pRaw[i];
    // The test for i == 0 comes first, so that pRaw[i - 1] is never read before the start of the
    // table.
    bool fNew = i == 0 || row.AlgorithmType != pRaw[i - 1].AlgorithmType ||
                row.AlgorithmValue != pRaw[i - 1].AlgorithmValue;
    if (fNew) {
      // appendChild either hands the suite to the root or deletes it, so the pointer is cleared
      // before the call. Otherwise the clean-up after the loop would delete the same suite again.
      if (pSuite != nullptr) fOk = appendChild(std::exchange(pSuite, nullptr), root.get());
      if (!fOk) break;
      // The algorithm's own integer is the first child of its suite, ahead of its properties.
      // scanSuite can therefore leave a suite of another cipher at its first element.
      fOk = gssp_create_constructed_encoding(&minor, GSSP_ENC_PRIVATE, 2, &pSuite) == GSS_S_COMPLETE &&
            appendInteger(pSuite, row.AlgorithmType, row.AlgorithmValue);
    }
    // A row without a property adds the algorithm alone. Leaving out a shared-nonce mode drops
    // just that integer: the cipher's suite stays, with its key sizes, paddings and other modes.
    if (fOk && row.PropertyType != GSSP_QOP_NO_PROPERTY && row.PropertyValue != GSSP_QOP_NO_PROPERTY &&
        (fSharedNonceModes || !sharedNonceMode(row))) {
      fOk = appendInteger(pSuite, row.PropertyType, row.PropertyValue);
    }
  }
  // The loop closes a suite when the next algorithm begins, so the last one is still open here.
  if (fOk && pSuite != nullptr) fOk = appendChild(std::exchange(pSuite, nullptr), root.get());
  // Non-null only when a step failed while a suite was open; the root does not own that suite yet.
  if (pSuite != nullptr) gssp_delete_encoding(&minor, pSuite);
  qxgss_buffer_desc out{};
  if (!fOk || !serialise(root.get(), out)) {
    // `out` starts zeroed, so this also covers the case where serialise was never called.
    gssp_release_buffer(&minor, &out);
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_SUITES_ENCODE);
  }
  const auto* p = static_cast<const unsigned char*>(out.value);
  abOut.assign(p, p + out.length);
  gssp_release_buffer(&minor, &out);
  return ok(pMinor);
}

bool emptySuites(const gssp_cipher_suites_desc* p) { return p == nullptr || p->ciphersuites == nullptr || p->length == 0; }

// A PRIVATE element of the form asked for; its tag through pTag.
bool privateElement(gssp_encoding_t p, bool fConstructed, std::uint32_t* pTag) {
  OM_uint32 minor = 0;
  gssp_encoding_class_t cls{};
  gssp_boolean_t constructed{};
  std::uint32_t tag = 0;
  // The tag is written only when class and form both match, so callers must test the return value
  // before they look at it.
  if (gssp_get_encoding_identifier(&minor, p, &cls, &tag, &constructed) != GSS_S_COMPLETE) return false;
  if (cls != GSSP_ENC_PRIVATE || (constructed == GSSP_BOOL_TRUE) != fConstructed) return false;
  *pTag = tag;
  return true;
}

bool integerOf(gssp_encoding_t p, std::int64_t* pValue) {
  OM_uint32 minor = 0;
  return gssp_get_encoding_data_as_int(&minor, p, pValue) == GSS_S_COMPLETE;
}

std::uint32_t childCount(gssp_encoding_t p) {
  OM_uint32 minor = 0;
  std::uint32_t n = 0;
  // A failed count reads as no children, and the loops over the count then do nothing.
  if (gssp_get_encoding_child_count(&minor, p, &n) != GSS_S_COMPLETE) return 0;
  return n;
}

// The child is borrowed from its parent's tree: no caller deletes it, and it must not be used
// after the Tree that holds it is gone.
gssp_encoding_t childAt(gssp_encoding_t p, std::uint32_t i) {
  OM_uint32 minor = 0;
  gssp_encoding_t c = nullptr;
  return gssp_get_encoding_child(&minor, p, i, &c) == GSS_S_COMPLETE ? c : nullptr;
}

// Returns an empty Tree when the octets do not decode; callers test for that before they ask for
// the root's tag. The const_cast is there because the buffer descriptor has a non-const pointer.
Tree parse(const void* pOctets, std::uint32_t length) {
  OM_uint32 minor = 0;
  qxgss_buffer_desc in{length, const_cast<void*>(pOctets)};
  gssp_encoding_t p = nullptr;
  if (gssp_load_encoding(&minor, &in, &p) != GSS_S_COMPLETE) return nullptr;
  return Tree(p);
}

// Whether one suite carries the algorithm with the property. The scan of a
// suite ends at the algorithm's tag with another value.
enum class Scan { Match, NoMatch, Malformed };

// Match needs the algorithm and its property in the same suite. Looking for cipher 5 with key size
// 256, a suite {cipher 5, key size 128, key size 256} matches, {cipher 5, key size 128} does not,
// and {cipher 7, ...} is left at its first integer. Children after that stop are not examined.
Scan scanSuite(gssp_encoding_t pSuite, std::uint32_t algTag, std::uint32_t algValue, std::uint32_t propTag,
               std::uint32_t propValue) {
  std::uint32_t tag = 0;
  if (pSuite == nullptr || !privateElement(pSuite, true, &tag) || tag != 2) return Scan::Malformed;
  bool fAlg = false, fProp = false;
  std::uint32_t n = childCount(pSuite);
  for (std::uint32_t i = 0; i < n; ++i) {
    gssp_encoding_t pInt = childAt(pSuite, i);
    std::int64_t v = 0;
    if (pInt == nullptr || !privateElement(pInt, false, &tag) || !integerOf(pInt, &v)) return Scan::Malformed;
    if (tag == algTag) {
      // Compared in 64 bits, so a number too large for 32 bits cannot match by truncation:
      // 4294967301 does not pass for 5.
      if (v != static_cast<std::int64_t>(algValue)) break;
      fAlg = true;
    }
    if (tag == propTag && v == static_cast<std::int64_t>(propValue)) fProp = true;
  }
  // With GSSP_QOP_NO_PROPERTY as the wanted value the algorithm alone is enough, as in the digest
  // look-up.
  return fAlg && (fProp || propValue == GSSP_QOP_NO_PROPERTY) ? Scan::Match : Scan::NoMatch;
}

// Writes the seven algorithm fields of one level. iVersion and iMechQOP are not among them: the
// element's tag carries the level, and gssp_derqop_to_algqopex sets the version itself.
bool encodeLevel(gssp_encoding_t pRoot, std::uint32_t tag, const AlgQOPEx& e) {
  OM_uint32 minor = 0;
  gssp_encoding_t pLevel = nullptr;
  if (gssp_create_constructed_encoding(&minor, GSSP_ENC_PRIVATE, tag, &pLevel) != GSS_S_COMPLETE) return false;
  const std::pair<std::uint32_t, std::uint32_t> aFields[] = {
      {GSSP_QOP_TAG_CIPHER, e.legacyQOP.iCipher},   {GSSP_QOP_TAG_MODE, e.legacyQOP.iMode},
      {GSSP_QOP_TAG_PADDING, e.legacyQOP.iPadding}, {GSSP_QOP_TAG_KEYSIZE, e.legacyQOP.iKeySize},
      {GSSP_QOP_TAG_DIGEST, e.legacyQOP.iDigest},   {GSSP_QOP_TAG_KEYEXCH, e.iKeyExchAlg},
      {GSSP_QOP_TAG_PKEYSIZE, e.iPKeySize},
  };
  for (const auto& [t, v] : aFields) {
    if (!appendInteger(pLevel, t, v)) {
      gssp_delete_encoding(&minor, pLevel);
      return false;
    }
  }
  return appendChild(pLevel, pRoot);
}

// A borrowed view of one of the mechanism table's lists; nothing here frees it.
struct LevelList {
  const AlgQOPEx* p;
  unsigned n;
};

LevelList levelList(const MechInfo_t& m, int level) {
  switch (level) {
    case 0:
      return {m.pDefaultQOPs, m.DefaultQopCount};
    case 1:
      return {m.pLowQOPs, m.LowQopCount};
    case 2:
      return {m.pMediumQOPs, m.MediumQopCount};
    // Every level other than 0, 1 and 2 lands on the high list, so callers keep the level within 0
    // to 3 themselves.
    default:
      return {m.pHighQOPs, m.HighQopCount};
  }
}

// Compares the same seven fields that encodeLevel writes. iVersion and iMechQOP are left out
// because they are set on reading or choosing and need not equal those in the configured entry.
bool sameAlgorithms(const AlgQOPEx& a, const AlgQOPEx& b) {
  return a.legacyQOP.iCipher == b.legacyQOP.iCipher && a.legacyQOP.iDigest == b.legacyQOP.iDigest &&
         a.legacyQOP.iKeySize == b.legacyQOP.iKeySize && a.legacyQOP.iMode == b.legacyQOP.iMode &&
         a.legacyQOP.iPadding == b.legacyQOP.iPadding && a.iKeyExchAlg == b.iKeyExchAlg && a.iPKeySize == b.iPKeySize;
}

}  // namespace

namespace {

OM_uint32 copyLocalSuites(OM_uint32* pMinor, gssp_cipher_suites_t pOut, bool fAll) {
  if (pOut == nullptr) return ok(pMinor);
  LocalSuites& s = localSuites();
  // Held until the copy is finished, so no thread reads a vector while another is filling it.
  std::lock_guard<std::mutex> guard(s.m);
  // The two variants are cached apart, so a build of one never stands in for the other.
  std::vector<unsigned char>& ab = fAll ? s.ab : s.abOffered;
  if (ab.empty()) {
    OM_uint32 major = buildLocalSuites(pMinor, ab, fAll);
    if (major != GSS_S_COMPLETE) return major;
  }
  // The caller gets its own malloc copy and must free it; the cached parcel stays here.
  void* p = std::malloc(ab.size());
  if (p == nullptr) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  std::memcpy(p, ab.data(), ab.size());
  pOut->ciphersuites = p;
  pOut->length = static_cast<std::uint32_t>(ab.size());
  return ok(pMinor);
}

}  // namespace

// The full list, shared-nonce modes included.
OM_uint32 gssp_get_cipher_suites(OM_uint32* pMinor, gssp_cipher_suites_t pOut) {
  return copyLocalSuites(pMinor, pOut, true);
}

OM_uint32 gssp_get_offered_cipher_suites(OM_uint32* pMinor, gssp_cipher_suites_t pOut) {
  // The setting is asked for on every call and picks between the two cached parcels, so a change
  // in it needs no rebuild.
  return copyLocalSuites(pMinor, pOut, gssp_shared_nonce_modes_allowed());
}

// Decodes the parcel anew on each call and stops at the first suite that matches, so a malformed
// suite is reported only if it comes before a match. "Not supported" is a successful return with
// the flag at 0.
OM_uint32 gssp_test_qop_property_supported(OM_uint32* pMinor, std::uint32_t algTag, std::uint32_t algValue,
                                           std::uint32_t propTag, std::uint32_t propValue,
                                           const gssp_cipher_suites_desc* pSuites, std::uint32_t* pfSupported) {
  if (pfSupported == nullptr || emptySuites(pSuites)) {
    return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_INVALID_ARGUMENT);
  }
  *pfSupported = 0;
  Tree root = parse(pSuites->ciphersuites, pSuites->length);
  std::uint32_t tag = 0;
  // The root tag tells the parcels apart: suites have 1, and a QOP parcel, whose root is 3, is
  // refused here.
  if (!root || !privateElement(root.get(), true, &tag) || tag != 1) {
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_SUITES_DECODE);
  }
  std::uint32_t n = childCount(root.get());
  for (std::uint32_t i = 0; i < n; ++i) {
    Scan s = scanSuite(childAt(root.get(), i), algTag, algValue, propTag, propValue);
    if (s == Scan::Malformed) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_SUITES_DECODE);
    if (s == Scan::Match) {
      *pfSupported = 1;
      break;
    }
  }
  return ok(pMinor);
}

// An entry is supported only if all five pairs below are. Without pfSupported just the arguments
// are checked, and the parcel is not decoded.
OM_uint32 gssp_test_algqop_supported(OM_uint32* pMinor, const AlgQOPEx* pEntry, const gssp_cipher_suites_desc* pSuites,
                                     std::uint32_t* pfSupported) {
  if (pEntry == nullptr || emptySuites(pSuites)) {
    return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_INVALID_ARGUMENT);
  }
  if (pfSupported == nullptr) return ok(pMinor);
  *pfSupported = 0;
  const AlgQOP& q = pEntry->legacyQOP;
  // The cipher is looked up three times, once for each property, because one look-up tests a
  // single property. The digest has no property, and the key exchange goes with its public key
  // size.
  const std::uint32_t aPairs[][4] = {
      {GSSP_QOP_TAG_CIPHER, q.iCipher, GSSP_QOP_TAG_KEYSIZE, q.iKeySize},
      {GSSP_QOP_TAG_CIPHER, q.iCipher, GSSP_QOP_TAG_MODE, q.iMode},
      {GSSP_QOP_TAG_CIPHER, q.iCipher, GSSP_QOP_TAG_PADDING, q.iPadding},
      {GSSP_QOP_TAG_DIGEST, q.iDigest, GSSP_QOP_NO_PROPERTY, GSSP_QOP_NO_PROPERTY},
      {GSSP_QOP_TAG_KEYEXCH, pEntry->iKeyExchAlg, GSSP_QOP_TAG_PKEYSIZE, pEntry->iPKeySize},
  };
  for (const auto& pair : aPairs) {
    std::uint32_t f = 0;
    OM_uint32 major = gssp_test_qop_property_supported(pMinor, pair[0], pair[1], pair[2], pair[3], pSuites, &f);
    if (major != GSS_S_COMPLETE) return major;
    // The first unsupported pair settles the answer; the flag is already 0 and the call still
    // succeeds.
    if (f == 0) return ok(pMinor);
  }
  *pfSupported = 1;
  return ok(pMinor);
}

// Takes, for each of the four levels, the first entry of the mechanism's list that the peer's
// suites support, so list order is preference order. The result goes out as a parcel, as an array,
// or both; the caller owns what it receives.
OM_uint32 gssp_calculate_qops(OM_uint32* pMinor, const qxgss_OID_desc* pMech, const gssp_cipher_suites_desc* pPeer,
                              gssp_qop_parcel_t pParcel, std::uint32_t* pCount, AlgQOPEx** ppEntries) {
  if (pMech == nullptr || emptySuites(pPeer)) {
    return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_INVALID_ARGUMENT);
  }
  if (pParcel == nullptr && pCount == nullptr && ppEntries == nullptr) return ok(pMinor);
  // Outputs are cleared before any work that can fail, so after a later error the caller holds no
  // stale pointer or count.
  if (pParcel != nullptr) *pParcel = gssp_qop_parcel_desc{0, nullptr};
  if (pCount != nullptr) *pCount = 0;
  if (ppEntries != nullptr) *ppEntries = nullptr;

  std::unique_ptr<AlgQOPEx, FreeDeleter> pEntries(static_cast<AlgQOPEx*>(std::calloc(4, sizeof(AlgQOPEx))));
  if (!pEntries) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  int iMech = -1;
  OM_uint32 major = gssp_oid_to_mechindex(pMinor, pMech, &iMech);
  if (major != GSS_S_COMPLETE) return major;
  if (iMech < 0) return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_MECH_OID);
  const MechInfo_t& m = pMechInfo[iMech];
  AlgQOPEx* aOut = pEntries.get();

  // Each level from its own list; a level whose list is empty takes the
  // chosen default.
  for (int level = 0; level < 4; ++level) {
    LevelList list = levelList(m, level);
    if (list.n == 0 || list.p == nullptr) {
      if (level == 0) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_DEFAULT_QOP);
      // Relies on level 0 having been settled first. If the low list is empty, low becomes a copy
      // of the chosen default with iMechQOP 1.
      aOut[level] = aOut[0];
      aOut[level].iMechQOP = static_cast<std::uint32_t>(level);
      continue;
    }
    bool fFound = false;
    for (unsigned i = 0; i < list.n && !fFound; ++i) {
      std::uint32_t f = 0;
      major = gssp_test_algqop_supported(pMinor, &list.p[i], pPeer, &f);
      // A peer parcel that does not decode ends the whole call; it is not treated as an
      // unsupported entry.
      if (major != GSS_S_COMPLETE) return major;
      if (f != 0) {
        aOut[level] = list.p[i];
        aOut[level].iMechQOP = static_cast<std::uint32_t>(level);
        fFound = true;
      }
    }
    if (!fFound) {
      // Only the default level is mandatory. Another level without a supported entry keeps its
      // list's first entry, marked GSSP_QOP_UNSUPPORTED in the array; the parcel does not carry
      // iMechQOP, so the mark is seen through ppEntries alone.
      if (level == 0) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_SUPPORTED_DEFAULT_QOP);
      aOut[level] = list.p[0];
      aOut[level].iMechQOP = GSSP_QOP_UNSUPPORTED;
    }
  }

  OM_uint32 minor = 0;
  gssp_encoding_t pRootRaw = nullptr;
  if (gssp_create_constructed_encoding(&minor, GSSP_ENC_PRIVATE, 3, &pRootRaw) != GSS_S_COMPLETE) {
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_QOP_PARCEL_ENCODE);
  }
  Tree root(pRootRaw);
  // Level n goes out under tag 4 + n: the tag says which level it is.
  for (std::uint32_t level = 0; level < 4; ++level) {
    if (!encodeLevel(root.get(), 4 + level, aOut[level])) {
      return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_QOP_PARCEL_ENCODE);
    }
  }
  qxgss_buffer_desc out{};
  if (!serialise(root.get(), out)) {
    gssp_release_buffer(&minor, &out);
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_QOP_PARCEL_ENCODE);
  }
  // Ownership of the encoded bytes passes to the caller here, after the last step that can fail.
  // Without a parcel argument the bytes are released.
  if (pParcel != nullptr) {
    pParcel->qopparcel = out.value;
    pParcel->length = static_cast<std::uint32_t>(out.length);
  } else {
    gssp_release_buffer(&minor, &out);
  }
  if (pCount != nullptr) *pCount = 4;
  if (ppEntries != nullptr) *ppEntries = pEntries.release();
  return ok(pMinor);
}

// Reads back what encodeLevel wrote. A field absent from the element stays 0, and if a tag is
// repeated the last value stands.
OM_uint32 gssp_derqop_to_algqopex(OM_uint32* pMinor, gssp_encoding_t pElement, AlgQOPEx* pOut) {
  if (pOut == nullptr) return ok(pMinor);
  if (pElement == nullptr) return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_INVALID_ARGUMENT);
  *pOut = AlgQOPEx{};
  pOut->legacyQOP.iVersion = 1;
  std::uint32_t tag = 0;
  if (!privateElement(pElement, true, &tag) || tag < 4 || tag > 7) {
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_QOP_PARCEL_DECODE);
  }
  // Tags 4 to 7 become levels 0 to 3, so tag 6 gives level 2, the medium list. This must come
  // before the loop, which reuses `tag` for the children.
  pOut->iMechQOP = tag - 4;
  std::uint32_t n = childCount(pElement);
  for (std::uint32_t i = 0; i < n; ++i) {
    gssp_encoding_t pInt = childAt(pElement, i);
    std::int64_t v = 0;
    if (pInt == nullptr || !privateElement(pInt, false, &tag) || !integerOf(pInt, &v)) {
      return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_QOP_PARCEL_DECODE);
    }
    auto u = static_cast<std::uint32_t>(v);
    switch (tag) {
      case GSSP_QOP_TAG_CIPHER: pOut->legacyQOP.iCipher = u; break;
      case GSSP_QOP_TAG_DIGEST: pOut->legacyQOP.iDigest = u; break;
      case GSSP_QOP_TAG_KEYEXCH: pOut->iKeyExchAlg = u; break;
      case GSSP_QOP_TAG_MODE: pOut->legacyQOP.iMode = u; break;
      case GSSP_QOP_TAG_PADDING: pOut->legacyQOP.iPadding = u; break;
      case GSSP_QOP_TAG_KEYSIZE: pOut->legacyQOP.iKeySize = u; break;
      case GSSP_QOP_TAG_PKEYSIZE: pOut->iPKeySize = u; break;
      // An integer under an unknown tag is passed over, though its class, form and value have
      // already been checked.
      default: break;
    }
  }
  return ok(pMinor);
}

// Returns the entries in the parcel's order, one for each child of the root. The count need not be
// 4 and an index does not imply a level; iMechQOP says which level an entry is for.
OM_uint32 gssp_inquire_qops(OM_uint32* pMinor, const gssp_qop_parcel_desc* pParcel, std::uint32_t* pCount,
                            AlgQOPEx** ppEntries) {
  if (pParcel == nullptr || pParcel->qopparcel == nullptr || pParcel->length == 0) {
    return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_INVALID_ARGUMENT);
  }
  if (pCount == nullptr && ppEntries == nullptr) return ok(pMinor);
  if (pCount != nullptr) *pCount = 0;
  if (ppEntries != nullptr) *ppEntries = nullptr;
  Tree root = parse(pParcel->qopparcel, pParcel->length);
  std::uint32_t tag = 0;
  if (!root || !privateElement(root.get(), true, &tag) || tag != 3) {
    return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_QOP_PARCEL_DECODE);
  }
  std::uint32_t n = childCount(root.get());
  // At least one element is asked for, because calloc may return null for a size of zero and that
  // would look like lack of memory.
  std::unique_ptr<AlgQOPEx, FreeDeleter> pEntries(static_cast<AlgQOPEx*>(std::calloc(n ? n : 1, sizeof(AlgQOPEx))));
  if (!pEntries) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY);
  for (std::uint32_t i = 0; i < n; ++i) {
    gssp_encoding_t pChild = childAt(root.get(), i);
    OM_uint32 major = pChild ? gssp_derqop_to_algqopex(pMinor, pChild, &pEntries.get()[i]) : GSS_S_FAILURE;
    // Every failure in a child is reported under the same decode status, and the entries read so
    // far are freed with pEntries.
    if (major != GSS_S_COMPLETE) return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_QOP_PARCEL_DECODE);
  }
  if (pCount != nullptr) *pCount = n;
  if (ppEntries != nullptr) *ppEntries = pEntries.release();
  return ok(pMinor);
}

// Checks that each entry equals one configured for its level in this mechanism. A count of 0
// passes once the mechanism is known.
OM_uint32 gssp_verify_qops_offered(OM_uint32* pMinor, const qxgss_OID_desc* pMech, std::uint32_t count,
                                   const AlgQOPEx* pEntries) {
  if (pEntries == nullptr && count != 0) {
    return result(pMinor, GSS_S_CALL_INACCESSIBLE_READ, QXGSS_MINOR_INVALID_ARGUMENT);
  }
  int iMech = qxgss_INT_OidToMechIndex(pMech);
  if (iMech < 0) return result(pMinor, GSS_S_BAD_MECH, QXGSS_MINOR_MECH_OID);
  const MechInfo_t& m = pMechInfo[iMech];
  for (std::uint32_t i = 0; i < count; ++i) {
    const AlgQOPEx& e = pEntries[i];
    // Without this bound levelList would take any larger number as the high level.
    if (e.iMechQOP > 3) return result(pMinor, GSS_S_BAD_QOP, QXGSS_MINOR_QOP_PARCEL_DECODE);
    LevelList list = levelList(m, static_cast<int>(e.iMechQOP));
    // Mirrors gssp_calculate_qops, which fills a level that has no list from the default one; such
    // an entry would otherwise be refused.
    if (list.n == 0 || list.p == nullptr) list = levelList(m, 0);
    bool fOffered = false;
    for (unsigned j = 0; j < list.n && !fOffered; ++j) fOffered = sameAlgorithms(list.p[j], e);
    if (!fOffered) return result(pMinor, GSS_S_BAD_QOP, QXGSS_MINOR_QOP_PARCEL_DECODE);
  }
  return ok(pMinor);
}

// Two conditions in turn: the entry is configured for the mechanism, and this side's own offer
// supports it. The second catches a configured entry whose mode is left out of the offer.
OM_uint32 gssp_check_chosen_qops(OM_uint32* pMinor, const qxgss_OID_desc* pMech, std::uint32_t count,
                                 const AlgQOPEx* pEntries) {
  OM_uint32 major = gssp_verify_qops_offered(pMinor, pMech, count, pEntries);
  if (major != GSS_S_COMPLETE) return major;
  gssp_cipher_suites_desc offered{0, nullptr};
  major = gssp_get_offered_cipher_suites(pMinor, &offered);
  if (major != GSS_S_COMPLETE) return major;
  // The suites are a private copy, freed on every return from here on.
  std::unique_ptr<void, FreeDeleter> pOwned(offered.ciphersuites);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t fSupported = 0;
    // pEntries is not null here: the first check has refused a null array with a non-zero count.
    major = gssp_test_algqop_supported(pMinor, &pEntries[i], &offered, &fSupported);
    if (major != GSS_S_COMPLETE) return major;
    if (!fSupported) return result(pMinor, GSS_S_BAD_QOP, QXGSS_MINOR_QOP_PARCEL_DECODE);
  }
  return ok(pMinor);
}
