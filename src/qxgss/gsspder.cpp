// The DER encoding tree. Parsing walks the input: each child is read where
// the previous one ended, by the octets it actually occupied, so a child is
// never located by re-encoding what came before it.
#include "qxgss/gsspder.h"
#include "qxgss/gssp_helpers.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

namespace {

// Builds, serialises and parses trees of tagged elements held in nodes on the C heap. Create calls
// return a lone node, and append calls hand it to a constructed parent, which from then on frees
// it with its own subtree. gssp_get_encoding works from the leaves up and keeps the joined content
// and header in the nodes, so a tree should be complete before it is serialised.
// gssp_load_encoding goes the other way through parseElement, and the getters then read the nodes.
// The gssp_der_ functions hold the octet rules for headers and integers and touch no node, which
// lets other codecs share them.
constexpr std::size_t kChildStep = 10;

using gssp_help::result;
using gssp_help::ok;
OM_uint32 invalid(OM_uint32* pMinor) { return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_INVALID_ARGUMENT); }
OM_uint32 noMemory(OM_uint32* pMinor) { return result(pMinor, GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY); }

bool alive(const gssp_encoding* p) {
  return p && (p->leader == GSSP_ENCODING_ALIVE || p->trailer == GSSP_ENCODING_ALIVE);
}

// calloc leaves the rest of the node zero, and later code counts on it: no parent, no children,
// empty buffers, flags 0 and implicit tagging.
gssp_encoding_t newNode(gssp_encoding_class_t cls, std::uint32_t tag, bool fConstructed) {
  auto* p = static_cast<gssp_encoding_t>(std::calloc(1, sizeof(gssp_encoding)));
  if (!p) return nullptr;
  p->leader = p->trailer = GSSP_ENCODING_ALIVE;
  p->encClass = cls;
  p->tag = tag;
  p->isConstructed = fConstructed ? 1 : 0;
  return p;
}

// Makes b own a fresh copy of n octets. Whatever b pointed to before is overwritten, not freed, so
// b must own nothing on entry. No octets or a null p gives an empty buffer and still succeeds;
// false means that memory ran out, and b is then empty.
bool setOctets(qxgss_buffer_desc& b, const void* p, std::size_t n) {
  b = {0, nullptr};
  if (n == 0 || !p) return true;
  b.value = std::malloc(n);
  if (!b.value) return false;
  std::memcpy(b.value, p, n);
  b.length = n;
  return true;
}

// A node's octets may be secret (the JWT mechanism encodes the token in a
// tree): they are zeroed before they go back.
void freeOctets(qxgss_buffer_desc& b) {
  if (b.value) OPENSSL_cleanse(b.value, b.length);
  std::free(b.value);
  b = {0, nullptr};
}

// Frees a node and its subtree without the checks of the public call.
void destroy(gssp_encoding_t p) {
  // Marked before the memory goes back. The recursion below is as deep as the tree.
  p->leader = p->trailer = GSSP_ENCODING_DEAD;
  freeOctets(p->dataBuffer);
  freeOctets(p->headerBuffer);
  for (std::size_t i = 0; i < p->nChildren; ++i) {
    p->childEncodings[i]->isParented = 0;
    destroy(p->childEncodings[i]);
  }
  std::free(p->childEncodings);
  std::free(p);
}

// Takes over pChild on success: destroy on the target now frees it too. On failure the target is
// unchanged and the caller still owns the child.
bool addChild(gssp_encoding_t pTarget, gssp_encoding_t pChild) {
  if (pTarget->nChildren == pTarget->maxChildren) {
    std::size_t nRoom = pTarget->maxChildren + kChildStep;
    // The result goes into a separate pointer because a failed realloc leaves the old array valid,
    // and the node must keep it to free its children later.
    void* pGrown = std::realloc(pTarget->childEncodings, nRoom * sizeof(gssp_encoding_t));
    if (!pGrown) return false;
    pTarget->childEncodings = static_cast<gssp_encoding_t*>(pGrown);
    pTarget->maxChildren = nRoom;
  }
  pTarget->childEncodings[pTarget->nChildren++] = pChild;
  pChild->isParented = 1;
  return true;
}

