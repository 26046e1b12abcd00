// The ASN.1 handle codec over the DER tree.
#include "qxgss/gsspasn.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr OM_uint32 kOk = QXGSS_MINOR_SUCCESS;

// The two end values are bounds, not types, so only 1 to 8 pass. The put and get calls use this to
// refuse a bad type early; gsspasn_decode_as_item uses it to spot a caller who is only asking what
// type is there.
bool validItemType(gsspasn_qxgss_type_t t) {
  return t > GSSPASN_QXGSS_TYPE_UNKNOWN && t < GSSPASN_QXGSS_TYPE_MAX;
}

// The universal type an item is written with under explicit tagging. ENUM
// is written as ENUMERATED, and read back from ENUMERATED or INTEGER.
gsspasn_encoding_type_t explicitTypeOf(gsspasn_qxgss_type_t t) {
  switch (t) {
    case GSSPASN_QXGSS_TYPE_INT16:
    case GSSPASN_QXGSS_TYPE_INT32:
    case GSSPASN_QXGSS_TYPE_INT64:
    case GSSPASN_QXGSS_TYPE_BYTE: return GSSPASN_TYPE_INTEGER;
    case GSSPASN_QXGSS_TYPE_BUFFER: return GSSPASN_TYPE_OCTET_STRING;
    case GSSPASN_QXGSS_TYPE_OID: return GSSPASN_TYPE_OID;
    case GSSPASN_QXGSS_TYPE_STR: return GSSPASN_TYPE_UTF8String;
    case GSSPASN_QXGSS_TYPE_ENUM: return GSSPASN_TYPE_ENUM;
    default: return GSSPASN_TYPE_UNKNOWN;
  }
}

// Decides whether a caller asking for type r may read an element with universal tag u. BUFFER
// takes any tag, so raw content can be fetched whatever was written; the other types need the tag
// that explicitTypeOf gives, apart from ENUM, which also takes INTEGER.
bool explicitTypeFits(gsspasn_qxgss_type_t r, std::uint32_t u) {
  switch (r) {
    case GSSPASN_QXGSS_TYPE_BUFFER: return true;
    case GSSPASN_QXGSS_TYPE_ENUM: return u == GSSPASN_TYPE_INTEGER || u == GSSPASN_TYPE_ENUM;
    default: return u == explicitTypeOf(r);
  }
}

bool isAlive(gssp_encoding_t p) {
  return p && (p->leader == GSSP_ENCODING_ALIVE || p->trailer == GSSP_ENCODING_ALIVE);
}

// An index past the end gives nullptr rather than reading beyond the array, so callers test the
// result instead of checking the count first.
gssp_encoding_t childAt(gssp_encoding_t p, std::size_t i) { return i < p->nChildren ? p->childEncodings[i] : nullptr; }

// A new primitive node holding the item's content.
OM_uint32 makeItemNode(gssp_encoding_class_t cls, std::uint32_t tag, gsspasn_qxgss_type_t type, const void* pData,
                       gssp_encoding_t* ppNode) {
  OM_uint32 minor = 0;
  std::int64_t v = 0;
  qxgss_buffer_desc octets{0, nullptr};
  switch (type) {
    case GSSPASN_QXGSS_TYPE_INT16: v = *static_cast<const std::int16_t*>(pData); break;
    case GSSPASN_QXGSS_TYPE_INT32: v = *static_cast<const std::int32_t*>(pData); break;
    case GSSPASN_QXGSS_TYPE_INT64: v = *static_cast<const std::int64_t*>(pData); break;
    case GSSPASN_QXGSS_TYPE_BYTE:
    // Both are read as signed 8-bit values, so a byte of 0xFF is encoded as the integer -1, not
    // 255.
    case GSSPASN_QXGSS_TYPE_ENUM: v = *static_cast<const std::int8_t*>(pData); break;
    case GSSPASN_QXGSS_TYPE_BUFFER: octets = *static_cast<const qxgss_buffer_desc*>(pData); break;
    case GSSPASN_QXGSS_TYPE_OID: {
      const auto* pOid = static_cast<const qxgss_OID_desc*>(pData);
      octets = {static_cast<std::size_t>(pOid->length), pOid->elements};
      break;
    }
    case GSSPASN_QXGSS_TYPE_STR: {
      const char* psz = static_cast<const char*>(pData);
      // The terminating NUL is not counted and so is not encoded; the decoder adds one again. The
      // cast only fits the descriptor's non-const pointer.
      octets = {std::strlen(psz), const_cast<char*>(psz)};
      break;
    }
    default: return QXGSS_MINOR_INVALID_ARGUMENT;
  }
  bool fInteger = type != GSSPASN_QXGSS_TYPE_BUFFER && type != GSSPASN_QXGSS_TYPE_OID &&
                  type != GSSPASN_QXGSS_TYPE_STR;
  if (fInteger) gssp_create_integer_encoding(&minor, cls, tag, v, ppNode);
  else gssp_create_primitive_encoding(&minor, cls, tag, &octets, ppNode);
  // The major status is dropped, so minor alone tells callers whether *ppNode holds a node.
  return minor;
}

