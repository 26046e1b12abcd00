// The configuration cache: reference counts of the current entry, a new
// entry after the configuration file changed while the old one lives on
// until its last release, an in-memory image that never rebuilds, and
// data the cache never handed out.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "qxgss/gsspcache.h"
#include "qxgss/qxgss_builtin_config.h"

namespace {

// Balance of ctor and dtor calls. The cache alone decides when dtor runs, so this number shows
// when an entry really dies; it has to be back at 0 once the cache is destroyed.
int g_nLive = 0;

// The data: a copy of the root's attribute "A".
gssp_cache_data_t ctor(qcfg_handle_t h) {
  char* psz = nullptr;
  if (QcfgGetAttribute_r(h, 0, "A", &psz) != 0) return nullptr;
  ++g_nLive;
  // Allocated with strdup because dtor hands the pointer to std::free; the two must change
  // together.
  return strdup(psz != nullptr ? psz : "(none)");
}
void dtor(gssp_cache_data_t p) {
  --g_nLive;
  std::free(p);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The inner scope closes the stream before the time is set, since a later flush would move the
// modification time again. UTIME_OMIT leaves the access time alone.
void writeAhead(const std::string& path, std::string ab, long nSeconds) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << ab;
  }
  timespec at[2] = {{0, UTIME_OMIT}, {}};
  clock_gettime(CLOCK_REALTIME, &at[1]);
  at[1].tv_sec += nSeconds;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), at, 0), 0);
}

TEST(ConfigCache, EntriesFollowTheFile) {
  char achDir[] = "/tmp/gsspcache_testXXXXXX";
  ASSERT_NE(mkdtemp(achDir), nullptr);
  std::string path = std::string(achDir) + "/config.bin";
  std::string ab = readAll(CVT_TEST_IMAGES "/small_config.bin");
  // Guards the patch below: offset 180 + 8 = 188 only hits the attribute's text while the image
  // keeps this exact layout.
  ASSERT_EQ(ab.size(), 206u);
  writeAhead(path, ab, 0);
  // The cache calls take no configuration handle, so pQcfgHandle must be set before
  // gssp_create_cache and stay open until the cache is destroyed.
  pQcfgHandle = QcfgOpenFile(path.c_str(), QCFG_OPEN_DYNAMIC);
  ASSERT_NE(pQcfgHandle, nullptr);

  OM_uint32 minor = 0;
  gssp_cache_handle_t h = nullptr;
  ASSERT_EQ(gssp_create_cache(&minor, ctor, dtor, &h), GSS_S_COMPLETE);
  // Creation already built the first entry and holds one reference of its own; each acquisition
  // adds one.
  EXPECT_EQ(h->pHead->uRefCount, 1u);
  gssp_cache_data_t a = nullptr;
  ASSERT_EQ(gssp_acquire_cache_entry(&minor, h, &a), GSS_S_COMPLETE);
  EXPECT_STREQ(static_cast<char*>(a), "x");
  EXPECT_EQ(h->pHead->uRefCount, 2u);

  // The file changes: the next acquisition builds and returns new data.
  ab[180 + 8] = 'z';
  // The size stays at 206 octets, so the time, ten seconds ahead, is what sets this file apart
  // from the first one.
  writeAhead(path, ab, 10);
  gssp_cache_data_t b = nullptr;
  ASSERT_EQ(gssp_acquire_cache_entry(&minor, h, &b), GSS_S_COMPLETE);
  EXPECT_STREQ(static_cast<char*>(b), "z");
  EXPECT_EQ(g_nLive, 2);
  // One release is enough although the count had reached 2: the cache gave up its own reference
  // when the new entry took over.
  ASSERT_EQ(gssp_release_cache_entry(&minor, h, a), GSS_S_COMPLETE);  // the old entry goes
  EXPECT_EQ(g_nLive, 1);
  ASSERT_EQ(gssp_release_cache_entry(&minor, h, b), GSS_S_COMPLETE);
  // The new entry went from 2 to 1 with the release above, and the last reference is not the
  // caller's to drop.
  EXPECT_EQ(gssp_release_cache_entry(&minor, h, b), GSS_S_FAILURE);  // its own reference stays
  EXPECT_EQ(minor, QXGSS_MINOR_CACHE_LAST_REFERENCE);
  char achOther[] = "x";
  EXPECT_EQ(gssp_release_cache_entry(&minor, h, achOther), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_CACHE_NOT_OWNED);
  EXPECT_EQ(gssp_display_cache(&minor, h), GSS_S_COMPLETE);

  gssp_INT_destroy_cache(h);
  EXPECT_EQ(g_nLive, 0);
  QcfgCloseFile(pQcfgHandle);
  pQcfgHandle = nullptr;
  unlink(path.c_str());
  rmdir(achDir);
}

TEST(ConfigCache, AnImageNeverRebuilds) {
  pQcfgHandle = QcfgOpenMappedImage(qxgssConfigData, qxgssConfigDataSize);
  ASSERT_NE(pQcfgHandle, nullptr);
  OM_uint32 minor = 0;
  gssp_cache_handle_t h = nullptr;
  ASSERT_EQ(gssp_create_cache(&minor, ctor, dtor, &h), GSS_S_COMPLETE);
  gssp_cache_data_t a = nullptr, b = nullptr;
  ASSERT_EQ(gssp_acquire_cache_entry(&minor, h, &a), GSS_S_COMPLETE);
  ASSERT_EQ(gssp_acquire_cache_entry(&minor, h, &b), GSS_S_COMPLETE);
  EXPECT_EQ(a, b);
  EXPECT_EQ(h->pHead->pNext, nullptr);
  // One reference of the cache plus two acquisitions.
  EXPECT_EQ(h->pHead->uRefCount, 3u);
  gssp_INT_destroy_cache(h);
  EXPECT_EQ(gssp_create_cache(&minor, ctor, nullptr, &h), GSS_S_CALL_INACCESSIBLE_READ | GSS_S_FAILURE);
  EXPECT_EQ(gssp_create_cache(&minor, ctor, dtor, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE | GSS_S_FAILURE);
  QcfgCloseFile(pQcfgHandle);
  pQcfgHandle = nullptr;
}

}  // namespace