// Where a parse failed: the status words of the tree.
struct ParseError {
  OM_uint32 major;
  OM_uint32 minor;
};

// Reads an identifier and a length at the start of the input. Refuses a
// tag above 32 bits, a long length of more than 8 octets or one that runs
// past the input, and content that runs past the input.
bool readHeader(const std::uint8_t* p, std::size_t n, gssp_der_header& h) {
  // The shortest element has one identifier octet and one length octet. An ok answer means nHeader
  // is at most n, so the subtraction below cannot wrap.
  if (n < 2) return false;
  return gssp_der_read_header(p, n, h) == gssp_der_header_read::ok && h.nContent <= n - h.nHeader;
}

// Parses one element at p and, for a constructed one, its children by recursion. For 30 03 02 01
// 05 the header takes 2 octets and announces 3 of content; the child 02 01 05 uses all 3, the loop
// ends and 5 octets are reported as used. On failure the partial subtree is freed and the two
// outputs stay untouched.
bool parseElement(const std::uint8_t* p, std::size_t n, std::size_t depth, gssp_encoding_t* ppOut,
                  std::size_t* pnUsed, ParseError& err) {
  // Preset to the usual refusal, so that just the memory failures below need to change it.
  err = {GSS_S_FAILURE, QXGSS_MINOR_INVALID_ARGUMENT};
  gssp_der_header h;
  // The root has depth 0. The depth test comes first, so input that nests too far is refused
  // before its header is read or a node is made.
  if (depth > GSSP_ENCODING_MAX_DEPTH || !readHeader(p, n, h)) return false;
  const std::uint8_t* pContent = p + h.nHeader;
  gssp_encoding_t pNode = newNode(h.cls, h.tag, h.fConstructed);
  if (!pNode) {
    err.minor = QXGSS_MINOR_NO_MEMORY;
    return false;
  }
  if (!h.fConstructed) {
    if (!setOctets(pNode->dataBuffer, pContent, h.nContent)) {
      destroy(pNode);
      err.minor = QXGSS_MINOR_NO_MEMORY;
      return false;
    }
  } else {
    std::size_t nDone = 0;
    // A parsed child uses at least 2 octets, so the loop always advances. A child sees just what
    // is left of its parent's content and cannot reach beyond it, which makes nDone end exactly at
    // nContent.
    while (nDone < h.nContent) {
      gssp_encoding_t pChild = nullptr;
      std::size_t nUsed = 0;
      // err is passed down, so the cause found in the innermost child reaches the caller
      // unchanged.
      if (!parseElement(pContent + nDone, h.nContent - nDone, depth + 1, &pChild, &nUsed, err)) {
        destroy(pNode);
        return false;
      }
      if (!addChild(pNode, pChild)) {
        // The child was not attached, so destroying pNode would miss it.
        destroy(pChild);
        destroy(pNode);
        // Both words are set again because the successful child call has left its own preset in
        // err.
        err = {GSS_S_FAILURE, QXGSS_MINOR_NO_MEMORY};
        return false;
      }
      nDone += nUsed;
    }
  }
  *ppOut = pNode;
  *pnUsed = h.nHeader + h.nContent;
  return true;
}

}  // namespace

// Finds the shortest two's complement form by dropping leading octets that merely repeat the sign.
// 127 needs one octet (7F), but 128 needs two (00 80), since 80 alone would read as -128. Zero
// keeps one octet.
std::size_t gssp_der_integer_length(std::int64_t value) {
  std::size_t n = 8;
  auto u = static_cast<std::uint64_t>(value);
  while (n > 1) {
    std::uint8_t top = static_cast<std::uint8_t>(u >> (8 * (n - 1)));
    // The top bit of the octet below: the leading octet can go if this bit still shows the same
    // sign.
    std::uint8_t nextBit = static_cast<std::uint8_t>(u >> (8 * (n - 2) + 7)) & 1;
    if ((top == 0x00 && nextBit == 0) || (top == 0xff && nextBit == 1)) --n;
    else break;
  }
  return n;
}