// The node that holds a handle's items: the element itself, or under
// explicit tagging the universal SEQUENCE inside it.
OM_uint32 itemsNode(gsspasn_decoding_t h, gssp_encoding_t* ppItems) {
  if (h->tagging != GSSP_TAGGING_EXPLICIT) {
    *ppItems = h;
    return kOk;
  }
  gssp_encoding_t pInner = childAt(h, 0);
  if (!pInner) return QXGSS_MINOR_INVALID_ARGUMENT;
  *ppItems = pInner;
  return kOk;
}

// Under explicit tagging, the universal element inside a tagged one.
OM_uint32 explicitInner(gssp_encoding_t pTagged, gssp_encoding_t* ppInner) {
  if (pTagged->encClass != GSSP_ENC_PRIVATE) return QXGSS_MINOR_ASN_BAD_CLASS;
  gssp_encoding_t pInner = childAt(pTagged, 0);
  if (!pInner) return QXGSS_MINOR_INVALID_ARGUMENT;
  if (pInner->encClass != GSSP_ENC_UNIVERSAL) return QXGSS_MINOR_ASN_BAD_CLASS;
  *ppInner = pInner;
  return kOk;
}

template <typename T>
bool storeNarrow(std::int64_t v, void* pData) {
  // The range is tested before the cast, and a refused value leaves pData untouched. For
  // std::int8_t, 127 is stored and 200 is refused.
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
  *static_cast<T*>(pData) = static_cast<T>(v);
  return true;
}

}  // namespace

// The handle owns the trees built through it until gsspasn_close_encode_handle. calloc leaves the
// node slots null and closed, so only the fields whose start value is not zero need setting.
OM_uint32 gsspasn_open_encode_handle(gsspasn_encoding_t* ph) {
  if (!ph) return QXGSS_MINOR_INVALID_ARGUMENT;
  auto* p = static_cast<gsspasn_encoding_t>(std::calloc(1, sizeof(gsspasn_encoding)));
  if (!p) return QXGSS_MINOR_NO_MEMORY;
  p->top = -1;
  p->tagging = GSSP_TAGGING_IMPLICIT;
  p->encClass = GSSP_ENC_PRIVATE;
  *ph = p;
  return kOk;
}

// Choose the tagging before the first sequence and keep it. Start, put and stop each read the
// current value, and a sequence started under implicit tagging has no inner SEQUENCE for a later
// explicit put to append to.
OM_uint32 gsspasn_set_encode_tagging(gsspasn_encoding_t h, gssp_tagging_t tagging) {
  if (!h) return QXGSS_MINOR_INVALID_ARGUMENT;
  h->tagging = tagging;
  return kOk;
}

OM_uint32 gsspasn_get_encode_tagging(gsspasn_encoding_t h, gssp_tagging_t* pTagging) {
  if (!h || !pTagging) return QXGSS_MINOR_INVALID_ARGUMENT;
  *pTagging = h->tagging;
  return kOk;
}

// The class applies to sequences and items created after this call; nodes already built keep
// theirs.
OM_uint32 gsspasn_set_encode_class(gsspasn_encoding_t h, gssp_encoding_class_t cls) {
  if (!h) return QXGSS_MINOR_INVALID_ARGUMENT;
  h->encClass = cls;
  return kOk;
}

OM_uint32 gsspasn_get_encode_class(gsspasn_encoding_t h, gssp_encoding_class_t* pClass) {
  if (!h || !pClass) return QXGSS_MINOR_INVALID_ARGUMENT;
  *pClass = h->encClass;
  return kOk;
}

