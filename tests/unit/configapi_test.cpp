// The configuration image reader: a small image spelled out by hand (and
// the generator's output for its XML source compared with it), every
// query on it, refusal of images whose numbers point outside themselves or
// loop, refresh of in-memory and file images, and the compiled-in image.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qxgss/configapi.h"
#include "qxgss/qxgss_builtin_config.h"
#include "qxgss/qxgss_oid_arcs.h"

namespace {

using Bytes = std::vector<unsigned char>;

void putWord(Bytes& ab, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) ab[off + i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint32_t getWord(const Bytes& ab, std::size_t off) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(ab[off + i]) << (8 * i);
  return v;
}

// <Root A="x"><Kid B="" A="y"><Data>t1 t2</Data></Kid><Kid/></Root>,
// worked out by hand: three elements (breadth first), three attributes
// (the Kid's sorted by name), one data text, then the pool
// "\0Root\0A\0x\0Kid\0y\0B\0t1 t2\0" and two spare zero bytes.
Bytes smallImage() {
  const std::uint32_t aWords[] = {
      // header: version, sequence, elements at 44 (last 2), attributes at
      // 152 (last 2), data at 176 (last 0), pool at 180 (7 texts, 26 bytes)
      2, 0, 44, 2, 152, 2, 176, 0, 180, 7, 26,
      // elements: depth, parent, name, child index/count, attribute
      // index/count, data index/count
      0, 0, 1, 1, 2, 0, 1, 0, 0,    // Root
      1, 0, 10, 3, 0, 1, 2, 0, 1,   // Kid (children index one past the table)
      1, 0, 10, 3, 0, 3, 0, 1, 0,   // Kid
      // attributes: name, value
      6, 8,    // A = x
      6, 14,   // A = y
      16, 0,   // B = ""
      // data
      18,
  };
  Bytes ab;
  for (std::uint32_t w : aWords) {
    for (int i = 0; i < 4; ++i) ab.push_back(static_cast<unsigned char>(w >> (8 * i)));
  }
  const char achPool[] = "\0Root\0A\0x\0Kid\0y\0B\0t1 t2\0\0";  // plus the literal's own final zero
  ab.insert(ab.end(), achPool, achPool + sizeof achPool);
  return ab;
}

Bytes readFile(const char* pszPath) {
  std::ifstream in(pszPath, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const Bytes& ab) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(ab.data()), std::streamsize(ab.size()));
}

struct HandleCloser {
  qcfg_handle_t h;
  ~HandleCloser() {
    if (h != nullptr) QcfgCloseFile(h);
  }
};

TEST(ConfigImage, GeneratorWritesTheHandWorkedImage) {
  Bytes abGolden = smallImage();
  ASSERT_EQ(abGolden.size(), 206u);
  EXPECT_EQ(readFile(CVT_TEST_IMAGES "/small_config.bin"), abGolden);
  EXPECT_TRUE(QcfgValidateImage(abGolden.data(), abGolden.size()));
  EXPECT_EQ(QcfgImageSize(abGolden.data(), abGolden.size()), 206u);
}