// Writes the low n octets, most significant first; pOut must have room for them.
void gssp_der_integer_octets(std::int64_t value, std::uint8_t* pOut) {
  std::size_t n = gssp_der_integer_length(value);
  auto u = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < n; ++i) pOut[i] = static_cast<std::uint8_t>(u >> (8 * (n - 1 - i)));
}

// Counts what gssp_der_header_octets writes, so the two must change together. Tag 5 with 256
// octets of content gives 1 + 1 + 2 = 4. The longest case is 1 + 5 octets for a 32-bit tag and 1 +
// 8 for a 64-bit length, 15 in all.
std::size_t gssp_der_header_length(std::uint32_t tag, std::uint64_t contentLength) {
  std::size_t n = 1;
  if (tag > 30)
    for (std::uint32_t t = tag; t != 0; t >>= 7) ++n;
  ++n;
  if (contentLength >= 0x80)
    for (std::uint64_t l = contentLength; l != 0; l >>= 8) ++n;
  return n;
}

// Writes the header and returns its length, with no bounds check on pOut. A private primitive
// element with tag 201 and 200 octets of content gives DF 81 49 81 C8: 201 is 1 * 128 + 73, and
// 200 needs the long length form.
std::size_t gssp_der_header_octets(gssp_encoding_class_t cls, bool fConstructed, std::uint32_t tag,
                                   std::uint64_t contentLength, std::uint8_t* pOut) {
  std::size_t i = 0;
  std::uint8_t first = static_cast<std::uint8_t>((cls & 3) << 6) | (fConstructed ? 0x20 : 0);
  if (tag <= 30) {
    pOut[i++] = first | static_cast<std::uint8_t>(tag);
  } else {
    pOut[i++] = first | 0x1f;
    int nGroups = 0;
    for (std::uint32_t t = tag; t != 0; t >>= 7) ++nGroups;
    // Seven bits at a time, highest group first; the top bit is set on all but the last group to
    // say that more follow.
    for (int g = nGroups - 1; g >= 0; --g)
      pOut[i++] = static_cast<std::uint8_t>(((tag >> (7 * g)) & 0x7f) | (g ? 0x80 : 0));
  }
  if (contentLength < 0x80) {
    pOut[i++] = static_cast<std::uint8_t>(contentLength);
  } else {
    int nOctets = 0;
    for (std::uint64_t l = contentLength; l != 0; l >>= 8) ++nOctets;
    pOut[i++] = static_cast<std::uint8_t>(0x80 + nOctets);
    for (int k = nOctets - 1; k >= 0; --k) pOut[i++] = static_cast<std::uint8_t>(contentLength >> (8 * k));
  }
  return i;
}

// Longer forms than necessary are accepted, such as a length of 5 written as 81 05. For 30 82 01
// 00 it reports a constructed element with 4 header octets and 256 of content. The fields of h are
// complete after an ok answer only.
gssp_der_header_read gssp_der_read_header(const std::uint8_t* p, std::uint64_t n, gssp_der_header& h) {
  h.cls = static_cast<gssp_encoding_class_t>(p[0] >> 6);
  h.fConstructed = (p[0] & 0x20) != 0;
  std::uint64_t tag = p[0] & 0x1f;
  std::uint64_t i = 1;
  if (tag == 0x1f) {
    tag = 0;
    while (true) {
      if (i >= n) return gssp_der_header_read::encoding;
      tag = (tag << 7) | (p[i] & 0x7f);
      // Tested after each group: tag is below 2^32 before the next shift, so 7 more bits cannot
      // overflow the 64-bit variable.
      if (tag > 0xffffffffu) return gssp_der_header_read::encoding;
      if ((p[i++] & 0x80) == 0) break;
    }
  }
  if (i >= n) return gssp_der_header_read::encoding;  // no octet left for the length
  h.tag = static_cast<std::uint32_t>(tag);
  std::uint8_t l = p[i++];
  std::uint64_t len = l;
  if (l >= 0x80) {
    // 0x80 is read like 0x81: there is no indefinite length.
    std::uint64_t nLen = (l & 0x7f) ? (l & 0x7f) : 1;
    // i is at most n here, so n - i cannot wrap, and the limit of 8 keeps len from losing high
    // octets.
    if (nLen > 8 || nLen > n - i) return gssp_der_header_read::length;
    len = 0;
    for (std::uint64_t k = 0; k < nLen; ++k) len = (len << 8) | p[i++];
  }
  h.nHeader = i;
  h.nContent = len;
  return gssp_der_header_read::ok;
}