// Pushes a new sequence on the stack without attaching it to its parent. That happens in
// gsspasn_stop_encode_sequence, so until then the slot is the node's only owner.
OM_uint32 gsspasn_start_encode_sequence(gsspasn_encoding_t h, std::uint32_t tag) {
  if (!h) return QXGSS_MINOR_INVALID_ARGUMENT;
  // With the limit of 10, top may reach 9: a start at top 8 fills slot 9, and the next start is
  // refused.
  if (h->top > GSSPASN_MAX_OPEN_SEQUENCES - 2) return QXGSS_MINOR_ASN_STACK_FULL;
  // Only the outermost sequence stays on the stack after it is stopped, so this refuses a second
  // top-level sequence in the same handle.
  if (h->top >= 0 && !h->internal_handles[h->top].isOpen) return QXGSS_MINOR_ASN_NO_SEQUENCE;
  int next = h->top + 1;
  OM_uint32 minor = 0;
  gssp_encoding_t pNode = nullptr, pInner = nullptr;
  if (gssp_create_constructed_encoding(&minor, h->encClass, tag, &pNode) != GSS_S_COMPLETE) return minor;
  if (h->tagging == GSSP_TAGGING_EXPLICIT) {
    if (gssp_create_constructed_encoding(&minor, GSSP_ENC_UNIVERSAL, GSSPASN_TYPE_SEQUENCE, &pInner) !=
            GSS_S_COMPLETE ||
        gssp_append_encoding(&minor, pInner, pNode) != GSS_S_COMPLETE) {
      // The inner node is deleted separately only while it has no parent; once appended it belongs
      // to pNode and goes with it.
      if (pInner && !pInner->isParented) gssp_delete_encoding(nullptr, pInner);
      gssp_delete_encoding(nullptr, pNode);
      return minor;
    }
  }
  // inner_enc_handle stays null under implicit tagging. seq_id is kept so that the matching stop
  // can be checked against it.
  h->internal_handles[next] = {pNode, pInner, tag, 1};
  h->top = next;
  return kOk;
}

// Builds the item completely before attaching it, so a failure leaves the open sequence as it was.
// Items end up in the order of the put calls.
OM_uint32 gsspasn_put_encode_item(gsspasn_encoding_t h, std::uint32_t tag, gsspasn_qxgss_type_t type,
                                  const void* pData) {
  if (!h || !validItemType(type) || !pData) return QXGSS_MINOR_INVALID_ARGUMENT;
  if (h->top < 0 || !h->internal_handles[h->top].isOpen) return QXGSS_MINOR_ASN_NO_SEQUENCE;
  gsspasn_internal_handle& e = h->internal_handles[h->top];
  OM_uint32 minor = 0;
  gssp_encoding_t pItem = nullptr;
  if (h->tagging == GSSP_TAGGING_EXPLICIT) {
    gssp_encoding_t pUniversal = nullptr;
    // Explicit items are built from the inside out: first the universal element with the content,
    // then the tagged wrapper around it. Each is a loose node until it is appended, so each
    // failure path must delete what exists so far.
    minor = makeItemNode(GSSP_ENC_UNIVERSAL, explicitTypeOf(type), type, pData, &pUniversal);
    if (minor != kOk) return minor;
    if (gssp_create_constructed_encoding(&minor, h->encClass, tag, &pItem) != GSS_S_COMPLETE) {
      gssp_delete_encoding(nullptr, pUniversal);
      return minor;
    }
    if (gssp_append_encoding(&minor, pUniversal, pItem) != GSS_S_COMPLETE) {
      // The failed append left the two nodes unconnected, so each needs its own delete.
      gssp_delete_encoding(nullptr, pUniversal);
      gssp_delete_encoding(nullptr, pItem);
      return minor;
    }
  } else {
    minor = makeItemNode(h->encClass, tag, type, pData, &pItem);
    if (minor != kOk) return minor;
  }
  // Children go into the universal SEQUENCE under explicit tagging, since the outer element holds
  // just that one child.
  gssp_encoding_t pTarget = h->tagging == GSSP_TAGGING_EXPLICIT ? e.inner_enc_handle : e.enc_handle;
  if (gssp_append_encoding(&minor, pItem, pTarget) != GSS_S_COMPLETE) {
    gssp_delete_encoding(nullptr, pItem);
    return minor;
  }
  return kOk;
}

