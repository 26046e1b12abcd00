// The binary configuration image and the Qcfg interface that reads it: a
// tree of named elements carrying named text attributes and data texts,
// every text held once in a string pool. An image is opened from a file or
// from memory, validated, copied into a private working copy per handle,
// and refreshed under the handle's lock when its source changes.
//
// Statuses of the queries: 0 success; -1 on a handle whose guards are wrong
// (or an element id the handle never gave out), and in QcfgLock/QcfgUnlock
// when the mutex fails; 1 when an allocation fails (and, for the data-token
// queries, when the element has more than one data text). Lists are plain
// arrays from the C heap that the caller frees with free(); their texts
// point into the working copy, except those of QcfgGetDataEx_r.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Image layout: every integer is 32 bits, little-endian.
inline constexpr std::uint32_t QXGSS_CONFIG_VERSION = 2;
inline constexpr std::size_t QCFG_HEADER_SIZE = 44;
inline constexpr std::size_t QCFG_ELEMENT_SIZE = 36;
inline constexpr std::size_t QCFG_ATTRIBUTE_SIZE = 8;
inline constexpr std::size_t QCFG_DATA_SIZE = 4;
// Header fields by byte offset.
inline constexpr std::size_t QCFG_HDR_VERSION = 0;
inline constexpr std::size_t QCFG_HDR_SEQUENCE = 4;
inline constexpr std::size_t QCFG_HDR_ELEMENT = 8;     // offset, last index
inline constexpr std::size_t QCFG_HDR_ATTRIBUTE = 16;  // offset, last index
inline constexpr std::size_t QCFG_HDR_DATA = 24;       // offset, last index
inline constexpr std::size_t QCFG_HDR_STRINGS = 32;    // offset, count, size

inline constexpr std::uint32_t QCFG_GUARD = 0x13579bdfu;

enum qcfg_openflags_t : int {
  QCFG_OPEN_NONE = 0,
  QCFG_OPEN_DYNAMIC = 1,  // give a file handle a lock of its own
};

enum qcfg_phase_t : int {
  QCFG_UPDATE_LOCK = 0,
  QCFG_UPDATE_UNLOCK = 1,
  QCFG_UPDATE_UPDATE = 2,
};

// Told of refreshes. For an in-memory handle the LOCK phase may return the
// image to copy (none: the source itself); the other results are ignored.
using qcfg_updatecb_f = const void* (*)(qcfg_phase_t phase, void* pClosure);

struct ElementList_t {
  int ElementId;
  char* pszElementName;
};
struct NameValueList_t {
  char* pszName;
  char* pszValue;
};
struct TokenList_t {
  char* pszToken;
};

struct qcfg_context_desc;
using qcfg_handle_t = qcfg_context_desc*;

// Validation of a whole image of cbImage bytes: every header number,
// table, index, count and string offset lies inside the image, every text
// ends inside the pool, and each element's children name it as their
// parent one level deeper (so the tree has no loops). Shared by the open
// and refresh paths, the generator's tests and the fuzz target.
bool QcfgValidateImage(const void* pImage, std::size_t cbImage);
// The number of bytes an image says it takes (pool offset + pool size), 0
// when that does not fit 32-bit offsets.
std::size_t QcfgImageSize(const void* pImage, std::size_t cbImage);

qcfg_handle_t QcfgOpenFile(const char* pszPath, qcfg_openflags_t flags);
// An in-memory image lives in its owner's buffer of cbBuffer bytes, which
// the owner may rewrite in place (changing its Sequence); every copy taken
// from it, and every image the update callback hands back, must fit it.
qcfg_handle_t QcfgOpenMappedImage(const void* pImage, std::size_t cbBuffer);
qcfg_handle_t QcfgDuplicateHandle(qcfg_handle_t h);
int QcfgCloseFile(qcfg_handle_t h);
int QcfgIsImage(qcfg_handle_t h, int* pfIsImage);
// Hands the working copy (a C-heap allocation) to the caller; the handle
// answers no queries afterwards.
void* QcfgGetFileHeader(qcfg_handle_t h);
int QcfgRegisterUpdateCallback(qcfg_handle_t h, qcfg_updatecb_f fUpdate, void* pClosure);
int QcfgIsUpdateNeeded(qcfg_handle_t h);
int QcfgLock(qcfg_handle_t h);
int QcfgUnlock(qcfg_handle_t h);

int QcfgGetRootElement_r(qcfg_handle_t h, int* pId);
int QcfgGetElementName_r(qcfg_handle_t h, int id, const char** ppszName);
int QcfgGetChildElement_r(qcfg_handle_t h, int id, const char* pszName, int* pChild);
int QcfgGetChildElements_r(qcfg_handle_t h, int id, const char* pszName, int** ppIds, int* pCount);
int QcfgEnumElements_r(qcfg_handle_t h, int id, int* pCount, ElementList_t** ppList);
int QcfgGetAttribute_r(qcfg_handle_t h, int id, const char* pszName, char** ppszValue);
int QcfgEnumAttributes_r(qcfg_handle_t h, int id, int* pCount, NameValueList_t** ppList);
int QcfgGetData_r(qcfg_handle_t h, int id, int* pCount, TokenList_t** ppList);
int QcfgGetDataCount_r(qcfg_handle_t h, int id, int* pCount);
int QcfgGetDataEx_r(qcfg_handle_t h, int id, int* pCount, TokenList_t** ppList);
int QcfCountTokens(const char* pszText);

// Forms without a handle read a process-wide default copy. Nothing installs
// one, so they always fail with -1.
int QcfgGetRootElement(int* pId);
int QcfgGetElementName(int id, const char** ppszName);
int QcfgGetChildElement(int id, const char* pszName, int* pChild);
int QcfgGetChildElements(int id, const char* pszName, int** ppIds, int* pCount);
int QcfgEnumElements(int id, int* pCount, ElementList_t** ppList);
int QcfgGetAttribute(int id, const char* pszName, char** ppszValue);
int QcfgEnumAttributes(int id, int* pCount, NameValueList_t** ppList);
int QcfgGetData(int id, int* pCount, TokenList_t** ppList);
int QcfgGetDataCount(int id, int* pCount);
int QcfgGetDataEx(int id, int* pCount, TokenList_t** ppList);

// The library's own configuration handle, opened once while the library
// configures itself and never locked or refreshed afterwards.
extern qcfg_handle_t pQcfgHandle;