// Accepts redundant sign octets and skips them before judging the size, so 00 00 05 reads as 5.
// The value is written on success only.
bool gssp_der_read_integer(const std::uint8_t* p, std::size_t n, std::int64_t* pValue) {
  if (n == 0) return false;
  bool fNegative = (p[0] & 0x80) != 0;
  std::size_t i = 0;
  if (fNegative) {
    while (i + 1 < n && p[i] == 0xff) ++i;
    // FF 7F is -129: the loop stops at 7F, whose top bit is clear, and without the step back it
    // would read as positive. i cannot be 0 here, since the first octet has its top bit set.
    if ((p[i] & 0x80) == 0) --i;  // keep the 0xFF that carries the sign
  } else {
    while (i + 1 < n && p[i] == 0x00) ++i;
  }
  std::size_t nLeft = n - i;
  if (nLeft > 8) return false;
  // A positive value whose first octet left has its top bit set needs the
  // 64th bit: it does not fit a signed 64-bit value.
  if (!fNegative && nLeft == 8 && (p[i] & 0x80)) return false;
  // Starting from all ones extends the sign of a short negative value: 80 becomes -128. With 8
  // octets the start value is shifted out completely.
  std::uint64_t v = fNegative ? ~std::uint64_t{0} : 0;
  for (; i < n; ++i) v = (v << 8) | p[i];
  *pValue = static_cast<std::int64_t>(v);
  return true;
}

// The node gets its own copy of the data, so the caller may free or reuse pData afterwards. A null
// pData or a null value makes an element with empty content. The caller owns the node until it is
// appended.
OM_uint32 gssp_create_primitive_encoding(OM_uint32* pMinor, gssp_encoding_class_t cls, std::uint32_t tag,
                                         const qxgss_buffer_desc* pData, gssp_encoding_t* ppOut) {
  if (cls > GSSP_ENC_PRIVATE || !ppOut) return invalid(pMinor);
  gssp_encoding_t p = newNode(cls, tag, false);
  if (!p) return noMemory(pMinor);
  if (pData && !setOctets(p->dataBuffer, pData->value, pData->value ? pData->length : 0)) {
    destroy(p);
    return noMemory(pMinor);
  }
  *ppOut = p;
  return ok(pMinor);
}

OM_uint32 gssp_create_integer_encoding(OM_uint32* pMinor, gssp_encoding_class_t cls, std::uint32_t tag,
                                       std::int64_t value, gssp_encoding_t* ppOut) {
  // Room for the longest 64-bit value. A local array is enough because the node copies it.
  std::uint8_t ab[8];
  gssp_der_integer_octets(value, ab);
  qxgss_buffer_desc data{gssp_der_integer_length(value), ab};
  return gssp_create_primitive_encoding(pMinor, cls, tag, &data, ppOut);
}

OM_uint32 gssp_create_boolean_encoding(OM_uint32* pMinor, gssp_encoding_class_t cls, std::uint32_t tag,
                                       gssp_boolean_t value, gssp_encoding_t* ppOut) {
  // Any nonzero value is written as FF, one of the two octets gssp_get_encoding_data_as_boolean
  // accepts.
  std::uint8_t b = value ? 0xff : 0x00;
  qxgss_buffer_desc data{1, &b};
  return gssp_create_primitive_encoding(pMinor, cls, tag, &data, ppOut);
}