// Sequences must be stopped in reverse order of starting, each with its own tag. After start 1,
// start 2, stop 2, the stack is back at sequence 1; stop 1 then marks it closed and leaves it in
// slot 0.
OM_uint32 gsspasn_stop_encode_sequence(gsspasn_encoding_t h, std::uint32_t tag) {
  if (!h) return QXGSS_MINOR_INVALID_ARGUMENT;
  if (h->top < 0 || !h->internal_handles[h->top].isOpen) return QXGSS_MINOR_ASN_NO_SEQUENCE;
  gsspasn_internal_handle& e = h->internal_handles[h->top];
  if (tag != e.seq_id) return QXGSS_MINOR_ASN_TAG_MISMATCH;
  // The outermost sequence has no parent to join. It keeps its slot, because
  // gsspasn_close_encode_handle takes the finished tree from there.
  if (h->top == 0) {
    e.isOpen = 0;
    return kOk;
  }
  gsspasn_internal_handle& below = h->internal_handles[h->top - 1];
  gssp_encoding_t pTarget = h->tagging == GSSP_TAGGING_EXPLICIT ? below.inner_enc_handle : below.enc_handle;
  OM_uint32 minor = 0;
  // If the append fails, the slot still owns the sequence and top is unchanged, so closing the
  // handle still deletes it.
  if (gssp_append_encoding(&minor, e.enc_handle, pTarget) != GSS_S_COMPLETE) return minor;
  // The parent owns the node now; clearing the slot and lowering top keep the close loop from
  // deleting it a second time.
  e = {};
  --h->top;
  return kOk;
}

// With pOut the finished tree is encoded first; with a null pOut the handle is simply discarded,
// in whatever state it is.
OM_uint32 gsspasn_close_encode_handle(gsspasn_encoding_t* ph, qxgss_buffer_t pOut) {
  if (!ph || !*ph) return QXGSS_MINOR_INVALID_ARGUMENT;
  gsspasn_encoding_t h = *ph;
  OM_uint32 status = kOk;
  if (pOut) {
    // Encoding needs exactly one outermost sequence, already stopped. A handle never started has
    // top -1 and is refused too. This return keeps the handle alive, so the caller can finish the
    // sequences or close again with a null pOut.
    if (h->top != 0 || h->internal_handles[0].isOpen) return QXGSS_MINOR_ASN_TAG_MISMATCH;
    OM_uint32 minor = 0;
    // An encoding failure is only remembered, so that the trees and the handle are still freed
    // below and *ph is cleared.
    if (gssp_get_encoding(&minor, h->internal_handles[0].enc_handle, pOut) != GSS_S_COMPLETE) status = minor;
  }
  // Sequences still open belong to no parent yet: each is deleted itself.
  for (int i = 0; i <= h->top; ++i)
    if (h->internal_handles[i].enc_handle) gssp_delete_encoding(nullptr, h->internal_handles[i].enc_handle);
  std::free(h);
  *ph = nullptr;
  return status;
}

// Parses the octets into a tree and settles the root's tagging before handing it out. *ph is
// written only on success; a root that detection rejects, such as a primitive element, is deleted
// here.
OM_uint32 gsspasn_open_decode_handle(gsspasn_decoding_t* ph, const qxgss_buffer_desc* pIn) {
  if (!ph || !pIn) return QXGSS_MINOR_INVALID_ARGUMENT;
  OM_uint32 minor = 0;
  gssp_encoding_t pRoot = nullptr;
  if (gssp_load_encoding(&minor, pIn, &pRoot) != GSS_S_COMPLETE) return minor;
  OM_uint32 status = gsspasn_auto_detect_tagging(pRoot, nullptr);
  if (status != kOk) {
    gssp_delete_encoding(nullptr, pRoot);
    return status;
  }
  *ph = pRoot;
  return kOk;
}

// For callers who know the tagging and do not want the detected one. Set it on the root before
// fetching children, since they take over the tagging of the handle they are fetched from.
OM_uint32 gsspasn_set_decode_tagging(gsspasn_decoding_t h, gssp_tagging_t tagging) {
  OM_uint32 minor = 0;
  gssp_set_tagging(&minor, h, tagging);
  return minor;
}

OM_uint32 gsspasn_get_decode_tagging(gsspasn_decoding_t h, gssp_tagging_t* pTagging) {
  OM_uint32 minor = 0;
  gssp_get_tagging(&minor, h, pTagging);
  return minor;
}

OM_uint32 gsspasn_get_decode_class(gsspasn_decoding_t h, gssp_encoding_class_t* pClass) {
  OM_uint32 minor = 0;
  gssp_get_class(&minor, h, pClass);
  return minor;
}