TEST(ConfigImage, QueriesOnTheSmallImage) {
  Bytes ab = smallImage();
  HandleCloser hc{QcfgOpenMappedImage(ab.data(), ab.size())};
  qcfg_handle_t h = hc.h;
  ASSERT_NE(h, nullptr);
  int iRoot = -1;
  ASSERT_EQ(QcfgGetRootElement_r(h, &iRoot), 0);
  EXPECT_EQ(iRoot, 0);
  const char* pszName = nullptr;
  ASSERT_EQ(QcfgGetElementName_r(h, 0, &pszName), 0);
  EXPECT_STREQ(pszName, "Root");

  int iKid = -2;
  ASSERT_EQ(QcfgGetChildElement_r(h, 0, "Kid", &iKid), 0);
  EXPECT_EQ(iKid, 1);
  EXPECT_EQ(QcfgGetChildElement_r(h, 0, "kid", &iKid), 0);  // names match exactly
  EXPECT_EQ(iKid, -1);

  int* pIds = nullptr;
  int n = -1;
  ASSERT_EQ(QcfgGetChildElements_r(h, 0, "Kid", &pIds, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(pIds[0], 1);
  EXPECT_EQ(pIds[1], 2);
  std::free(pIds);
  ASSERT_EQ(QcfgGetChildElements_r(h, 0, "Nope", &pIds, &n), 0);  // children, none matching
  EXPECT_EQ(n, 0);
  EXPECT_NE(pIds, nullptr);
  std::free(pIds);
  ASSERT_EQ(QcfgGetChildElements_r(h, 2, "Kid", &pIds, &n), 0);  // no children at all
  EXPECT_EQ(n, 0);
  EXPECT_EQ(pIds, nullptr);

  ElementList_t* pEls = nullptr;
  ASSERT_EQ(QcfgEnumElements_r(h, 0, &n, &pEls), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(pEls[1].ElementId, 2);
  EXPECT_STREQ(pEls[1].pszElementName, "Kid");
  std::free(pEls);

  char* pszValue = nullptr;
  ASSERT_EQ(QcfgGetAttribute_r(h, 1, "A", &pszValue), 0);
  EXPECT_STREQ(pszValue, "y");
  ASSERT_EQ(QcfgGetAttribute_r(h, 1, "B", &pszValue), 0);
  EXPECT_STREQ(pszValue, "");
  ASSERT_EQ(QcfgGetAttribute_r(h, 1, "C", &pszValue), 0);
  EXPECT_EQ(pszValue, nullptr);

  NameValueList_t* pNvl = nullptr;
  ASSERT_EQ(QcfgEnumAttributes_r(h, 1, &n, &pNvl), 0);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(pNvl[0].pszName, "A");
  EXPECT_STREQ(pNvl[1].pszName, "B");
  std::free(pNvl);

  TokenList_t* pToks = nullptr;
  ASSERT_EQ(QcfgGetData_r(h, 1, &n, &pToks), 0);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(pToks[0].pszToken, "t1 t2");
  std::free(pToks);
  ASSERT_EQ(QcfgGetDataCount_r(h, 1, &n), 0);
  EXPECT_EQ(n, 2);
  ASSERT_EQ(QcfgGetDataEx_r(h, 1, &n, &pToks), 0);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(pToks[0].pszToken, "t1");
  EXPECT_STREQ(pToks[1].pszToken, "t2");
  for (int i = 0; i < n; ++i) std::free(pToks[i].pszToken);
  std::free(pToks);
  ASSERT_EQ(QcfgGetDataCount_r(h, 2, &n), 0);  // no data text
  EXPECT_EQ(n, 0);

  // Ids the handle never gave out are refused, not read.
  EXPECT_EQ(QcfgGetElementName_r(h, 3, &pszName), -1);
  EXPECT_EQ(QcfgGetElementName_r(h, -1, &pszName), -1);
  int fImage = 0;
  EXPECT_EQ(QcfgIsImage(h, &fImage), 0);
  EXPECT_EQ(fImage, 1);
  // Nothing installs a default copy, so the handle-less forms fail.
  EXPECT_EQ(QcfgGetRootElement(&iRoot), -1);
}

TEST(ConfigImage, TokensSplitAtRunsOfWhiteSpace) {
  EXPECT_EQ(QcfCountTokens("  a   b\tc  "), 3);
  EXPECT_EQ(QcfCountTokens(""), 0);
  EXPECT_EQ(QcfCountTokens(" \r\n\v\f"), 0);
  EXPECT_EQ(QcfCountTokens("one"), 1);

  // Two data texts on one element: the token queries refuse it.
  Bytes ab = smallImage();
  putWord(ab, 44 + 36 + 32, 2);         // Kid's data count 2 ...
  putWord(ab, 28, 1);                   // ... so the data table has two entries
  ab.insert(ab.begin() + 180, {0, 0, 0, 0});
  putWord(ab, 32, 184);                 // the pool moves up by one entry
  putWord(ab, 180, 0);                  // the second text is the empty one
  ASSERT_TRUE(QcfgValidateImage(ab.data(), ab.size()));
  HandleCloser hc{QcfgOpenMappedImage(ab.data(), ab.size())};
  ASSERT_NE(hc.h, nullptr);
  int n = -1;
  TokenList_t* pToks = nullptr;
  EXPECT_EQ(QcfgGetDataCount_r(hc.h, 1, &n), 1);
  EXPECT_EQ(QcfgGetDataEx_r(hc.h, 1, &n, &pToks), 1);
  EXPECT_EQ(pToks, nullptr);
  ASSERT_EQ(QcfgGetData_r(hc.h, 1, &n, &pToks), 0);
  EXPECT_EQ(n, 2);
  EXPECT_STREQ(pToks[1].pszToken, "");
  std::free(pToks);
}

// Each case changes one word (or the size) of the small image; every one
// must be refused by validation and by both opens, never read.
TEST(ConfigImage, RefusesImagesThatPointOutsideThemselvesOrLoop) {
  struct Case {
    const char* pszWhat;
    std::size_t off;  // word to change
    std::uint32_t v;
  };
  const std::size_t kEl1 = 44 + 36, kEl2 = 44 + 72, kAttr = 152;
  const Case aCases[] = {
      {"version 3", 0, 3},
      {"element table past the end", 8, 200},
      {"element count past the end", 12, 5},
      {"element count huge", 12, 0x7ffffff0},
      {"attribute table past the end", 16, 190},
      {"attribute count past the end", 20, 0x10000000},
      {"data table past the end", 24, 204},
      {"pool past the end", 32, 181},
      {"pool size past the end", 40, 27},
      {"pool size negative", 40, 0xffffffffu},
      {"pool empty", 40, 0},
      {"pool without its final zero", 40, 23},
      {"negative header number", 36, 0x80000000u},
      {"parent past the table", kEl1 + 4, 3},
      {"element name empty", kEl1 + 8, 0},
      {"element name inside a text", kEl1 + 8, 11},
      {"element name past the pool", kEl1 + 8, 26},
      {"children past the table", 44 + 12, 2},
      {"child count negative", kEl2 + 16, 0xffffffffu},
      {"child index negative", kEl2 + 12, 0x80000000u},
      {"attribute run past the table", kEl2 + 20, 4},
      {"data run past the table", kEl1 + 28, 1},
      {"a child names another parent", kEl2 + 4, 1},
      {"a child not one level deeper", kEl1 + 0, 2},
      {"root not at depth 0", 0 + 44, 1},
      {"attribute name on a zero byte", kAttr + 8 * 2, 17},
      {"last attribute's value inside a text", kAttr + 8 * 2 + 4, 19},
      {"data text inside a text", 176, 19},
      {"data text past the pool", 176, 0x7fffffff},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pszWhat);
    Bytes ab = smallImage();
    putWord(ab, c.off, c.v);
    EXPECT_FALSE(QcfgValidateImage(ab.data(), ab.size()));
    EXPECT_EQ(QcfgOpenMappedImage(ab.data(), ab.size()), nullptr);
  }
  // An element that is its own child loops: refused.
  Bytes abLoop = smallImage();
  putWord(abLoop, kEl1 + 12, 1);
  putWord(abLoop, kEl1 + 16, 1);
  EXPECT_FALSE(QcfgValidateImage(abLoop.data(), abLoop.size()));
  // So does one that lists the root as its child.
  putWord(abLoop, kEl1 + 12, 0);
  EXPECT_FALSE(QcfgValidateImage(abLoop.data(), abLoop.size()));
  // Cut short anywhere: refused.
  Bytes ab = smallImage();
  for (std::size_t n : {std::size_t(0), std::size_t(43), std::size_t(180), std::size_t(205)}) {
    EXPECT_FALSE(QcfgValidateImage(ab.data(), n)) << n;
    EXPECT_EQ(QcfgOpenMappedImage(ab.data(), n), nullptr) << n;
  }
}

struct Recorder {
  std::vector<int> aPhases;
  const void* pImage = nullptr;
  static const void* cb(qcfg_phase_t phase, void* pv) {
    auto* self = static_cast<Recorder*>(pv);
    self->aPhases.push_back(phase);
    return phase == QCFG_UPDATE_LOCK ? self->pImage : nullptr;
  }
};

TEST(ConfigImage, InMemoryImageRefreshesWhenItsSequenceChanges) {
  Bytes ab = smallImage();
  HandleCloser hc{QcfgOpenMappedImage(ab.data(), ab.size())};
  ASSERT_NE(hc.h, nullptr);
  Recorder rec;
  QcfgRegisterUpdateCallback(hc.h, Recorder::cb, &rec);

  ASSERT_EQ(QcfgLock(hc.h), 0);
  EXPECT_TRUE(rec.aPhases.empty());
  ASSERT_EQ(QcfgUnlock(hc.h), 0);

  // The owner rewrites its image: "x" becomes "z" and the sequence moves.
  ab[180 + 8] = 'z';
  putWord(ab, 4, 1);
  EXPECT_EQ(QcfgIsUpdateNeeded(hc.h), 1);
  ASSERT_EQ(QcfgLock(hc.h), 0);
  char* pszValue = nullptr;
  ASSERT_EQ(QcfgGetAttribute_r(hc.h, 0, "A", &pszValue), 0);
  EXPECT_STREQ(pszValue, "z");
  ASSERT_EQ(QcfgUnlock(hc.h), 0);
  EXPECT_EQ(rec.aPhases, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(QcfgIsUpdateNeeded(hc.h), 0);

  // A source that turns invalid and never settles: the lock gives up after
  // a bounded number of tries and keeps the old copy.
  rec.aPhases.clear();
  putWord(ab, 0, 9);
  putWord(ab, 4, 2);
  ASSERT_EQ(QcfgLock(hc.h), 0);
  ASSERT_EQ(QcfgGetAttribute_r(hc.h, 0, "A", &pszValue), 0);
  EXPECT_STREQ(pszValue, "z");
  ASSERT_EQ(QcfgUnlock(hc.h), 0);
  EXPECT_FALSE(rec.aPhases.empty());
  EXPECT_LE(rec.aPhases.size(), 16u);
  for (int p : rec.aPhases) EXPECT_NE(p, QCFG_UPDATE_UPDATE);

  // The callback may hand over the image to copy.
  rec.aPhases.clear();
  Bytes abOther = smallImage();
  abOther[180 + 8] = 'w';
  putWord(abOther, 4, 2);
  rec.pImage = abOther.data();
  ASSERT_EQ(QcfgLock(hc.h), 0);
  ASSERT_EQ(QcfgGetAttribute_r(hc.h, 0, "A", &pszValue), 0);
  EXPECT_STREQ(pszValue, "w");
  ASSERT_EQ(QcfgUnlock(hc.h), 0);
  EXPECT_EQ(rec.aPhases, (std::vector<int>{0, 1, 2}));
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char achTemplate[] = "/tmp/qcfg_testXXXXXX";
    ASSERT_NE(::mkdtemp(achTemplate), nullptr);
    m_dir = achTemplate;
    m_path = m_dir + "/config.bin";
  }
  void TearDown() override {
    ::unlink(m_path.c_str());
    ::rmdir(m_dir.c_str());
  }
  // Moves the file's modification time so that a refresh notices it even
  // within the file system's time resolution.
  void touch(long nSeconds) {
    struct stat st {};
    ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
    timespec at[2] = {st.st_atim, st.st_mtim};
    at[1].tv_sec += nSeconds;
    ASSERT_EQ(::utimensat(AT_FDCWD, m_path.c_str(), at, 0), 0);
  }
  std::string m_dir, m_path;
};

TEST_F(ConfigFile, ReadChangedOnDiskAndRefreshed) {
  writeFile(m_path, smallImage());
  HandleCloser hc{QcfgOpenFile(m_path.c_str(), QCFG_OPEN_DYNAMIC)};
  ASSERT_NE(hc.h, nullptr);
  int fImage = 1;
  EXPECT_EQ(QcfgIsImage(hc.h, &fImage), 0);
  EXPECT_EQ(fImage, 0);
  Recorder rec;
  QcfgRegisterUpdateCallback(hc.h, Recorder::cb, &rec);

  // Unchanged: nothing happens.
  ASSERT_EQ(QcfgLock(hc.h), 0);
  ASSERT_EQ(QcfgUnlock(hc.h), 0);
  EXPECT_TRUE(rec.aPhases.empty());

  // Touched with the same contents: re-read, callback told.
  touch(10);
  ASSERT_EQ(QcfgLock(hc.h), 0);
  ASSERT_EQ(QcfgUnlock(hc.h), 0);
  EXPECT_EQ(rec.aPhases, (std::vector<int>{2}));

  // New contents.
  Bytes ab = smallImage();
  ab[180 + 8] = 'q';
  writeFile(m_path, ab);
  touch(20);
  ASSERT_EQ(QcfgLock(hc.h), 0);
  char* pszValue = nullptr;
  ASSERT_EQ(QcfgGetAttribute_r(hc.h, 0, "A", &pszValue), 0);
  EXPECT_STREQ(pszValue, "q");
  ASSERT_EQ(QcfgUnlock(hc.h), 0);

  // A corrupt new file (its pool runs past the end) leaves the old copy.
  rec.aPhases.clear();
  Bytes abBad = smallImage();
  putWord(abBad, 40, 4000);
  writeFile(m_path, abBad);
  touch(30);
  ASSERT_EQ(QcfgLock(hc.h), 0);
  ASSERT_EQ(QcfgGetAttribute_r(hc.h, 0, "A", &pszValue), 0);
  EXPECT_STREQ(pszValue, "q");
  ASSERT_EQ(QcfgUnlock(hc.h), 0);
  EXPECT_TRUE(rec.aPhases.empty());

  // A duplicate opens the file again: the corrupt file is refused.
  EXPECT_EQ(QcfgDuplicateHandle(hc.h), nullptr);
  EXPECT_EQ(QcfgOpenFile(m_path.c_str(), QCFG_OPEN_NONE), nullptr);
  EXPECT_EQ(QcfgOpenFile((m_dir + "/missing").c_str(), QCFG_OPEN_NONE), nullptr);
  EXPECT_EQ(QcfgOpenFile(m_dir.c_str(), QCFG_OPEN_NONE), nullptr);
  EXPECT_EQ(QcfgOpenFile(nullptr, QCFG_OPEN_NONE), nullptr);
}

TEST(ConfigImage, OverwrittenGuardsRefuseEveryOperation) {
  Bytes ab = smallImage();
  qcfg_handle_t h = QcfgOpenMappedImage(ab.data(), ab.size());
  ASSERT_NE(h, nullptr);
  std::uint32_t uSaved = 0;
  std::memcpy(&uSaved, h, sizeof uSaved);  // iHeader is the handle's first word
  std::uint32_t uZero = 0;
  std::memcpy(h, &uZero, sizeof uZero);
  int n = 0;
  const char* psz = nullptr;
  EXPECT_EQ(QcfgGetRootElement_r(h, &n), -1);
  EXPECT_EQ(QcfgGetElementName_r(h, 0, &psz), -1);
  EXPECT_EQ(QcfgLock(h), -1);
  EXPECT_EQ(QcfgUnlock(h), -1);
  EXPECT_EQ(QcfgGetFileHeader(h), nullptr);
  EXPECT_EQ(QcfgDuplicateHandle(h), nullptr);
  EXPECT_EQ(QcfgCloseFile(h), -1);
  std::memcpy(h, &uSaved, sizeof uSaved);
  // A duplicate is independent of its original.
  qcfg_handle_t hDup = QcfgDuplicateHandle(h);
  ASSERT_NE(hDup, nullptr);
  EXPECT_EQ(QcfgCloseFile(h), 0);
  EXPECT_EQ(QcfgGetElementName_r(hDup, 0, &psz), 0);
  EXPECT_STREQ(psz, "Root");
  // The working copy handed out belongs to the caller; the handle then
  // answers no queries.
  void* pCopy = QcfgGetFileHeader(hDup);
  ASSERT_NE(pCopy, nullptr);
  EXPECT_EQ(std::memcmp(pCopy, ab.data(), ab.size()), 0);
  std::free(pCopy);
  EXPECT_EQ(QcfgGetElementName_r(hDup, 0, &psz), -1);
  EXPECT_EQ(QcfgCloseFile(hDup), 0);
}

// Counts of the compiled-in image: 65 elements, 525 attributes and 16 data
// texts. Its pool holds 336 distinct texts in 6,328 bytes, so the image
// takes 12,976 bytes with the default OID arcs.
TEST(BuiltinConfig, ValidatesAndHoldsItsCounts) {
  ASSERT_TRUE(QcfgValidateImage(qxgssConfigData, qxgssConfigDataSize));
  Bytes ab(qxgssConfigData, qxgssConfigData + qxgssConfigDataSize);
  EXPECT_EQ(readFile(CVT_BUILTIN_CONFIG_BIN), ab);
  EXPECT_EQ(getWord(ab, 0), 2u);
  EXPECT_EQ(getWord(ab, 4), 0u);
  EXPECT_EQ(getWord(ab, 12), 64u);
  EXPECT_EQ(getWord(ab, 20), 524u);
  EXPECT_EQ(getWord(ab, 28), 15u);
  EXPECT_EQ(QcfgImageSize(ab.data(), ab.size()), ab.size());
  if (std::string(QXGSS_OID_ARC_1) == "1.3.6.1.4.1.32473.1" && std::string(QXGSS_OID_ARC_2) == "1.3.6.1.4.1.32473.2") {
    EXPECT_EQ(getWord(ab, 36), 336u);
    EXPECT_EQ(getWord(ab, 40), 6328u);
    EXPECT_EQ(ab.size(), 12976u);
  }

  HandleCloser hc{QcfgOpenMappedImage(qxgssConfigData, qxgssConfigDataSize)};
  ASSERT_NE(hc.h, nullptr);
  int iMechs = -1;
  ASSERT_EQ(QcfgGetChildElement_r(hc.h, 0, "Mechanisms", &iMechs), 0);
  int* pIds = nullptr;
  int n = 0;
  ASSERT_EQ(QcfgGetChildElements_r(hc.h, iMechs, "Mechanism", &pIds, &n), 0);
  ASSERT_EQ(n, 5);
  const char* const apszOid[] = {QXGSS_OID_QX2_TEXT, QXGSS_OID_LDAP_TEXT, QXGSS_OID_KRB5_TEXT, QXGSS_OID_QXNEGO_TEXT,
                                 QXGSS_OID_JWT_TEXT};
  const char* const apszName[] = {"QX2", "ldap", "KRB5", "QXNEGO", "JWT"};
  for (int i = 0; i < 5; ++i) {
    char* psz = nullptr;
    ASSERT_EQ(QcfgGetAttribute_r(hc.h, pIds[i], "Name", &psz), 0);
    EXPECT_STREQ(psz, apszName[i]);
    ASSERT_EQ(QcfgGetAttribute_r(hc.h, pIds[i], "ObjectId", &psz), 0);
    EXPECT_STREQ(psz, apszOid[i]);
    ASSERT_EQ(QcfgGetAttribute_r(hc.h, pIds[i], "Directory", &psz), 0);
    EXPECT_EQ(psz, nullptr);
  }
  int iLib = -1;
  ASSERT_EQ(QcfgGetChildElement_r(hc.h, pIds[2], "RequiredLibrary", &iLib), 0);
  char* pszPath = nullptr;
  ASSERT_EQ(QcfgGetAttribute_r(hc.h, iLib, "Path", &pszPath), 0);
  EXPECT_STREQ(pszPath, "libgssapi_krb5.so.2");
  // Attributes stand in ascending byte order of their names.
  NameValueList_t* pNvl = nullptr;
  ASSERT_EQ(QcfgEnumAttributes_r(hc.h, pIds[0], &n, &pNvl), 0);
  ASSERT_EQ(n, 5);
  for (int i = 1; i < n; ++i) EXPECT_LT(std::strcmp(pNvl[i - 1].pszName, pNvl[i].pszName), 0);
  std::free(pNvl);
  int iJwtAlgs = -1;
  ASSERT_EQ(QcfgGetChildElement_r(hc.h, pIds[4], "JwtMechAlgorithms", &iJwtAlgs), 0);
  ASSERT_EQ(QcfgGetDataCount_r(hc.h, iJwtAlgs, &n), 0);
  EXPECT_EQ(n, 11);
  std::free(pIds);
}

}  // namespace