OM_uint32 gssp_create_constructed_encoding(OM_uint32* pMinor, gssp_encoding_class_t cls, std::uint32_t tag,
                                           gssp_encoding_t* ppOut) {
  if (cls > GSSP_ENC_PRIVATE || !ppOut) return invalid(pMinor);
  gssp_encoding_t p = newNode(cls, tag, true);
  if (!p) return noMemory(pMinor);
  *ppOut = p;
  return ok(pMinor);
}

// On success pTarget owns pSource, and the caller must no longer delete it; on failure the caller
// keeps it. A target whose content was already joined by gssp_get_encoding is refused, because the
// kept content would not include the new child.
OM_uint32 gssp_append_encoding(OM_uint32* pMinor, gssp_encoding_t pSource, gssp_encoding_t pTarget) {
  if (!alive(pSource) || !alive(pTarget) || !pTarget->isConstructed || pTarget->dataBuffer.value)
    return invalid(pMinor);
  if (!addChild(pTarget, pSource)) return noMemory(pMinor);
  return ok(pMinor);
}

namespace {

// Appends a node just made (major is its creation's answer) to pTarget; a
// node that cannot be appended is freed.
OM_uint32 appendMade(OM_uint32* pMinor, OM_uint32 major, gssp_encoding_t p, gssp_encoding_t pTarget) {
  if (major == GSS_S_COMPLETE) {
    major = gssp_append_encoding(pMinor, p, pTarget);
    // The caller of the append functions never sees this node, so it would leak if it were not
    // freed here.
    if (major != GSS_S_COMPLETE) destroy(p);
  }
  gssp_set_minor(pMinor, major == GSS_S_COMPLETE ? QXGSS_MINOR_SUCCESS : 0);
  return major;
}

}  // namespace

OM_uint32 gssp_append_primitive_encoding(OM_uint32* pMinor, gssp_encoding_class_t cls, std::uint32_t tag,
                                         const qxgss_buffer_desc* pData, gssp_encoding_t pTarget) {
  gssp_encoding_t p = nullptr;
  OM_uint32 major = gssp_create_primitive_encoding(pMinor, cls, tag, pData, &p);
  return appendMade(pMinor, major, p, pTarget);
}

OM_uint32 gssp_append_boolean_encoding(OM_uint32* pMinor, gssp_encoding_class_t cls, std::uint32_t tag,
                                       gssp_boolean_t value, gssp_encoding_t pTarget) {
  gssp_encoding_t p = nullptr;
  OM_uint32 major = gssp_create_boolean_encoding(pMinor, cls, tag, value, &p);
  return appendMade(pMinor, major, p, pTarget);
}

// Frees a whole tree from its root. A node with a parent is refused, since the parent's array
// would keep a dangling pointer.
OM_uint32 gssp_delete_encoding(OM_uint32* pMinor, gssp_encoding_t pNode) {
  if (!alive(pNode) || pNode->isParented) return invalid(pMinor);
  destroy(pNode);
  return ok(pMinor);
}