// Infers the tagging from the shape of the element and stores it in this node only. One
// constructed child of universal or context-specific class means explicit. No child, several
// children, or a single private one, as when an implicit sequence holds one nested sequence, means
// implicit.
OM_uint32 gsspasn_auto_detect_tagging(gsspasn_decoding_t h, gssp_tagging_t* pTagging) {
  if (!isAlive(h)) return QXGSS_MINOR_INVALID_ARGUMENT;
  if (!h->isConstructed) return QXGSS_MINOR_ASN_NOT_SEQUENCE;
  if (h->tag == 0 && h->encClass != GSSP_ENC_PRIVATE) return QXGSS_MINOR_ASN_BAD_CLASS;
  gssp_tagging_t t = GSSP_TAGGING_IMPLICIT;
  if (h->nChildren == 1) {
    gssp_encoding_t c = h->childEncodings[0];
    if (c->isConstructed && (c->encClass == GSSP_ENC_UNIVERSAL || c->encClass == GSSP_ENC_CONTEXT_SPECIFIC))
      t = GSSP_TAGGING_EXPLICIT;
  }
  h->tagging = t;
  if (pTagging) *pTagging = t;
  return kOk;
}

// A negative index asks about the handle itself, zero and up about its items. The tag is that of
// the outer element under both taggings.
OM_uint32 gsspasn_get_decode_tag(gsspasn_decoding_t h, int index, gsspasn_encoding_type_t* pType,
                                 std::uint32_t* pTag) {
  if (!isAlive(h) || !pType || !pTag) return QXGSS_MINOR_INVALID_ARGUMENT;
  bool fExplicit = h->tagging == GSSP_TAGGING_EXPLICIT;
  gssp_encoding_t pElem = h;
  if (index >= 0) {
    gssp_encoding_t pItems = nullptr;
    OM_uint32 status = itemsNode(h, &pItems);
    if (status != kOk) return status;
    pElem = childAt(pItems, static_cast<std::size_t>(index));
    if (!pElem) return QXGSS_MINOR_INVALID_ARGUMENT;
    // Parsing does not settle the tagging of inner nodes, so it is passed down here, letting the
    // element serve as a handle of its own.
    pElem->tagging = h->tagging;
  }
  if (fExplicit) {
    gssp_encoding_t pInner = nullptr;
    OM_uint32 status = explicitInner(pElem, &pInner);
    if (status != kOk) return status;
    *pType = static_cast<gsspasn_encoding_type_t>(pInner->tag);
  } else {
    *pType = pElem->isConstructed ? GSSPASN_TYPE_SEQUENCE : GSSPASN_TYPE_OCTET_STRING;
  }
  *pTag = pElem->tag;
  return kOk;
}

// Gives a handle for a nested sequence and its item count, or for a negative index the handle
// itself. The child is a node inside the same tree, so it is valid only while the root is open and
// must not be closed by itself.
OM_uint32 gsspasn_decode_as_sequence(gsspasn_decoding_t h, int index, gsspasn_decoding_t* pChild,
                                     std::uint32_t* pnItems) {
  if (!isAlive(h) || !pChild || !pnItems) return QXGSS_MINOR_INVALID_ARGUMENT;
  bool fExplicit = h->tagging == GSSP_TAGGING_EXPLICIT;
  gssp_encoding_t pItems = nullptr;
  OM_uint32 status = itemsNode(h, &pItems);
  if (status != kOk) return status;
  if (index < 0) {
    *pChild = h;
    *pnItems = static_cast<std::uint32_t>(pItems->nChildren);
    return kOk;
  }
  gssp_encoding_t pElem = childAt(pItems, static_cast<std::size_t>(index));
  if (!pElem) return QXGSS_MINOR_INVALID_ARGUMENT;
  if (!fExplicit) {
    if (!pElem->isConstructed) return QXGSS_MINOR_ASN_NOT_SEQUENCE;
    pElem->tagging = h->tagging;
    *pChild = pElem;
    *pnItems = static_cast<std::uint32_t>(pElem->nChildren);
    return kOk;
  }
  gssp_encoding_t pInner = nullptr;
  status = explicitInner(pElem, &pInner);
  if (status != kOk) return status;
  if (!pInner->isConstructed || pInner->tag != GSSPASN_TYPE_SEQUENCE) return QXGSS_MINOR_ASN_NOT_SEQUENCE;
  // The tagged outer element is handed out, not the SEQUENCE inside it, because itemsNode steps
  // inside again on each later call. The count still comes from the inner node.
  pElem->tagging = h->tagging;
  *pChild = pElem;
  *pnItems = static_cast<std::uint32_t>(pInner->nChildren);
  return kOk;
}

// *pType carries the wanted type in and the type used out. If the wanted type is invalid or does
// not match, the call fails with QXGSS_MINOR_ASN_BAD_TYPE and *pType names the type found, so
// passing UNKNOWN asks what an item is.
OM_uint32 gsspasn_decode_as_item(gsspasn_decoding_t h, int index, gsspasn_qxgss_type_t* pType, void* pData) {
  if (!isAlive(h) || !pType || !pData || index < 0) return QXGSS_MINOR_INVALID_ARGUMENT;
  bool fExplicit = h->tagging == GSSP_TAGGING_EXPLICIT;
  gssp_encoding_t pItems = nullptr;
  OM_uint32 status = itemsNode(h, &pItems);
  if (status != kOk) return status;
  gssp_encoding_t pElem = childAt(pItems, static_cast<std::size_t>(index));
  if (!pElem) return QXGSS_MINOR_INVALID_ARGUMENT;
  std::uint32_t u = GSSPASN_TYPE_UNKNOWN;
  if (fExplicit) {
    gssp_encoding_t pInner = nullptr;
    status = explicitInner(pElem, &pInner);
    if (status != kOk) return status;
    pElem = pInner;
    u = pInner->tag;
  }
  if (pElem->isConstructed) return QXGSS_MINOR_ASN_NOT_ITEM;
  gsspasn_qxgss_type_t r = *pType;
  // Under implicit tagging nothing on the wire names a type, so the answer is BUFFER and any valid
  // type the caller asks for is tried on the content.
  gsspasn_qxgss_type_t found = GSSPASN_QXGSS_TYPE_BUFFER;
  if (fExplicit) gsspasn_convert_to_qxgss_type(static_cast<gsspasn_encoding_type_t>(u), &found);
  if (!validItemType(r) || (fExplicit && !explicitTypeFits(r, u))) {
    *pType = found;
    return QXGSS_MINOR_ASN_BAD_TYPE;
  }

  const qxgss_buffer_desc& content = pElem->dataBuffer;
  switch (r) {
    case GSSPASN_QXGSS_TYPE_INT16:
    case GSSPASN_QXGSS_TYPE_INT32:
    case GSSPASN_QXGSS_TYPE_INT64:
    case GSSPASN_QXGSS_TYPE_BYTE:
    case GSSPASN_QXGSS_TYPE_ENUM: {
      std::int64_t v = 0;
      OM_uint32 minor = 0;
      if (gssp_get_encoding_data_as_int(&minor, pElem, &v) != GSS_S_COMPLETE) return minor;
      // A value that does not fit the caller's slot is refused, not cut.
      bool fFits = r == GSSPASN_QXGSS_TYPE_INT16   ? storeNarrow<std::int16_t>(v, pData)
                   : r == GSSPASN_QXGSS_TYPE_INT32 ? storeNarrow<std::int32_t>(v, pData)
                   : r == GSSPASN_QXGSS_TYPE_INT64 ? storeNarrow<std::int64_t>(v, pData)
                                                   : storeNarrow<std::int8_t>(v, pData);
      if (!fFits) return QXGSS_MINOR_ASN_BAD_TYPE;
      break;
    }
    case GSSPASN_QXGSS_TYPE_BUFFER:
    case GSSPASN_QXGSS_TYPE_OID: {
      // The caller gets a malloc copy that outlives the decode handle and has to be freed by the
      // caller. Empty content gives length 0 and a null pointer.
      void* pCopy = nullptr;
      if (content.length) {
        pCopy = std::malloc(content.length);
        if (!pCopy) return QXGSS_MINOR_NO_MEMORY;
        std::memcpy(pCopy, content.value, content.length);
      }
      if (r == GSSPASN_QXGSS_TYPE_BUFFER) *static_cast<qxgss_buffer_desc*>(pData) = {content.length, pCopy};
      else *static_cast<qxgss_OID_desc*>(pData) = {content.length, pCopy};
      break;
    }
    case GSSPASN_QXGSS_TYPE_STR: {
      // One byte more than the content for the NUL, so empty content still gives an allocated
      // empty string, unlike the null pointer for an empty buffer.
      auto* psz = static_cast<char*>(std::malloc(content.length + 1));
      if (!psz) return QXGSS_MINOR_NO_MEMORY;
      if (content.length) std::memcpy(psz, content.value, content.length);
      psz[content.length] = 0;
      *static_cast<char**>(pData) = psz;
      break;
    }
    default: return QXGSS_MINOR_ASN_BAD_TYPE;
  }
  *pType = r;
  return kOk;
}