// Returns header and content as one malloc'd buffer, which the caller must free. A constructed
// node with the single child 02 01 05 and universal tag 16 gives 30 03 02 01 05. The joined
// content and the header stay in the node, so a second call reuses them.
OM_uint32 gssp_get_encoding(OM_uint32* pMinor, gssp_encoding_t pNode, qxgss_buffer_t pOut) {
  if (!alive(pNode) || !pOut) return invalid(pMinor);
  if (pNode->isConstructed && !pNode->dataBuffer.value && pNode->nChildren) {
    // Serialise the children one after the other into one content buffer.
    qxgss_buffer_desc* pParts =
        static_cast<qxgss_buffer_desc*>(std::calloc(pNode->nChildren, sizeof(qxgss_buffer_desc)));
    if (!pParts) return noMemory(pMinor);
    std::size_t nTotal = 0;
    OM_uint32 major = GSS_S_COMPLETE;
    // Counts the parts that hold a buffer, so that the cleanup below is right even when a child
    // fails midway.
    std::size_t nMade = 0;
    for (; nMade < pNode->nChildren; ++nMade) {
      major = gssp_get_encoding(pMinor, pNode->childEncodings[nMade], &pParts[nMade]);
      if (major != GSS_S_COMPLETE) break;
      nTotal += pParts[nMade].length;
    }
    void* pJoined = nullptr;
    if (major == GSS_S_COMPLETE && nTotal) {
      pJoined = std::malloc(nTotal);
      if (!pJoined) {
        major = GSS_S_FAILURE;
        gssp_set_minor(pMinor, QXGSS_MINOR_NO_MEMORY);
      } else {
        std::size_t at = 0;
        for (std::size_t i = 0; i < pNode->nChildren; ++i) {
          if (pParts[i].length) std::memcpy(static_cast<std::uint8_t*>(pJoined) + at, pParts[i].value, pParts[i].length);
          at += pParts[i].length;
        }
      }
    }
    // The parts are copies of the children's encodings; they are wiped and freed whether or not
    // the join succeeded.
    for (std::size_t i = 0; i < nMade; ++i) freeOctets(pParts[i]);
    std::free(pParts);
    if (major != GSS_S_COMPLETE) return major;
    // Must come before the header is built, which takes its length from this buffer.
    pNode->dataBuffer = {nTotal, pJoined};
  }
  if (!pNode->headerBuffer.value) {
    std::uint8_t ab[16];
    std::size_t n = gssp_der_header_octets(pNode->encClass, pNode->isConstructed != 0, pNode->tag,
                                           pNode->dataBuffer.length, ab);
    if (!setOctets(pNode->headerBuffer, ab, n)) return noMemory(pMinor);
  }
  std::size_t nAll = pNode->headerBuffer.length + pNode->dataBuffer.length;
  auto* pAll = static_cast<std::uint8_t*>(std::malloc(nAll));
  if (!pAll) return noMemory(pMinor);
  std::memcpy(pAll, pNode->headerBuffer.value, pNode->headerBuffer.length);
  if (pNode->dataBuffer.length)
    std::memcpy(pAll + pNode->headerBuffer.length, pNode->dataBuffer.value, pNode->dataBuffer.length);
  pOut->value = pAll;
  pOut->length = nAll;
  return ok(pMinor);
}

// Copies the contents out of pIn, so the tree does not depend on the input buffer. The root has no
// parent and is released with gssp_delete_encoding. ppOut is written on success only.
OM_uint32 gssp_load_encoding(OM_uint32* pMinor, const qxgss_buffer_desc* pIn, gssp_encoding_t* ppOut) {
  if (!pIn || !pIn->value || !ppOut || pIn->length < 2) return invalid(pMinor);
  ParseError err{};
  std::size_t nUsed = 0;
  gssp_encoding_t pRoot = nullptr;
  if (!parseElement(static_cast<const std::uint8_t*>(pIn->value), pIn->length, 0, &pRoot, &nUsed, err))
    return result(pMinor, err.major, err.minor);
  *ppOut = pRoot;
  return ok(pMinor);
}

OM_uint32 gssp_get_encoding_child_count(OM_uint32* pMinor, gssp_encoding_t pNode, std::uint32_t* pnCount) {
  if (!alive(pNode) || !pnCount) return invalid(pMinor);
  *pnCount = static_cast<std::uint32_t>(pNode->nChildren);
  return ok(pMinor);
}

// The child is lent, not handed over: it still belongs to pNode, is freed with it, and
// gssp_delete_encoding refuses it.
OM_uint32 gssp_get_encoding_child(OM_uint32* pMinor, gssp_encoding_t pNode, std::uint32_t index,
                                  gssp_encoding_t* ppChild) {
  if (!alive(pNode) || !ppChild || index >= pNode->nChildren) return invalid(pMinor);
  *ppChild = pNode->childEncodings[index];
  return ok(pMinor);
}