// Checks that the handle itself is a sequence with this tag and returns that same handle, so it
// can be called repeatedly with the same result.
OM_uint32 gsspasn_get_top_decode_sequence(gsspasn_decoding_t h, std::uint32_t tag, gsspasn_decoding_t* pChild,
                                          std::uint32_t* pnItems) {
  if (!pChild || !pnItems) return QXGSS_MINOR_INVALID_ARGUMENT;
  gsspasn_encoding_type_t type;
  std::uint32_t tagFound = 0;
  OM_uint32 status = gsspasn_get_decode_tag(h, -1, &type, &tagFound);
  if (status != kOk) return status;
  if (type != GSSPASN_TYPE_SEQUENCE) return QXGSS_MINOR_ASN_NOT_SEQUENCE;
  if (tagFound != tag) return QXGSS_MINOR_ASN_TAG_NOT_FOUND;
  return gsspasn_decode_as_sequence(h, -1, pChild, pnItems);
}

// Finds the first item with this tag that has not been handed out, so repeated calls walk through
// sequences that share a tag. With two of tag 3, the first call gives the first, the second call
// the second, and a third call QXGSS_MINOR_ASN_TAG_NOT_FOUND.
OM_uint32 gsspasn_get_decode_sequence(gsspasn_decoding_t h, std::uint32_t tag, gsspasn_decoding_t* pChild,
                                      std::uint32_t* pnItems) {
  if (!pChild || !pnItems) return QXGSS_MINOR_INVALID_ARGUMENT;
  gsspasn_encoding_type_t type;
  std::uint32_t tagFound = 0, nItems = 0;
  gsspasn_decoding_t self = nullptr;
  OM_uint32 status = gsspasn_get_decode_tag(h, -1, &type, &tagFound);
  if (status != kOk) return status;
  if (type != GSSPASN_TYPE_SEQUENCE) return QXGSS_MINOR_ASN_NOT_SEQUENCE;
  status = gsspasn_decode_as_sequence(h, -1, &self, &nItems);
  if (status != kOk) return status;
  gssp_encoding_t pItems = nullptr;
  // The status can be ignored: gsspasn_decode_as_sequence has just made the same call on h with
  // success.
  itemsNode(h, &pItems);
  for (std::uint32_t i = 0; i < nItems; ++i) {
    status = gsspasn_get_decode_tag(h, static_cast<int>(i), &type, &tagFound);
    if (status != kOk) return status;
    if (tagFound != tag) continue;
    // The first item with the tag decides: if it is primitive the search ends here, even when a
    // sequence with the same tag follows.
    if (type != GSSPASN_TYPE_SEQUENCE) return QXGSS_MINOR_ASN_NOT_SEQUENCE;
    gssp_encoding_t pItem = pItems->childEncodings[i];
    if (pItem->flags != 0) continue;  // handed out already
    status = gsspasn_decode_as_sequence(h, static_cast<int>(i), pChild, pnItems);
    // Marked only on success, so a failed fetch can be tried again.
    if (status == kOk) pItem->flags = 1;
    return status;
  }
  return QXGSS_MINOR_ASN_TAG_NOT_FOUND;
}

// Searches like gsspasn_get_decode_sequence but marks nothing: for a repeated tag, each call
// returns the first item. Use gsspasn_decode_as_item with an index to reach the later ones.
OM_uint32 gsspasn_get_decode_item(gsspasn_decoding_t h, std::uint32_t tag, gsspasn_qxgss_type_t type, void* pData) {
  if (!validItemType(type) || !pData) return QXGSS_MINOR_INVALID_ARGUMENT;
  gsspasn_encoding_type_t asnType;
  std::uint32_t tagFound = 0, nItems = 0;
  gsspasn_decoding_t self = nullptr;
  OM_uint32 status = gsspasn_get_decode_tag(h, -1, &asnType, &tagFound);
  if (status != kOk) return status;
  if (asnType != GSSPASN_TYPE_SEQUENCE) return QXGSS_MINOR_ASN_NOT_SEQUENCE;
  status = gsspasn_decode_as_sequence(h, -1, &self, &nItems);
  if (status != kOk) return status;
  for (std::uint32_t i = 0; i < nItems; ++i) {
    status = gsspasn_get_decode_tag(h, static_cast<int>(i), &asnType, &tagFound);
    if (status != kOk) return status;
    if (tagFound != tag) continue;
    if (asnType == GSSPASN_TYPE_SEQUENCE) return QXGSS_MINOR_ASN_NOT_ITEM;
    // gsspasn_decode_as_item writes to its type argument, so it gets a copy; the type found after
    // a mismatch is dropped.
    gsspasn_qxgss_type_t t = type;
    return gsspasn_decode_as_item(h, static_cast<int>(i), &t, pData);
  }
  return QXGSS_MINOR_ASN_TAG_NOT_FOUND;
}

// Pass the root from gsspasn_open_decode_handle; child handles taken from it end with it. If the
// delete fails, *ph is kept.
OM_uint32 gsspasn_close_decode_handle(gsspasn_decoding_t* ph) {
  if (!ph) return QXGSS_MINOR_INVALID_ARGUMENT;
  OM_uint32 minor = 0;
  if (gssp_delete_encoding(&minor, *ph) != GSS_S_COMPLETE) return minor;
  *ph = nullptr;
  return kOk;
}

OM_uint32 gsspasn_get_flags(gsspasn_decoding_t h, std::uint32_t* pFlags) {
  OM_uint32 minor = 0;
  gssp_get_flags(&minor, h, pFlags);
  return minor;
}

// gsspasn_get_decode_sequence treats a node whose flags field is not zero as handed out already,
// so choose values with that in mind.
OM_uint32 gsspasn_set_flags(gsspasn_decoding_t h, std::uint32_t flags) {
  OM_uint32 minor = 0;
  gssp_set_flags(&minor, h, flags);
  return minor;
}

// BYTE and ENUM give UNKNOWN here, still with a success status, whereas the encoder's own table,
// explicitTypeOf, maps them to INTEGER and ENUMERATED. Changing one table does not change the
// other.
OM_uint32 gsspasn_convert_to_asn_type(gsspasn_qxgss_type_t type, gsspasn_encoding_type_t* pAsnType) {
  if (!pAsnType) return QXGSS_MINOR_INVALID_ARGUMENT;
  switch (type) {
    case GSSPASN_QXGSS_TYPE_INT16:
    case GSSPASN_QXGSS_TYPE_INT32:
    case GSSPASN_QXGSS_TYPE_INT64: *pAsnType = GSSPASN_TYPE_INTEGER; break;
    case GSSPASN_QXGSS_TYPE_BUFFER: *pAsnType = GSSPASN_TYPE_OCTET_STRING; break;
    case GSSPASN_QXGSS_TYPE_OID: *pAsnType = GSSPASN_TYPE_OID; break;
    case GSSPASN_QXGSS_TYPE_STR: *pAsnType = GSSPASN_TYPE_UTF8String; break;
    default: *pAsnType = GSSPASN_TYPE_UNKNOWN; break;
  }
  return kOk;
}

// INTEGER becomes INT64, the widest type, because the tag does not tell the width; an INT16
// therefore does not come back as INT16. Types with no entry, SEQUENCE and ENUMERATED among them,
// give UNKNOWN and still succeed.
OM_uint32 gsspasn_convert_to_qxgss_type(gsspasn_encoding_type_t asnType, gsspasn_qxgss_type_t* pType) {
  if (!pType) return QXGSS_MINOR_INVALID_ARGUMENT;
  switch (asnType) {
    case GSSPASN_TYPE_INTEGER: *pType = GSSPASN_QXGSS_TYPE_INT64; break;
    case GSSPASN_TYPE_OCTET_STRING: *pType = GSSPASN_QXGSS_TYPE_BUFFER; break;
    case GSSPASN_TYPE_OID: *pType = GSSPASN_QXGSS_TYPE_OID; break;
    case GSSPASN_TYPE_UTF8String:
    case GSSPASN_TYPE_IA5String: *pType = GSSPASN_QXGSS_TYPE_STR; break;
    default: *pType = GSSPASN_QXGSS_TYPE_UNKNOWN; break;
  }
  return kOk;
}