OM_uint32 gssp_get_encoding_identifier(OM_uint32* pMinor, gssp_encoding_t pNode, gssp_encoding_class_t* pClass,
                                       std::uint32_t* pTag, gssp_boolean_t* pConstructed) {
  if (!alive(pNode)) return invalid(pMinor);
  // A null output pointer means that the caller does not want that part.
  if (pClass) *pClass = pNode->encClass;
  if (pTag) *pTag = pNode->tag;
  if (pConstructed) *pConstructed = pNode->isConstructed ? GSSP_BOOL_TRUE : GSSP_BOOL_FALSE;
  return ok(pMinor);
}

// Gives the content without its header, as a copy the caller must free. For a constructed node it
// is empty until gssp_get_encoding has joined the children.
OM_uint32 gssp_get_encoding_data(OM_uint32* pMinor, gssp_encoding_t pNode, qxgss_buffer_t pOut) {
  if (!alive(pNode) || !pOut) return invalid(pMinor);
  if (!setOctets(*pOut, pNode->dataBuffer.value, pNode->dataBuffer.length)) return noMemory(pMinor);
  return ok(pMinor);
}

// The tag is not compared with INTEGER, so implicitly tagged values can be read too. Empty content
// or a value outside 64 bits is answered as an invalid argument.
OM_uint32 gssp_get_encoding_data_as_int(OM_uint32* pMinor, gssp_encoding_t pNode, std::int64_t* pValue) {
  if (!alive(pNode) || pNode->isConstructed || !pValue) return invalid(pMinor);
  if (!gssp_der_read_integer(static_cast<const std::uint8_t*>(pNode->dataBuffer.value), pNode->dataBuffer.length,
                             pValue))
    return invalid(pMinor);
  return ok(pMinor);
}

OM_uint32 gssp_get_encoding_data_as_boolean(OM_uint32* pMinor, gssp_encoding_t pNode, gssp_boolean_t* pValue) {
  // The length test also protects the read below, since an empty node has a null value.
  if (!alive(pNode) || pNode->isConstructed || !pValue || pNode->dataBuffer.length != 1) return invalid(pMinor);
  std::uint8_t b = *static_cast<const std::uint8_t*>(pNode->dataBuffer.value);
  if (b != 0x00 && b != 0xff) return invalid(pMinor);
  *pValue = b ? GSSP_BOOL_TRUE : GSSP_BOOL_FALSE;
  return ok(pMinor);
}

// Only stores the value: serialising a node does not look at its tagging, nor at its flags.
OM_uint32 gssp_set_tagging(OM_uint32* pMinor, gssp_encoding_t pNode, gssp_tagging_t tagging) {
  if (!alive(pNode)) return invalid(pMinor);
  pNode->tagging = tagging;
  return ok(pMinor);
}

OM_uint32 gssp_get_tagging(OM_uint32* pMinor, gssp_encoding_t pNode, gssp_tagging_t* pTagging) {
  if (!alive(pNode) || !pTagging) return invalid(pMinor);
  *pTagging = pNode->tagging;
  return ok(pMinor);
}

OM_uint32 gssp_get_class(OM_uint32* pMinor, gssp_encoding_t pNode, gssp_encoding_class_t* pClass) {
  if (!alive(pNode) || !pClass) return invalid(pMinor);
  *pClass = pNode->encClass;
  return ok(pMinor);
}

OM_uint32 gssp_set_flags(OM_uint32* pMinor, gssp_encoding_t pNode, std::uint32_t flags) {
  if (!alive(pNode)) return invalid(pMinor);
  pNode->flags = flags;
  return ok(pMinor);
}

OM_uint32 gssp_get_flags(OM_uint32* pMinor, gssp_encoding_t pNode, std::uint32_t* pFlags) {
  if (!alive(pNode) || !pFlags) return invalid(pMinor);
  *pFlags = pNode->flags;
  return ok(pMinor);
}
