// The library's exported C functions: the exact exported surface of the
// shared library, the operations without a handle, the MARVEK log lines,
// and the connection and rows handles over the generic SQL layer driving a
// test driver (binding_fixture.h).
// Expected streams are literal bytes worked out by hand from the element
// layouts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "binding_fixture.h"
#include "failing_memory.h"
#include "corvantasql/base/errors.h"
#include "corvantasql/bulk/bulkfill_load_life.h"
#include "corvantasql/session/bulk_jobs.h"
#include "corvantasql/session/connection.h"
#include "corvantasql/session/version.h"
#include "marvek/exports.h"
#include "marvek/handles.h"
#include "marvek/json_combine.h"
#include "marvek/marvek_log.h"
#include "platform/clock.h"
#include "platform/close_deadline.h"
#include "platform/format.h"

using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace binding_test {
namespace {

// ---------------------------------------------------------------------------
// The exported surface.

std::string libraryPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string s(buf, size_t(n));
  s = s.substr(0, s.rfind('/'));  // <build>/tests
  s = s.substr(0, s.rfind('/'));  // <build>
  return s + "/lib/libcorvantasql.so";
}

TEST(Exports, TheLibraryExportsExactlyTheThirtyNineFunctions) {
  const std::string sLib = libraryPath();
  ASSERT_EQ(access(sLib.c_str(), R_OK), 0) << sLib;
  FILE* f = popen(("nm -D --defined-only '" + sLib + "'").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::set<std::string> asFunctions;
  std::vector<std::string> asOthers;
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    char szAddr[64], szType[8], szName[512];
    if (sscanf(line, "%63s %7s %511s", szAddr, szType, szName) != 3) continue;
    if (std::string(szType) == "T") {
      asFunctions.insert(szName);
    } else {
      asOthers.push_back(std::string(szType) + " " + szName);
    }
  }
  ASSERT_EQ(pclose(f), 0);
  const std::set<std::string> asExpected = {
      "goGetRandomBytes", "goCombineJSON", "goParseParams", "goCreateConnection", "goCloseConnection",
      "goPingConnection", "goCancelRequest", "goCreateRows", "goResultMetaData", "goResultPOSIXlt", "goFetchRow",
      "goNextResult", "goCloseRows", "goFreePointer",
      "rgoGetRandomBytes", "rgoCombineJSON", "rgoParseParams", "rgoCreateConnection", "rgoCloseConnection",
      "rgoPingConnection", "rgoCreateRows", "rgoResultMetaData", "rgoResultPOSIXlt", "rgoFetchRows",
      "rgoNextResult", "rgoCloseRows", "rgoFreeCharPointer", "rgoFreeRawPointer",
      "jsgoParseParams", "jsgoCreateConnection", "jsgoCloseConnection", "jsgoPingConnection", "jsgoCancelRequest",
      "jsgoCreateRows", "jsgoResultMetaData", "jsgoFetchRow", "jsgoNextResult", "jsgoCloseRows", "jsgoFreePointer"};
  ASSERT_EQ(asExpected.size(), 39u);
  EXPECT_EQ(asFunctions, asExpected);
  EXPECT_THAT(asOthers, testing::IsEmpty());
}

// Every exported function returns nothing and takes exactly the C types of
// its parameters: a host declares them from the same table, so a changed
// type is a broken host, found here at compile time.
using ull = unsigned long long;
template <auto pfn, typename Fn>
constexpr bool kHasType = std::is_same_v<decltype(pfn), Fn*>;

// General and JavaScript-host families: the same parameters.
static_assert(kHasType<&goGetRandomBytes, void(ull, int, char**, void**)>);
static_assert(kHasType<&goCombineJSON, void(char*, char*, char**, char**)>);
static_assert(kHasType<&goParseParams, void(char*, char**, ull*)>);
static_assert(kHasType<&jsgoParseParams, void(char*, char**, ull*)>);
static_assert(kHasType<&goCreateConnection, void(ull, char*, char*, char**, ull*)>);
static_assert(kHasType<&jsgoCreateConnection, void(ull, char*, char*, char**, ull*)>);
static_assert(kHasType<&goCloseConnection, void(ull, ull, char**)>);
static_assert(kHasType<&jsgoCloseConnection, void(ull, ull, char**)>);
static_assert(kHasType<&goPingConnection, void(ull, ull, int*)>);
static_assert(kHasType<&jsgoPingConnection, void(ull, ull, int*)>);
static_assert(kHasType<&goCancelRequest, void(ull, ull, char**)>);
static_assert(kHasType<&jsgoCancelRequest, void(ull, ull, char**)>);
static_assert(kHasType<&goCreateRows, void(ull, ull, char*, ull, void*, char**, ull*)>);
static_assert(kHasType<&jsgoCreateRows, void(ull, ull, char*, ull, void*, char**, ull*)>);
static_assert(kHasType<&goResultMetaData, void(ull, ull, char**, ull*, int*, void**)>);
static_assert(kHasType<&jsgoResultMetaData, void(ull, ull, char**, ull*, int*, void**)>);
static_assert(kHasType<&goResultPOSIXlt, void(ull, ull, char**, int*)>);
static_assert(kHasType<&goFetchRow, void(ull, ull, char**, int*, void**)>);
static_assert(kHasType<&jsgoFetchRow, void(ull, ull, char**, int*, void**)>);
static_assert(kHasType<&goNextResult, void(ull, ull, char**, char*)>);
static_assert(kHasType<&jsgoNextResult, void(ull, ull, char**, char*)>);
static_assert(kHasType<&goCloseRows, void(ull, ull, char**)>);
static_assert(kHasType<&jsgoCloseRows, void(ull, ull, char**)>);
static_assert(kHasType<&goFreePointer, void(ull, void*)>);
static_assert(kHasType<&jsgoFreePointer, void(ull, void*)>);
// R family: every argument by pointer; the bind values and the desired row
// count are plain buffers.
static_assert(kHasType<&rgoGetRandomBytes, void(ull*, int*, int*, ull*, void**)>);
static_assert(kHasType<&rgoCombineJSON, void(char**, char**, int*, ull*, int*, ull*)>);
static_assert(kHasType<&rgoParseParams, void(char**, int*, ull*, ull*, int*)>);
static_assert(kHasType<&rgoCreateConnection, void(ull*, char**, char**, int*, ull*, ull*)>);
static_assert(kHasType<&rgoCloseConnection, void(ull*, ull*, int*, ull*)>);
static_assert(kHasType<&rgoPingConnection, void(ull*, ull*, int*)>);
static_assert(kHasType<&rgoCreateRows, void(ull*, ull*, char**, ull*, void*, int*, ull*, ull*)>);
static_assert(kHasType<&rgoResultMetaData, void(ull*, ull*, int*, ull*, ull*, int*, void**)>);
static_assert(kHasType<&rgoResultPOSIXlt, void(ull*, ull*, int*, ull*, int*)>);
static_assert(kHasType<&rgoFetchRows, void(ull*, ull*, int*, ull*, long long*, void*, long long*, void**)>);
static_assert(kHasType<&rgoNextResult, void(ull*, ull*, int*, ull*, char**)>);
static_assert(kHasType<&rgoCloseRows, void(ull*, ull*, int*, ull*)>);
static_assert(kHasType<&rgoFreeCharPointer, void(ull*, int*, ull*, void**)>);
static_assert(kHasType<&rgoFreeRawPointer, void(ull*, int*, ull*, void*)>);

// ---------------------------------------------------------------------------
// Combining JSON.

struct Combined {
  std::string sError;
  std::optional<std::string> combined;
};

Combined combine(const char* a, const char* b) {
  Combined c;
  char* pcError = nullptr;
  char* pcCombined = nullptr;
  goCombineJSON(const_cast<char*>(a), const_cast<char*>(b), &pcError, &pcCombined);
  c.sError = takeText(pcError);
  if (pcCombined) c.combined = takeText(pcCombined);
  return c;
}

TEST(CombineJSON, SecondObjectOverFirstSortedAndCompact) {
  const struct {
    const char* a;
    const char* b;
    const char* pszExpected;
  } aCases[] = {
      {R"({"b":"1","a":"2"})", R"({"a":"3"})", R"({"a":"3","b":"1"})"},
      {R"( { "x" : [1, 2.50, {"z":null,"y":true}] } )", "{}", R"({"x":[1,2.5,{"y":true,"z":null}]})"},
      // Numbers pass through a 64-bit float.
      {R"({"n":1e2,"m":12345678901234567890,"f":0.1,"e":1e21,"s":1e-7,"t":-0.000001,"z":-0.0,"p":123.456})", "{}",
       R"({"e":1e+21,"f":0.1,"m":12345678901234567000,"n":100,"p":123.456,"s":1e-7,"t":-0.000001,"z":-0})"},
      {R"({"s":"<a&b>\u2028\t\u0001é"})", "{}", R"({"s":"\u003ca\u0026b\u003e\u2028\t\u0001é"})"},
      // Keys in ascending byte order: upper case before lower case, bytes above 0x7F last.
      {R"({"é":"1","b":"2","B":"3"})", "{}", R"({"B":"3","b":"2","é":"1"})"},
      {"{}", "{}", "{}"},
  };
  for (const auto& c : aCases) {
    Combined r = combine(c.a, c.b);
    EXPECT_EQ(r.sError, "") << c.a;
    EXPECT_EQ(r.combined.value_or("<none>"), c.pszExpected) << c.a;
  }
}

TEST(CombineJSON, NotAnObjectFailsAndStoresNothing) {
  for (const auto& [a, b] : std::vector<std::pair<const char*, const char*>>{
           {"{}", "[1]"}, {"\"x\"", "{}"}, {"{", "{}"}, {"{} {}", "{}"}, {"{}", "{\"a\":1e999}"}, {nullptr, "{}"},
           {"null", "{}"}, {"{}", "null"}, {" null ", "null"}}) {
    Combined r = combine(a, b);
    EXPECT_THAT(r.sError, testing::StartsWith("json: ")) << a << " " << b;
    EXPECT_FALSE(r.combined.has_value()) << a << " " << b;
  }
  // A lone null is no object either, whichever text it is.
  EXPECT_EQ(combine("null", "{}").sError, "json: cannot read a JSON null as an object");
  EXPECT_EQ(combine(R"({"a":"1"})", "null").sError, "json: cannot read a JSON null as an object");
  // The reader's error never quotes the input: it may hold a password.
  Combined r = combine(R"({"password":"hunter2)", "{}");
  EXPECT_THAT(r.sError, testing::Not(HasSubstr("hunter2")));
}

// A JSON reader might end a text at a NUL outside a string and take what
// came before; the library reads a text to its given end, and says where
// it found the NUL (found by the fuzz target).
TEST(CombineJSON, BytesPastANulAreRefused) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view sText;
    const char* pszError;
  } aCases[] = {
      {"\"a\"\0\n{\"a\":\"3\xde~"sv,
       "json: parse error at line 1, column 4: expected the end of the text after the value, found a NUL byte"},
      {"{\"a\":\"1\"}\0{"sv,
       "json: parse error at line 1, column 10: expected the end of the text after the value, found a NUL byte"},
      {"{}\0"sv, "json: parse error at line 1, column 3: expected the end of the text after the value, found a NUL byte"},
  };
  for (const auto& c : aCases) {
    auto [sCombined, err] = corvantasql::combineJSON(R"({"b":"2"})", c.sText);
    ASSERT_TRUE(err) << sCombined;
    EXPECT_EQ(err.text(), c.pszError);
  }
}

TEST(CombineJSON, RFormHandsOutCountsAndAddresses) {
  const char* a = R"({"a":"1"})";
  const char* b = R"({"b":"2"})";
  char* pa = const_cast<char*>(a);
  char* pb = const_cast<char*>(b);
  int nError = -1, nCombined = -1;
  unsigned long long uError = 99, uCombined = 0;
  rgoCombineJSON(&pa, &pb, &nError, &uError, &nCombined, &uCombined);
  EXPECT_EQ(nError, 0);
  EXPECT_EQ(uError, 0u);
  ASSERT_EQ(nCombined, int(strlen(R"({"a":"1","b":"2"})") + 1));
  // The R package copies the text with its terminating zero and frees ours.
  std::string sDest(size_t(nCombined), '#');
  void* pDest = sDest.data();
  unsigned long long uLog = 0;
  rgoFreeCharPointer(&uLog, &nCombined, &uCombined, &pDest);
  EXPECT_EQ(sDest, std::string(R"({"a":"1","b":"2"})") + '\0');

  for (const char* pszBad : {"[]", "null"}) {
    char* pBad = const_cast<char*>(pszBad);
    for (const bool bBadFirst : {false, true}) {
      nCombined = -1;
      uCombined = 99;
      if (bBadFirst) {
        rgoCombineJSON(&pBad, &pb, &nError, &uError, &nCombined, &uCombined);
      } else {
        rgoCombineJSON(&pa, &pBad, &nError, &uError, &nCombined, &uCombined);
      }
      EXPECT_GT(nError, 1) << pszBad;
      EXPECT_EQ(nCombined, 0) << pszBad;
      EXPECT_EQ(uCombined, 0u) << pszBad;
      ASSERT_NE(uError, 0u);
      EXPECT_EQ(strlen(reinterpret_cast<char*>(uError)) + 1, size_t(nError));
      EXPECT_THAT(reinterpret_cast<char*>(uError), testing::StartsWith("json: cannot read a JSON "));
      goFreePointer(0, reinterpret_cast<void*>(uError));
    }
  }
}

// ---------------------------------------------------------------------------
// Random bytes, parameters, free.

TEST(RandomBytes, FillsTheCountAskedFor) {
  char* pcError = nullptr;
  void* p = nullptr;
  goGetRandomBytes(0, 0, &pcError, &p);
  EXPECT_EQ(pcError, nullptr);
  ASSERT_NE(p, nullptr);  // a valid buffer that the free function takes
  goFreePointer(0, p);

  void* p1 = nullptr;
  void* p2 = nullptr;
  goGetRandomBytes(0, 32, &pcError, &p1);
  goGetRandomBytes(0, 32, &pcError, &p2);
  ASSERT_TRUE(p1 && p2);
  EXPECT_NE(memcmp(p1, p2, 32), 0);
  goFreePointer(0, p1);
  goFreePointer(0, p2);

  p = nullptr;
  goGetRandomBytes(0, -1, &pcError, &p);
  EXPECT_EQ(takeText(pcError), "Invalid random byte count -1");
  EXPECT_EQ(p, nullptr);

  // The R form: error 0 and 0, the buffer copied into the host's vector.
  unsigned long long uLog = 0;
  int nCount = 16, nError = -1;
  unsigned long long uError = 7;
  rgoGetRandomBytes(&uLog, &nCount, &nError, &uError, &p);
  EXPECT_EQ(nError, 0);
  EXPECT_EQ(uError, 0u);
  unsigned char abDest[16] = {};
  unsigned long long uSource = reinterpret_cast<uintptr_t>(p);
  rgoFreeRawPointer(&uLog, &nCount, &uSource, abDest);
}

TEST(ParseParams, ReturnsTheLogMaskAndTheImmediateFlag) {
  char* pcError = nullptr;
  unsigned long long uLog = 77;
  goParseParams(const_cast<char*>(R"({"log":"9"})"), &pcError, &uLog);
  EXPECT_EQ(pcError, nullptr);
  EXPECT_EQ(uLog, 9u);
  uLog = 77;
  jsgoParseParams(const_cast<char*>(R"({"log":"3"})"), &pcError, &uLog);
  EXPECT_EQ(uLog, 3u);

  char* pc = const_cast<char*>(R"({"immediate":"true"})");
  int nError = -1, nImmediate = -1;
  unsigned long long uError = 5;
  uLog = 77;
  rgoParseParams(&pc, &nError, &uError, &uLog, &nImmediate);
  EXPECT_EQ((std::tuple{nError, uError, uLog, nImmediate}), (std::tuple{0, 0ull, 0ull, 1}));
  pc = const_cast<char*>(R"({"immediate":"false"})");
  rgoParseParams(&pc, &nError, &uError, &uLog, &nImmediate);
  EXPECT_EQ(nImmediate, 0);

  uLog = 77;
  goParseParams(const_cast<char*>(R"({"colour":"red"})"), &pcError, &uLog);
  EXPECT_THAT(takeText(pcError), HasSubstr("colour"));
  EXPECT_EQ(uLog, 77u);  // no mask stored
}

// The error text of each parse-parameters function as its host reads it:
// the general and JavaScript-host families up to the first NUL, the R
// family by its byte count (which counts the terminating zero).
struct parseEntry {
  const char* pszName;
  std::function<std::string(const std::string&)> fnErrorAsRead;
};

const std::vector<parseEntry>& parseEntries() {
  static const std::vector<parseEntry> s_a = {
      {"goParseParams",
       [](const std::string& s) {
         char* pcError = nullptr;
         unsigned long long uLog = 0;
         goParseParams(const_cast<char*>(s.c_str()), &pcError, &uLog);
         return takeText(pcError);
       }},
      {"jsgoParseParams",
       [](const std::string& s) {
         char* pcError = nullptr;
         unsigned long long uLog = 0;
         jsgoParseParams(const_cast<char*>(s.c_str()), &pcError, &uLog);
         return takeText(pcError);
       }},
      {"rgoParseParams",
       [](const std::string& s) {
         char* pc = const_cast<char*>(s.c_str());
         int nError = 0, nImmediate = 0;
         unsigned long long uError = 0, uLog = 0;
         rgoParseParams(&pc, &nError, &uError, &uLog, &nImmediate);
         if (nError == 0) return std::string();
         const char* pcError = reinterpret_cast<const char*>(uintptr_t(uError));
         std::string sText(pcError, size_t(nError) - 1);
         goFreePointer(0, const_cast<char*>(pcError));
         return sText;
       }},
  };
  return s_a;
}

// A value with a NUL or another control character, echoed in the error:
// every family's host gets the whole text, its stack included, and no NUL.
TEST(ParseParams, AnEchoedValueArrivesWholeInEveryFamily) {
  const struct {
    const char* pszKey;
    const char* pszValue;  // as the JSON text writes it
    const char* pszEchoed;
  } aCases[] = {
      {"sslmode", R"(DISABLE\u0000...)", R"(DISABLE\x00...)"},
      {"sslcrc", R"(ALLOW\u0000REQUIRE)", R"(ALLOW\x00REQUIRE)"},
      {"tmode", R"(\u0000ANSI)", R"(\x00ANSI)"},
      {"sslprotocol", R"(TLSv1.2\u0000\u0001\n)", R"(TLSv1.2\x00\x01\x0a)"},
      {"sslcipher", R"(TLS_AES_128_GCM_SHA256\u0000)", R"(TLS_AES_128_GCM_SHA256\x00)"},
      {"host", R"(127.0.0.1\u0000evil.invalid)", R"(127.0.0.1\x00evil.invalid)"},
  };
  for (const auto& c : aCases) {
    const std::string sText = plat::Sprintf(R"({"%s":"%s"})", c.pszKey, c.pszValue);
    const std::string sMessage = plat::Sprintf("Invalid argument %s was specified for the %s connection parameter",
                                               c.pszEchoed, c.pszKey);
    for (const parseEntry& e : parseEntries()) {
      SCOPED_TRACE(std::string(e.pszName) + " " + sText);
      const std::string sError = e.fnErrorAsRead(sText);
      EXPECT_EQ(sError.find('\0'), std::string::npos);
      EXPECT_EQ(sError.substr(0, sError.find('\n')), sMessage);
      EXPECT_THAT(sError, HasSubstr("\n at "));
    }
  }
}

// The text is one JSON object in every entry: nothing but blanks may
// follow it.
TEST(ParseParams, EveryEntryRefusesTextAfterTheObject) {
  const char* const apszTexts[] = {
      R"({"log":"1"} x)", R"({"log":"1"}{"log":"2"})", R"({"log":"1"} // comment)", "{\"log\":\"1\"}\xFF",
      R"({"log":"1"},)",
  };
  for (const char* psz : apszTexts) {
    for (const parseEntry& e : parseEntries()) {
      SCOPED_TRACE(std::string(e.pszName) + " " + psz);
      const std::string sError = e.fnErrorAsRead(psz);
      EXPECT_EQ(sError.rfind("Unable to parse JSON connection parameters", 0), 0u) << sError;
      EXPECT_THAT(sError, HasSubstr("\nCaused by json: parse error at line 1, column "));
      EXPECT_THAT(sError, HasSubstr("expected the end of the text after the value, found "));
    }
    char* pcError = nullptr;
    char* pcCombined = nullptr;
    goCombineJSON(const_cast<char*>(psz), const_cast<char*>("{}"), &pcError, &pcCombined);
    EXPECT_EQ(pcCombined, nullptr);
    EXPECT_THAT(takeText(pcError), HasSubstr("json: parse error at line 1, column ")) << psz;
  }
  // Blanks after it are no text.
  for (const parseEntry& e : parseEntries()) EXPECT_EQ(e.fnErrorAsRead("{\"log\":\"1\"} \t\r\n"), "") << e.pszName;
}

// ---------------------------------------------------------------------------
// Log lines.

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> a;
  size_t n = 0;
  while (n < s.size()) {
    size_t e = s.find('\n', n);
    if (e == std::string::npos) e = s.size();
    a.push_back(s.substr(n, e - n));
    n = e + 1;
  }
  return a;
}

// The text after "<file>:<line> ", checking the prefix's form.
std::vector<std::string> marvekTexts(const std::string& sOut) {
  static const std::regex re(R"(^\d{4}-\d{2}-\d{2}\.\d{2}:\d{2}:\d{2}\.\d{3} \[thread \d+\] MARVEK-(TRACE|DEBUG|TIMING) [a-z_]+\.cpp:\d+ (.*)$)");
  std::vector<std::string> a;
  for (const std::string& l : lines(sOut)) {
    std::smatch m;
    if (std::regex_match(l, m, re)) a.push_back(m[1].str() + " " + m[2].str());
  }
  return a;
}

// Whether the heap has taken a block back. Under AddressSanitizer a freed
// block is poisoned (and a second free stops the program); elsewhere it
// cannot be told, and the check passes.
bool heapTookBack(const void* p) {
#if defined(__SANITIZE_ADDRESS__)
  return __asan_address_is_poisoned(p) != 0;
#else
  (void)p;
  return true;
#endif
}

// A null anywhere the host may pass one does no harm: a null buffer frees
// nothing and is still traced, a null source copies and frees nothing, and
// a null destination or count copies nothing yet still frees the source,
// once.
TEST(FreeFunctions, NullsFreeWhatIsGivenOnceAndCopyNothing) {
  CaptureStdout();
  goFreePointer(1, nullptr);
  jsgoFreePointer(1, nullptr);
  const std::string sOut = GetCapturedStdout();
  EXPECT_EQ(marvekTexts(sOut), (std::vector<std::string>{
                                   "TRACE > enter goFreePointer p=0x0",
                                   "TRACE < leave goFreePointer p=0x0",
                                   "TRACE > enter jsgoFreePointer",
                                   "TRACE > enter goFreePointer p=0x0",
                                   "TRACE < leave goFreePointer p=0x0",
                                   "TRACE < leave jsgoFreePointer",
                               }))
      << sOut;

  enum Call { RAW, CHAR };
  struct Case {
    const char* pszName;
    Call call;
    bool bLog, bCount, bSourcePtr, bSource, bDestPtr, bDest;
  };
  const Case aCases[] = {
      {"raw, no log mask", RAW, false, true, true, true, true, true},
      {"raw, no count", RAW, true, false, true, true, true, true},
      {"raw, no destination", RAW, true, true, true, true, true, false},
      {"raw, no source pointer", RAW, true, true, false, false, true, true},
      {"raw, null source", RAW, true, true, true, false, true, true},
      {"raw, nothing at all", RAW, false, false, false, false, true, false},
      {"char, no pointer to the destination", CHAR, true, true, true, true, false, false},
      {"char, null destination", CHAR, true, true, true, true, true, false},
      {"char, null source", CHAR, true, true, true, false, true, true},
      {"char, nothing at all", CHAR, false, false, false, false, false, false},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pszName);
    char* pcSource = static_cast<char*>(std::malloc(4));
    ASSERT_NE(pcSource, nullptr);
    std::memcpy(pcSource, "abc", 4);
    char acDest[4] = {'#', '#', '#', '#'};
    unsigned long long uLog = 0;
    int nCount = 4;
    unsigned long long uSource = c.bSource ? reinterpret_cast<uintptr_t>(pcSource) : 0;
    void* pDest = c.bDest ? acDest : nullptr;
    unsigned long long* puLog = c.bLog ? &uLog : nullptr;
    int* pnCount = c.bCount ? &nCount : nullptr;
    unsigned long long* puSource = c.bSourcePtr ? &uSource : nullptr;
    if (c.call == RAW) {
      rgoFreeRawPointer(puLog, pnCount, puSource, pDest);
    } else {
      rgoFreeCharPointer(puLog, pnCount, puSource, c.bDestPtr ? &pDest : nullptr);
    }
    const bool bCopied = c.bCount && c.bSourcePtr && c.bSource && c.bDestPtr && c.bDest;
    EXPECT_EQ(std::string(acDest, 4), bCopied ? std::string("abc\0", 4) : "####");
    if (c.bSourcePtr && c.bSource) {
      EXPECT_TRUE(heapTookBack(pcSource));  // freed by the call, so not freed here
    } else {
      std::free(pcSource);  // never handed over
    }
  }
}

TEST(MarvekLog, NestedEnterAndLeaveLinesOfTheRForm) {
  unsigned long long uLog = 1, uHandle = 987654;
  int nError = 0;
  unsigned long long uError = 0;
  CaptureStdout();
  rgoCloseConnection(&uLog, &uHandle, &nError, &uError);
  const std::string sOut = GetCapturedStdout();
  goFreePointer(0, reinterpret_cast<void*>(uError));
  EXPECT_EQ(marvekTexts(sOut), (std::vector<std::string>{
                                   "TRACE > enter rgoCloseConnection uConnHandle=987654",
                                   "TRACE > enter goCloseConnection uConnHandle=987654",
                                   "TRACE < leave goCloseConnection uConnHandle=987654",
                                   "TRACE < leave rgoCloseConnection uConnHandle=987654",
                               }))
      << sOut;
  EXPECT_EQ(lines(sOut).size(), 4u) << sOut;

  uLog = 0;
  CaptureStdout();
  rgoCloseConnection(&uLog, &uHandle, &nError, &uError);
  EXPECT_EQ(GetCapturedStdout(), "");
  goFreePointer(0, reinterpret_cast<void*>(uError));
}

// ---------------------------------------------------------------------------
// Connection handles.

TEST_F(BindingTest, ConnectionHandlesCountUpAndAreNeverReused) {
  const unsigned long long h1 = connect();
  const unsigned long long h2 = connect();
  EXPECT_GT(h1, 0u);
  EXPECT_EQ(h2, h1 + 1);
  EXPECT_EQ(closeConnection(h1), "");
  EXPECT_EQ(closeConnection(h1), plat::Sprintf("%v is not a valid connection pool handle", h1));
  EXPECT_EQ(connect(), h2 + 1);
  EXPECT_EQ(closeConnection(h2), "");
  EXPECT_EQ(closeConnection(h2 + 1), "");
  // A null error location still closes everything.
  const unsigned long long h = connect();
  goCloseConnection(0, h, nullptr);
  EXPECT_EQ(closeConnection(h), plat::Sprintf("%v is not a valid connection pool handle", h));
}

TEST_F(BindingTest, CorvantaValuesIsOnUnlessTheHostSaysOtherwise) {
  const struct {
    const char* pszParams;
    bool bExpected;
  } aCases[] = {
      {R"({"host":"h"})", true},
      {R"({"host":"h","corvanta_values":"false"})", false},
      // Keys are matched without regard to case: the host's key counts.
      {R"({"host":"h","CORVANTA_VALUES":"false"})", false},
  };
  for (const auto& c : aCases) {
    const unsigned long long h = connect(c.pszParams);
    std::lock_guard<std::mutex> lk(g_mu);
    ASSERT_TRUE(g_lastParams.has_value());
    EXPECT_EQ(g_lastParams->M_bCorvantaValues, c.bExpected) << c.pszParams;
    g_lastParams.reset();
    closeConnection(h);
  }
}

TEST_F(BindingTest, AFailedOpeningIssuesNoHandleAndKeepsTheNewVersion) {
  const struct {
    const char* pszParams;
    const char* pszError;
  } aCases[] = {
      {R"({"host":"refuse"})", "logon refused"},
      {R"({"host":"h","colour":"red"})", "colour"},
      {R"(["host"])", "json: cannot read a JSON array as an object"},
  };
  for (const auto& c : aCases) {
    char* pcError = nullptr;
    unsigned long long uHandle = 4242;
    goCreateConnection(0, const_cast<char*>("7.7.7-host"), const_cast<char*>(c.pszParams), &pcError, &uHandle);
    EXPECT_THAT(takeText(pcError), HasSubstr(c.pszError));
    EXPECT_EQ(uHandle, 4242u);
    EXPECT_EQ(corvantasql::G_sVersionNumber.get(), "7.7.7-host");
  }
}

TEST_F(BindingTest, UnknownHandlesGiveTheirTexts) {
  const unsigned long long uBad = 5;
  EXPECT_EQ(closeConnection(uBad), "5 is not a valid connection pool handle");
  EXPECT_EQ(cancel(uBad), "5 is not a valid connection pool handle");
  RowsCreated r = createRows(uBad, "SELECT 1");
  EXPECT_EQ(r.sError, "5 is not a valid connection pool handle");
  EXPECT_EQ(r.uRowsHandle, 0u);  // none issued
  int nStatus = 7;
  goPingConnection(0, uBad, &nStatus);
  EXPECT_EQ(nStatus, 0);

  const unsigned long long uRows = 123456789;
  const std::string sInvalid = "123456789 is not a valid rows handle";
  EXPECT_EQ(fetch(uRows).sError, sInvalid);
  EXPECT_EQ(closeRows(uRows), sInvalid);
  char* pcError = nullptr;
  unsigned long long uCount = 0;
  int nMeta = 0;
  void* pMeta = nullptr;
  goResultMetaData(0, uRows, &pcError, &uCount, &nMeta, &pMeta);
  EXPECT_EQ(takeText(pcError), sInvalid);
  int nPOSIXlt = 9;
  goResultPOSIXlt(0, uRows, &pcError, &nPOSIXlt);
  EXPECT_EQ(takeText(pcError), sInvalid);
  char cAvail = '?';
  goNextResult(0, uRows, &pcError, &cAvail);
  EXPECT_EQ(takeText(pcError), sInvalid);
  EXPECT_EQ(cAvail, '?');

  // The R fetch with a desired count of 0 answers nothing at all.
  unsigned long long uLog = 0, uH = uRows, uError = 11;
  int nError = 13;
  long long nRowCount = 17, nBytes = 19;
  void* pRows = reinterpret_cast<void*>(23);
  const plat::Bytes abZero = G("0000000000000000");
  rgoFetchRows(&uLog, &uH, &nError, &uError, &nRowCount, const_cast<uint8_t*>(abZero.data()), &nBytes, &pRows);
  EXPECT_EQ((std::tuple{nError, uError, nRowCount, nBytes, pRows}),
            (std::tuple{13, 11ull, 17ll, 19ll, reinterpret_cast<void*>(23)}));

  // With nowhere to put the error text, the text is freed, not leaked (the
  // leak checker of the sanitized build fails the test otherwise).
  const plat::Bytes abOne = G("0000000000000001");
  rgoFetchRows(&uLog, &uH, &nError, nullptr, &nRowCount, const_cast<uint8_t*>(abOne.data()), &nBytes, &pRows);
}

// ---------------------------------------------------------------------------
// Create rows.

TEST_F(BindingTest, CreateRowsPrefixesItsHandleAndBindsNoneOneRowOrABatch) {
  const unsigned long long h = connect();
  RowsCreated r0 = createRows(h, "SELECT 1");
  ASSERT_EQ(r0.sError, "");
  RowsCreated r1 = createRows(h, "SELECT ?,?,?", G("49 00000001 53 0000000000000002 'ab' 4E 5A 5A"));
  ASSERT_EQ(r1.sError, "");
  RowsCreated r2 = createRows(h, "INSERT ?", G("49 00000001 5A 49 00000002 5A 5A"));
  ASSERT_EQ(r2.sError, "");
  EXPECT_EQ(r1.uRowsHandle, r0.uRowsHandle + 1);
  EXPECT_EQ(r2.uRowsHandle, r1.uRowsHandle + 1);

  std::vector<Seen> a = seen();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].sRequestText, plat::Sprintf("{fn corvanta_rows_handle(%v)}SELECT 1", r0.uRowsHandle));
  EXPECT_TRUE(a[0].aBound.empty());
  ASSERT_EQ(a[1].aBound.size(), 3u);
  EXPECT_EQ(plat::Sprintf("%v %v %v", a[1].aBound[0].value.corvantaValue() ? "typed" : "plain",
                          std::get<corvantasql::HostValue>(a[1].aBound[0].value),
                          std::get<corvantasql::HostValue>(a[1].aBound[1].value)),
            "plain 1 ab");
  EXPECT_TRUE(std::get<corvantasql::HostValue>(a[1].aBound[2].value).isNull());
  ASSERT_EQ(a[2].aBound.size(), 1u);
  const auto* pBatch = std::get_if<corvantasql::BoundBatch>(&a[2].aBound[0].value);
  ASSERT_NE(pBatch, nullptr);
  EXPECT_EQ(pBatch->aRows.size(), 2u);
  EXPECT_EQ(closeConnection(h), "");
}

// Create-rows through each family's own function: (error text, rows handle
// as stored, 0 when none).
RowsCreated createRowsIn(char cFamily, unsigned long long uConn, const char* pszText, unsigned long long uCount,
                         const plat::Bytes& ab) {
  RowsCreated r;
  char* pcText = const_cast<char*>(pszText);
  void* pStream = const_cast<uint8_t*>(ab.data());
  if (cFamily == 'r') {
    unsigned long long uLog = 0, uError = 1;
    int nError = -1;
    rgoCreateRows(&uLog, &uConn, &pcText, &uCount, pStream, &nError, &uError, &r.uRowsHandle);
    r.sError = takeText(reinterpret_cast<char*>(uError));
    return r;
  }
  char* pcError = nullptr;
  (cFamily == 'j' ? jsgoCreateRows : goCreateRows)(0, uConn, pcText, uCount, pStream, &pcError, &r.uRowsHandle);
  r.sError = takeText(pcError);
  return r;
}

TEST_F(BindingTest, BadStreamsAndCountsIssueNoHandle) {
  const unsigned long long h = connect();
  const std::string sTooLarge = "Bind value stream byte count %v exceeds the greatest byte count 2147483647";
  const struct {
    plat::Bytes ab;
    unsigned long long uCount;
    std::string sError;  // empty: any error
  } aCases[] = {
      {G("44 0000000000000000 4E 4E 5A 'q' 5A"), 13, "Bind row 2 column 1 unrecognized bind type 113 at byte offset 12"},
      {G("49 000000"), 4, ""},   // cut short
      {G("49 00000001 5A"), 6, ""},  // no final Z
      {G("53 FFFFFFFFFFFFFFFF 5A 5A"), 11, ""},  // negative count (its bytes read alike in either order)
      // Counts the host cannot mean, refused before a byte is read: cut to
      // 32 bits, the last one would be 1 and read the stream "Z".
      {G("5A"), 0x80000000ull, plat::Sprintf(sTooLarge, 0x80000000ull)},
      {G("5A"), 0x100000001ull, plat::Sprintf(sTooLarge, 0x100000001ull)},
      {G("5A"), ~0ull, "Bind value stream byte count -1 is negative"},
      {G("5A"), 1ull << 63, "Bind value stream byte count -9223372036854775808 is negative"},
  };
  for (char cFamily : {'g', 'j', 'r'}) {
    for (const auto& c : aCases) {
      const RowsCreated r = createRowsIn(cFamily, h, "SELECT ?", c.uCount, c.ab);
      if (!c.sError.empty()) {
        EXPECT_EQ(r.sError, c.sError) << cFamily;
      } else {
        EXPECT_NE(r.sError, "") << cFamily << " " << c.uCount;
      }
      EXPECT_EQ(r.uRowsHandle, 0u);
    }
  }
  EXPECT_TRUE(seen().empty());  // no request went out
  // The same one-byte stream with its true count runs.
  EXPECT_EQ(createRowsIn('r', h, "SELECT 1", 1, G("5A")).sError, "");
  closeConnection(h);
}

TEST_F(BindingTest, AFailedRequestLeavesItsHandleDead) {
  const unsigned long long h = connect();
  script("SELECT * FROM gone", {.sFail = "Object 'gone' does not exist."});
  RowsCreated r = createRows(h, "SELECT * FROM gone");
  EXPECT_THAT(firstLine(r.sError), HasSubstr("[Error 3807] Object 'gone' does not exist."));
  EXPECT_THAT(r.sError, HasSubstr("[Version 1.2.3]"));
  ASSERT_NE(r.uRowsHandle, 0u);  // stored, never registered
  EXPECT_EQ(fetch(r.uRowsHandle).sError, plat::Sprintf("%v is not a valid rows handle", r.uRowsHandle));
  EXPECT_EQ(corvantasql::CorvantaRowsFromHandle(0, r.uRowsHandle), nullptr);
  closeConnection(h);
}

TEST_F(BindingTest, TheHostsTextCannotNameAnotherRowsHandle) {
  const unsigned long long h = connect();
  RowsCreated victim = createRows(h, "SELECT 1");
  ASSERT_EQ(victim.sError, "");
  const auto victimRows = corvantasql::CorvantaRowsFromHandle(0, victim.uRowsHandle);
  ASSERT_NE(victimRows, nullptr);
  // Naming a live handle, or one that the next request will be issued, is
  // refused by the translation; nothing is registered under either.
  // The escape in any spelling and anywhere in the text.
  const char* aszForms[] = {"{fn corvanta_rows_handle(%v)}SELECT 2", "{FN CORVANTA_ROWS_HANDLE(%v)}SELECT 2",
                            "SELECT 2 {fn Corvanta_Rows_Handle(%v)}", "SELECT {fn corvanta_rows_handle(%v)} 2"};
  for (unsigned long long uTarget : {victim.uRowsHandle, victim.uRowsHandle + 9}) {
    for (const char* pszForm : aszForms) {
      RowsCreated r = createRows(h, plat::Sprintf(pszForm, uTarget));
      EXPECT_THAT(r.sError, HasSubstr(plat::Sprintf("Escape function CORVANTA_ROWS_HANDLE may name only one rows "
                                                    "handle, but names %v after %v",
                                                    uTarget, r.uRowsHandle)))
          << pszForm;
    }
  }
  EXPECT_EQ(corvantasql::CorvantaRowsFromHandle(0, victim.uRowsHandle), victimRows);
  EXPECT_EQ(corvantasql::CorvantaRowsFromHandle(0, victim.uRowsHandle + 9), nullptr);
  RowsCreated next = createRows(h, "SELECT 3");
  EXPECT_EQ(next.sError, "");
  EXPECT_EQ(next.uRowsHandle, victim.uRowsHandle + 9);
  EXPECT_EQ(closeConnection(h), "");
}

// ---------------------------------------------------------------------------
// Metadata and rows.

ResultSet twoColumns(std::vector<std::vector<plat::SqlValue>> aRows) {
  ResultSet rs;
  rs.aColumns = {{"a", "INTEGER", {plat::SqlKind::Int32, ""}, 4},
                 {"t", "VARCHAR", {plat::SqlKind::Text, ""}, 10, false, 0, 0, false}};
  rs.aRows = std::move(aRows);
  return rs;
}

TEST_F(BindingTest, MetadataStreamAndActivityCount) {
  const unsigned long long h = connect();
  ResultSet rs;
  rs.aColumns = {{"a", "INTEGER", {plat::SqlKind::Int32, ""}, 4},
                 {"d", "DECIMAL", {plat::SqlKind::Opaque, "CorvantaValue"}, 8, true, 5, 2, false}};
  script("SELECT a, d FROM t", {.aSets = {rs}, .uActivityCount = 3});
  RowsCreated r = createRows(h, "SELECT a, d FROM t");
  ASSERT_EQ(r.sError, "");

  char* pcError = nullptr;
  unsigned long long uCount = 0;
  int nBytes = -1;
  void* p = nullptr;
  goResultMetaData(0, r.uRowsHandle, &pcError, &uCount, &nBytes, &p);
  ASSERT_EQ(takeText(pcError), "");
  EXPECT_EQ(uCount, 3u);
  EXPECT_EQ(testutil::hexOf(*takeBytes(p, size_t(nBytes))),
            testutil::hexOf(G("53 0000000000000001 'a' 53 0000000000000007 'INTEGER' 53 0000000000000001 'i' "
                              "4C 0000000000000004 4E 4E 54 "
                              "53 0000000000000001 'd' 53 0000000000000007 'DECIMAL' 53 0000000000000001 'm' "
                              "4C 0000000000000008 4C 0000000000000005 4C 0000000000000002 46 5A")));
  // Without a byte-count location the buffer still comes back.
  p = nullptr;
  goResultMetaData(0, r.uRowsHandle, &pcError, &uCount, nullptr, &p);
  EXPECT_EQ(pcError, nullptr);
  EXPECT_NE(p, nullptr);
  goFreePointer(0, p);
  closeConnection(h);
}

TEST_F(BindingTest, FetchOneRowAtATimeUntilTheEnd) {
  const unsigned long long h = connect();
  script("SELECT a, t FROM t", {.aSets = {twoColumns({{int32_t(5), std::string("x")},
                                                      {plat::SqlValue(), std::string("")}})}});
  RowsCreated r = createRows(h, "SELECT a, t FROM t");
  ASSERT_EQ(r.sError, "");
  Fetched f1 = fetch(r.uRowsHandle);
  ASSERT_TRUE(f1.row.has_value()) << f1.sError;
  EXPECT_EQ(testutil::hexOf(*f1.row), testutil::hexOf(G("49 00000005 53 0000000000000001 'x' 5A")));
  Fetched f2 = fetch(r.uRowsHandle);
  ASSERT_TRUE(f2.row.has_value());
  EXPECT_EQ(testutil::hexOf(*f2.row), testutil::hexOf(G("4E 53 0000000000000000 5A")));
  for (int i = 0; i < 2; ++i) {  // the end, and the closed rows after it
    Fetched f = fetch(r.uRowsHandle);
    EXPECT_EQ(f.sError, "");
    EXPECT_FALSE(f.row.has_value());
  }
  EXPECT_EQ(closeRows(r.uRowsHandle), "");
  EXPECT_EQ(closeRows(r.uRowsHandle), plat::Sprintf("%v is not a valid rows handle", r.uRowsHandle));
  closeConnection(h);
}

struct RFetch {
  std::string sError;
  long long nRowCount = -7;
  long long nBytes = -7;
  std::optional<plat::Bytes> batch;
};

RFetch rfetch(unsigned long long uRows, int64_t nDesired) {
  RFetch f;
  unsigned long long uLog = 0, uError = 1;
  int nError = -1;
  uint8_t abDesired[8];
  plat::putU64(abDesired, uint64_t(nDesired));
  void* p = reinterpret_cast<void*>(1);
  rgoFetchRows(&uLog, &uRows, &nError, &uError, &f.nRowCount, abDesired, &f.nBytes, &p);
  if (nError > 0) {
    f.sError = reinterpret_cast<char*>(uError);
    goFreePointer(0, reinterpret_cast<void*>(uError));
  } else {
    EXPECT_EQ(uError, 0u);
  }
  if (p && f.sError.empty()) f.batch = takeBytes(p, size_t(f.nBytes));
  return f;
}

TEST_F(BindingTest, RFamilyFetchesInBatchesInTheLittleEndianForm) {
  const unsigned long long h = connect();
  const std::string kRow1 = "49 01000000 53 0100000000000000 'x' 5A";
  const std::string kRow2 = "49 02000000 53 0100000000000000 'y' 5A";
  const std::string kRow3 = "4C 0300000000000000 '-12' 4E 5A";
  ResultSet rs = twoColumns({{int32_t(1), std::string("x")}, {int32_t(2), std::string("y")},
                             {int64_t(-12), plat::SqlValue()}});
  ResultSet empty = twoColumns({});
  script("SELECT all3", {.aSets = {rs}});
  script("SELECT two", {.aSets = {rs, empty}});

  RowsCreated r = createRows(h, "SELECT all3");
  RFetch f = rfetch(r.uRowsHandle, -1);
  EXPECT_EQ(f.nRowCount, 3);
  ASSERT_TRUE(f.batch.has_value());
  EXPECT_EQ(testutil::hexOf(*f.batch), testutil::hexOf(G(kRow1 + kRow2 + kRow3 + "5A")));

  // With 2: two rows and Z, then one row and Z; then no batch, and the
  // counts stored only while another result set follows.
  for (const char* pszText : {"SELECT all3", "SELECT two"}) {
    r = createRows(h, pszText);
    f = rfetch(r.uRowsHandle, 2);
    EXPECT_EQ(f.nRowCount, 2);
    EXPECT_EQ(testutil::hexOf(*f.batch), testutil::hexOf(G(kRow1 + kRow2 + "5A")));
    f = rfetch(r.uRowsHandle, 2);
    EXPECT_EQ(f.nRowCount, 1);
    EXPECT_EQ(testutil::hexOf(*f.batch), testutil::hexOf(G(kRow3 + "5A")));
    f = rfetch(r.uRowsHandle, 2);
    EXPECT_EQ(f.sError, "");
    EXPECT_FALSE(f.batch.has_value());
    if (std::string(pszText) == "SELECT two") {
      EXPECT_EQ((std::pair{f.nRowCount, f.nBytes}), (std::pair{0ll, 0ll}));
    } else {
      EXPECT_EQ((std::pair{f.nRowCount, f.nBytes}), (std::pair{-7ll, -7ll}));
    }
  }
  // A desired count below -1 returns the batch of the single Z.
  r = createRows(h, "SELECT all3");
  f = rfetch(r.uRowsHandle, -2);
  EXPECT_EQ(f.nRowCount, 0);
  EXPECT_EQ(testutil::hexOf(*f.batch), "5A");
  closeConnection(h);
}

// Rows of every length, written out by hand in the little-endian form: I
// and four bytes, S and an eight-byte count and the text, Z.
plat::Bytes littleEndianRow(int32_t n, const std::string& s) {
  plat::Bytes ab{'I'};
  for (int k = 0; k < 4; ++k) ab.push_back(uint8_t(uint32_t(n) >> (8 * k)));
  ab.push_back('S');
  for (int k = 0; k < 8; ++k) ab.push_back(uint8_t(uint64_t(s.size()) >> (8 * k)));
  ab.insert(ab.end(), s.begin(), s.end());
  ab.push_back('Z');
  return ab;
}

TEST_F(BindingTest, RFamilyBatchesOfRowsOfChangingLengthsStayWhole) {
  // The batch's room is taken ahead from its first row: a short first row
  // makes the later, longer rows grow the block many times; a long first
  // row leaves most of the room unused. Either way every byte is the rows'.
  const unsigned long long h = connect();
  const size_t kRows = 2500;
  for (const bool bLongFirst : {false, true}) {
    std::vector<std::vector<plat::SqlValue>> aRows;
    std::vector<plat::Bytes> aExpected;
    for (size_t i = 0; i < kRows; ++i) {
      const size_t nLength = bLongFirst ? (i == 0 ? 5000 : i % 7) : (i * 37) % 300;
      std::string s(nLength, char('a' + i % 26));
      aExpected.push_back(littleEndianRow(int32_t(i), s));
      aRows.push_back({int32_t(i), std::move(s)});
    }
    const std::string sText = bLongFirst ? "SELECT longfirst" : "SELECT shortfirst";
    script(sText, {.aSets = {twoColumns(std::move(aRows))}});
    for (const int64_t nDesired : {int64_t(1000), int64_t(-1)}) {
      RowsCreated r = createRows(h, sText);
      ASSERT_EQ(r.sError, "");
      size_t nNext = 0;
      for (int nBatch = 0; nNext < kRows; ++nBatch) {
        ASSERT_LT(nBatch, 3);
        RFetch f = rfetch(r.uRowsHandle, nDesired);
        ASSERT_EQ(f.sError, "");
        ASSERT_TRUE(f.batch.has_value());
        const size_t nWant = nDesired < 0 ? kRows : std::min<size_t>(size_t(nDesired), kRows - nNext);
        EXPECT_EQ(f.nRowCount, (long long)nWant);
        plat::Bytes abWant;
        for (size_t i = nNext; i < nNext + nWant; ++i) abWant.insert(abWant.end(), aExpected[i].begin(), aExpected[i].end());
        abWant.push_back('Z');
        EXPECT_EQ(f.nBytes, (long long)abWant.size());
        EXPECT_TRUE(*f.batch == abWant) << "batch " << nBatch << " first row " << nNext << " long first " << bLongFirst;
        nNext += nWant;
      }
      RFetch fEnd = rfetch(r.uRowsHandle, nDesired);
      EXPECT_EQ(fEnd.sError, "");
      EXPECT_FALSE(fEnd.batch.has_value());
      EXPECT_EQ(closeRows(r.uRowsHandle), "");
    }
  }
  closeConnection(h);
}

TEST_F(BindingTest, AFailingRowIsTheFetchsError) {
  const unsigned long long h = connect();
  script("SELECT bad", {.aSets = {twoColumns({{int32_t(1), std::string("x")}, {int32_t(2), std::string("y")}})},
                        .nFailAtRow = 1});
  RowsCreated r = createRows(h, "SELECT bad");
  EXPECT_TRUE(fetch(r.uRowsHandle).row.has_value());
  EXPECT_EQ(fetch(r.uRowsHandle).sError, "row read failed");
  r = createRows(h, "SELECT bad");
  RFetch f = rfetch(r.uRowsHandle, -1);
  EXPECT_EQ(f.sError, "row read failed");
  EXPECT_EQ(f.nRowCount, 1);
  EXPECT_FALSE(f.batch.has_value());
  closeConnection(h);
}

TEST_F(BindingTest, NextResultAnswersYUntilTheLastResultSet) {
  const unsigned long long h = connect();
  script("SELECT one", {.aSets = {twoColumns({})}});
  script("SELECT three", {.aSets = {twoColumns({}), twoColumns({}), twoColumns({})}});
  auto next = [](unsigned long long uRows) {
    char* pcError = nullptr;
    char c = '?';
    goNextResult(0, uRows, &pcError, &c);
    return takeText(pcError) + c;
  };
  RowsCreated r = createRows(h, "SELECT one");
  EXPECT_EQ(next(r.uRowsHandle), "N");
  r = createRows(h, "SELECT three");
  EXPECT_EQ(next(r.uRowsHandle), "Y");
  // The R form writes into the first character of its text.
  unsigned long long uLog = 0, uRows = r.uRowsHandle, uError = 3;
  int nError = -1;
  char szAvail[] = "?x";
  char* pcAvail = szAvail;
  rgoNextResult(&uLog, &uRows, &nError, &uError, &pcAvail);
  EXPECT_EQ(std::string(szAvail), "Yx");
  EXPECT_EQ((std::pair{nError, uError}), (std::pair{0, 0ull}));
  EXPECT_EQ(next(r.uRowsHandle), "N");
  closeConnection(h);
}

TEST_F(BindingTest, POSIXltFollowsTheRequestsEscapeFunctions) {
  const unsigned long long h = connect();
  // Success leaves the error location as it was, here a marker the host
  // never gets back as a text.
  char szMarker[] = "untouched";
  auto posixlt = [&](unsigned long long uRows) {
    char* pcError = szMarker;
    int n = -1;
    goResultPOSIXlt(0, uRows, &pcError, &n);
    EXPECT_EQ(pcError, szMarker);
    return n;
  };
  EXPECT_EQ(posixlt(createRows(h, "SELECT 1").uRowsHandle), 0);
  EXPECT_EQ(posixlt(createRows(h, "{fn corvanta_posixlt_on}SELECT 1").uRowsHandle), 1);
  // So does a cancel.
  char* pcError = szMarker;
  goCancelRequest(0, h, &pcError);
  EXPECT_EQ(pcError, szMarker);
  closeConnection(h);
}

// ---------------------------------------------------------------------------
// Close, cancel, ping.

TEST_F(BindingTest, ClosingTheConnectionClosesItsRowsWithoutCancelParcels) {
  const unsigned long long h = connect();
  const unsigned long long hOther = connect();
  RowsCreated a = createRows(h, "SELECT 1");
  RowsCreated b = createRows(h, "SELECT 2");
  RowsCreated other = createRows(hOther, "SELECT 3");
  const int nCancels = g_nCancelParcels.load();
  EXPECT_EQ(closeConnection(h), "");
  EXPECT_EQ(g_nCancelParcels.load(), nCancels);
  for (unsigned long long u : {a.uRowsHandle, b.uRowsHandle}) {
    EXPECT_EQ(fetch(u).sError, sweptText(u, h));
    EXPECT_EQ(corvantasql::CorvantaRowsFromHandle(0, u), nullptr);
  }
  // The other connection's rows stay; closing them sends their cancel.
  EXPECT_EQ(closeRows(other.uRowsHandle), "");
  EXPECT_EQ(g_nCancelParcels.load(), nCancels + 1);
  closeConnection(hOther);
}

TEST_F(BindingTest, CloseReportsThePoolBeforeTheRows) {
  script("SELECT stuck", {.sCloseError = "rows close failed"});
  unsigned long long h = connect();
  createRows(h, "SELECT stuck");
  EXPECT_EQ(closeConnection(h), "rows close failed");
  h = connect(R"({"host":"failclose"})");
  createRows(h, "SELECT stuck");
  EXPECT_THAT(closeConnection(h), HasSubstr("socket close failed"));
}

// With no memory left to join the close's failures into one report, one
// of them is told alone, never an unexpected failure of the close: the one
// that names a load left on its table, whichever step met it (the host
// learns what holds the table), else the first (the rows' close here,
// before the session's).
TEST_F(BindingTest, ACloseThatCannotJoinItsFailuresTellsOneAlone) {
  struct HookScope {
    HookScope() {
      corvantasql::setCloseReportHook([] { throw std::bad_alloc(); });
    }
    ~HookScope() { corvantasql::setCloseReportHook(nullptr); }
  };
  const struct {
    const char* pszHost;
    const char* pszReport;
  } aCases[] = {
      {"failclose", "rows close failed"},
      {"leftopen", "load left open"},
  };
  script("SELECT stuck", {.sCloseError = "rows close failed"});
  for (const auto& c : aCases) {
    const std::string sParams = plat::Sprintf(R"({"host":"%v"})", c.pszHost);
    const unsigned long long h = connect(sParams.c_str());
    createRows(h, "SELECT stuck");
    std::string sReport;
    {
      HookScope hook;
      sReport = closeConnection(h);
    }
    EXPECT_EQ(sReport, c.pszReport) << c.pszHost;
  }
}

// A step of the close that runs out of memory is that step's error; the
// steps after it still run: the session is closed by the close's deadline,
// not left to a destructor.
TEST_F(BindingTest, ARowsCloseOutOfMemoryIsItsErrorAndTheSessionStillCloses) {
  script("SELECT oom", {.bCloseThrows = true});
  const unsigned long long h = connect();
  createRows(h, "SELECT oom");
  const int nBefore = g_nTimedSessionCloses.load();
  EXPECT_EQ(closeConnection(h), "The close of a rows handle: out of memory");
  EXPECT_EQ(g_nTimedSessionCloses.load(), nBefore + 1);
}

TEST_F(BindingTest, CancelClosesTheOpenRowsAndAFetchReportsTheInterruption) {
  const unsigned long long h = connect();
  script("SELECT a, t FROM t", {.aSets = {twoColumns({{int32_t(5), std::string("x")}, {int32_t(6), std::string("y")}})}});
  RowsCreated r = createRows(h, "SELECT a, t FROM t");
  ASSERT_TRUE(fetch(r.uRowsHandle).row.has_value());
  RowsCreated done = createRows(h, "SELECT 1");  // read to its end before the cancel
  EXPECT_FALSE(fetch(done.uRowsHandle).row.has_value());

  EXPECT_EQ(cancel(h), "");
  Fetched f = fetch(r.uRowsHandle);
  EXPECT_FALSE(f.row.has_value());
  EXPECT_EQ(f.sError, plat::Sprintf("The request of rows handle %v was cancelled before its result was read to the "
                                    "end: context canceled",
                                    r.uRowsHandle));
  EXPECT_THAT(rfetch(r.uRowsHandle, -1).sError, HasSubstr("was cancelled before its result was read"));
  Fetched fDone = fetch(done.uRowsHandle);
  EXPECT_EQ(fDone.sError, "");  // its end was seen: a clean end
  EXPECT_FALSE(fDone.row.has_value());

  // Metadata still stores the activity count, then fails for closed rows.
  char* pcError = nullptr;
  unsigned long long uCount = 99;
  goResultMetaData(0, r.uRowsHandle, &pcError, &uCount, nullptr, nullptr);
  EXPECT_EQ(uCount, 0u);
  EXPECT_NE(takeText(pcError), "");

  // The next request runs under the fresh context.
  RowsCreated again = createRows(h, "SELECT a, t FROM t");
  EXPECT_EQ(again.sError, "");
  EXPECT_TRUE(fetch(again.uRowsHandle).row.has_value());
  EXPECT_EQ(closeConnection(h), "");
}

TEST_F(BindingTest, CancelFromAnotherThreadInterruptsARunningRequest) {
  const unsigned long long h = connect();
  auto started = std::make_shared<Gate>();
  script("SELECT slow", {.pStarted = started, .pRelease = std::make_shared<Gate>()});
  RowsCreated r;
  std::thread t([&] { r = createRows(h, "SELECT slow"); });
  ASSERT_TRUE(started->waitOpen());
  EXPECT_EQ(cancel(h), "");
  t.join();
  EXPECT_THAT(firstLine(r.sError), HasSubstr("[Error 530] The request was cancelled"));
  EXPECT_EQ(fetch(r.uRowsHandle).sError, plat::Sprintf("%v is not a valid rows handle", r.uRowsHandle));
  EXPECT_EQ(createRows(h, "SELECT 1").sError, "");
  EXPECT_EQ(closeConnection(h), "");
}

TEST_F(BindingTest, PingAnswersOneForALiveSessionAndZeroOtherwise) {
  const unsigned long long h = connect();
  int nStatus = -1;
  goPingConnection(0, h, &nStatus);
  EXPECT_EQ(nStatus, 1);
  // A cancel does not touch a ping.
  EXPECT_EQ(cancel(h), "");
  jsgoPingConnection(0, h, &nStatus);
  EXPECT_EQ(nStatus, 1);
  script("--ping", {.sFail = "session gone"});
  unsigned long long uLog = 0, uH = h;
  rgoPingConnection(&uLog, &uH, &nStatus);
  EXPECT_EQ(nStatus, 0);
  closeConnection(h);
  goPingConnection(0, h, &nStatus);
  EXPECT_EQ(nStatus, 0);
}

// ---------------------------------------------------------------------------
// The C boundary and the other families.

TEST_F(BindingTest, NoExceptionCrossesTheBoundary) {
  const unsigned long long h = connect();
  script("SELECT throws", {.bThrow = true});
  for (char cFamily : {'g', 'j', 'r'}) {
    EXPECT_EQ(createRowsIn(cFamily, h, "SELECT throws", 1, G("5A")).sError,
              "Unexpected failure in the Corvanta SQL driver: boom")
        << cFamily;
  }
  EXPECT_EQ(closeConnection(h), "");
}

// A call whose body throws gives its host the failure, in every family,
// and each call its own: nothing one call met is told by the next, which
// here succeeds.
TEST_F(BindingTest, ACallThatThrowsGivesItsOwnFailureAndTheNextCallNone) {
  const unsigned long long h = connect();
  script("SELECT throws", {.bThrow = true});
  for (char cFamily : {'g', 'j', 'r'}) {
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(createRowsIn(cFamily, h, "SELECT throws", 1, G("5A")).sError,
                "Unexpected failure in the Corvanta SQL driver: boom")
          << cFamily << i;
    }
    EXPECT_EQ(createRowsIn(cFamily, h, "SELECT 1", 1, G("5A")).sError, "") << cFamily;
  }
  EXPECT_EQ(closeConnection(h), "");
}

// A bulk job that records how it was ended.
struct EndedJobs {
  int nFillCloses = 0;
  int nDrainCloses = 0;
  // The deadline each end was given.
  std::optional<plat::CloseDeadline> byEnd;
};
EndedJobs g_ended;

class RecordedFill : public corvantasql::bulkfillManager {
 public:
  explicit RecordedFill(bool bCloseThrows) : m_bCloseThrows(bCloseThrows) {}
  bool isConnected() const override { return true; }
  corvantasql::corvantaConnection* getControlSession() const override { return nullptr; }
  std::vector<std::string> getWarnings() const override { return {}; }
  plat::Error closeBulkfillBy(const plat::CloseDeadline& by) override {
    ++g_ended.nFillCloses;
    g_ended.byEnd = by;
    if (m_bCloseThrows) throw std::bad_alloc();
    return Error();
  }
  plat::Error leftOpenError() const noexcept override {
    return m_bCloseThrows ? m_errLeftOpen : Error();
  }

 private:
  const bool m_bCloseThrows;
  const Error m_errLeftOpen = Error::New("load of u1 left open").withKind(corvantasql::kLoadLeftOpen);
};

class RecordedDrain : public corvantasql::bulkdrainManager {
 public:
  bool isConnected() const override { return true; }
  corvantasql::corvantaConnection* getControlSession() const override { return nullptr; }
  std::vector<std::string> getWarnings() const override { return {}; }
  plat::Error closeBulkdrainBy(const plat::CloseDeadline& by) override {
    ++g_ended.nDrainCloses;
    g_ended.byEnd = by;
    return Error();
  }
  std::shared_ptr<corvantasql::fileExporter> getFileExporter() const override { return nullptr; }
  int getFileExporterType() const override { return 0; }
};

// What the request left in its session's map: the job the hook below puts
// there under the request's text, as a Bulkfill or Bulkdrain request that
// began its job does, before a fault is thrown out of the call.
std::shared_ptr<corvantasql::bulkJob> g_pJobToLeave;
std::weak_ptr<corvantasql::bulkJob> g_pJobLeft;

struct RequestDoneHookCleared {
  ~RequestDoneHookCleared() { corvantasql::setRequestDoneHook(nullptr); }
};

void leaveJobAndThrow(uint64_t uRowsHandle) {
  const std::shared_ptr<CorvantaRows> request = corvantasql::CorvantaRowsFromHandle(0, uRowsHandle);
  ASSERT_NE(request, nullptr);
  request->con().m_mapRequestToManager[request->m_sNativeSQL] = std::move(g_pJobToLeave);
  throw std::bad_alloc();
}

// A create whose handle never reaches the host (out of memory after the
// request began its bulk job) ends the job before it returns, in every
// family: the request's rows are closed and the job is ended and taken out
// of the session's map, so that no job session waits for the
// connection's close. A Bulkfill job whose end cannot be had leaves its
// load on the table: the job stays with the session, whose close names it.
TEST_F(BindingTest, ACreateThatNeverHandsOutItsRowsEndsTheirBulkJob) {
  const RequestDoneHookCleared cleared;
  script("SELECT 7", {.aSets = {}});
  const struct {
    const char* pszName;
    std::function<std::shared_ptr<corvantasql::bulkJob>()> fnJob;
    int nFillCloses, nDrainCloses;
    std::string sError;
    bool bKept = false;  // the job stays in the session's map
  } aCases[] = {
      {"fill", [] { return std::make_shared<RecordedFill>(false); }, 1, 0,
       "Unexpected failure in the Corvanta SQL driver: std::bad_alloc"},
      // A close that throws leaves the load named by leftOpenError: the
      // job stays for the connection's close, which names it.
      {"fill whose close throws", [] { return std::make_shared<RecordedFill>(true); }, 1, 0,
       "Unexpected failure in the Corvanta SQL driver: std::bad_alloc", true},
      {"drain", [] { return std::make_shared<RecordedDrain>(); }, 0, 1,
       "Unexpected failure in the Corvanta SQL driver: std::bad_alloc"},
  };
  const unsigned long long h = connect();
  for (const auto& c : aCases) {
    for (char cFamily : {'g', 'j', 'r'}) {
      const std::string sWhere = plat::Sprintf("%v, family %v", c.pszName, std::string(1, cFamily));
      g_ended = {};
      g_pJobToLeave = c.fnJob();
      g_pJobLeft = g_pJobToLeave;
      const size_t nHandlesBefore = corvantasql::g_rowsHandles().size();
      const size_t nRegisteredBefore = corvantasql::registeredRowsCount();
      const int nCancelsBefore = g_nCancelParcels.load();
      corvantasql::setRequestDoneHook(&leaveJobAndThrow);
      const RowsCreated r = createRowsIn(cFamily, h, "SELECT 7", 1, G("5A"));
      corvantasql::setRequestDoneHook(nullptr);
      EXPECT_EQ(r.sError, c.sError) << sWhere;
      EXPECT_EQ(g_ended.nFillCloses, c.nFillCloses) << sWhere;
      EXPECT_EQ(g_ended.nDrainCloses, c.nDrainCloses) << sWhere;
      // Out of the map and let go: nothing holds the job any more; or,
      // with its load left, kept by the session alone.
      EXPECT_EQ(g_pJobLeft.expired(), !c.bKept) << sWhere;
      // The request's rows were closed and left the registry; no handle.
      EXPECT_EQ(g_nCancelParcels.load(), nCancelsBefore + 1) << sWhere;
      EXPECT_EQ(corvantasql::registeredRowsCount(), nRegisteredBefore) << sWhere;
      EXPECT_EQ(corvantasql::g_rowsHandles().size(), nHandlesBefore) << sWhere;
    }
  }
  // The connection goes on: the next request runs.
  const RowsCreated after = createRows(h, "SELECT 7");
  EXPECT_EQ(after.sError, "");
  EXPECT_EQ(closeRows(after.uRowsHandle), "");
  EXPECT_EQ(closeConnection(h), "");
}

// What the request that the hook below ends does to a load before the
// call fails past its job: the events that move the load's stage.
std::shared_ptr<corvantasql::loadLife> g_pLoadToMove;
std::vector<corvantasql::loadEvent> g_aEventsInCall;

void moveLoadAndThrow(uint64_t) {
  for (corvantasql::loadEvent ev : g_aEventsInCall) g_pLoadToMove->on(ev);
  throw std::bad_alloc();
}

corvantasql::loadWords loadWordsOf(const std::string& sTable) {
  corvantasql::loadWords w;
  w.errLeftOpen = Error::New(plat::Messagef("load of %v left open", sTable));
  w.errUnread = Error::New(plat::Messagef("load of %v: END LOADING unread", sTable));
  w.errCommitted = Error::New(plat::Messagef("load of %v committed", sTable));
  w.errEither = Error::New(plat::Messagef("load of %v: rows kept or held", sTable));
  w.errKept = Error::New(plat::Messagef("load of %v: rows kept", sTable));
  w.errRolledBack = Error::New(plat::Messagef("load of %v rolled back", sTable));
  return w;
}

// The host's close of rows, whichever family: its error text.
std::string closeRowsIn(char cFamily, unsigned long long uRows) {
  if (cFamily == 'r') {
    unsigned long long uLog = 0, uError = 1;
    int nError = -1;
    rgoCloseRows(&uLog, &uRows, &nError, &uError);
    return takeText(reinterpret_cast<char*>(uError));
  }
  char* pcError = nullptr;
  (cFamily == 'j' ? jsgoCloseRows : goCloseRows)(0, uRows, &pcError);
  return takeText(pcError);
}

// Every allocation fails from now on until disarmed, as an exhausted heap
// fails (failing_memory.h, armed from inside the call).
void failEveryAllocationFromNow() {
  failingmemory::g_nCounted = 0;
  failingmemory::g_nFailAt = 1;
  failingmemory::g_bFromOn = true;
  failingmemory::g_bArmed.store(true, std::memory_order_release);
}
void stopFailingAllocations() { failingmemory::g_bArmed.store(false, std::memory_order_release); }

// The host's cancel, whichever family (the R family has none), which ends
// the context that the hook below watches: the load moves as the context
// ends, and every allocation of the cancel's after that fails. The cancel
// writes its debug lines, which allocate after the end.
std::string cancelMovingLoadIn(char cFamily, unsigned long long uConn) {
  const std::shared_ptr<corvantasql::leasedConnection> conn = corvantasql::g_connHandles().find(uConn);
  if (!conn) return "no connection";
  const plat::DoneRegistration watch = conn->m_ctxCancel.onDone([] {
    for (corvantasql::loadEvent ev : g_aEventsInCall) g_pLoadToMove->on(ev);
    failEveryAllocationFromNow();
  });
  char* pcError = nullptr;
  CaptureStdout();
  (cFamily == 'j' ? jsgoCancelRequest : goCancelRequest)(corvantasql::kMarvekDebug, uConn, &pcError);
  stopFailingAllocations();
  (void)GetCapturedStdout();
  return takeText(pcError);
}

struct RowsTakenHookCleared {
  ~RowsTakenHookCleared() { corvantasql::setRowsTakenHook(nullptr); }
};

// A call on a connection or its rows that fails past a Bulkfill job (out of
// memory as its rows are handed out, as a rows close or a cancel that ended
// the job goes on, with the job's answer lost) tells, behind its failure,
// the words of each load of its session whose stage the call moved, in
// every family: a COMMIT whose rows were committed says so. What an
// earlier call moved its own answer told, and a load that runs on its
// job's sessions is no news. Each case is its own table's load. A rows
// close finds its session through the rows' connection handle.
TEST_F(BindingTest, ACallThatFailsPastTheJobTellsTheWordsOfTheLoadsItMoved) {
  using E = corvantasql::loadEvent;
  const RequestDoneHookCleared cleared;
  const RowsTakenHookCleared clearedTaken;
  script("COMMIT", {.aSets = {}});
  const unsigned long long h = connect();
  // The test driver's sessions have no name for their loads: the one the
  // driver gives a session stands in.
  const std::string sSession = "exports-test-" + corvantasql::corvantaConnection::newConnectionID();
  corvantasql::g_connHandles().find(h)->m_sSessionID = sSession;
  const std::string sFailure = "Unexpected failure in the Corvanta SQL driver: std::bad_alloc";
  const struct {
    const char* pszName;
    std::vector<E> aBefore;  // moved by an earlier call
    std::vector<E> aInCall;  // moved by the failing call
    const char* pszTold;     // the stage's words told ("" for none)
  } aCases[] = {
      {"committed", {E::beginSent, E::beginAnswered}, {E::endSent, E::endAnswered}, " committed"},
      {"END LOADING unanswered", {E::beginSent, E::beginAnswered}, {E::endSent, E::replyLost},
       ": END LOADING unread"},
      {"left holding the table", {E::beginSent, E::beginAnswered}, {E::sessionsGone}, " left open"},
      {"rolled back", {E::beginSent, E::beginAnswered}, {E::abortEndSent, E::abortEndAnswered, E::deleted},
       " rolled back"},
      {"moved by an earlier call", {E::beginSent, E::beginAnswered, E::endSent, E::endAnswered}, {}, ""},
      {"running on its sessions", {}, {E::beginSent, E::beginAnswered}, ""},
  };
  // The failing call, made in the family given: its error text.
  const struct {
    const char* pszName;
    std::string_view sFamilies;
    std::function<std::string(char)> fnCall;
  } aCalls[] = {
      {"create rows", "gjr",
       [h](char cFamily) {
         corvantasql::setRequestDoneHook(&moveLoadAndThrow);
         const RowsCreated r = createRowsIn(cFamily, h, "COMMIT", 1, G("5A"));
         corvantasql::setRequestDoneHook(nullptr);
         return r.sError;
       }},
      // Fails once it has taken the handle, before the rows' own close.
      {"close rows", "gjr",
       [h](char cFamily) {
         const RowsCreated r = createRows(h, "COMMIT");
         if (!r.sError.empty()) return "create: " + r.sError;
         corvantasql::setRowsTakenHook(&moveLoadAndThrow);
         const std::string sError = closeRowsIn(cFamily, r.uRowsHandle);
         corvantasql::setRowsTakenHook(nullptr);
         return sError;
       }},
      {"cancel", "gj", [h](char cFamily) { return cancelMovingLoadIn(cFamily, h); }},
  };
  int nTable = 0;
  for (const auto& call : aCalls) {
    for (const auto& c : aCases) {
      for (char cFamily : call.sFamilies) {
        const std::string sWhere =
            plat::Sprintf("%v, %v, family %v", call.pszName, c.pszName, std::string(1, cFamily));
        const std::string sTable = plat::Sprintf("\"db\".\"u%v\"", ++nTable);
        g_pLoadToMove = corvantasql::lifeOf(sSession, sTable);
        g_pLoadToMove->setWords(loadWordsOf(sTable));
        for (E ev : c.aBefore) g_pLoadToMove->on(ev);
        g_aEventsInCall = c.aInCall;
        const std::string sTold = *c.pszTold ? "\nload of " + sTable + c.pszTold : "";
        EXPECT_EQ(call.fnCall(cFamily), sFailure + sTold) << sWhere;
        // Told once: the next call that fails so has nothing of it to tell.
        g_aEventsInCall.clear();
        EXPECT_EQ(call.fnCall(cFamily), sFailure) << sWhere;
        // A load left that may hold the table is ended, as a next job's
        // question ends it, so that the session's close has nothing to name.
        g_pLoadToMove->on(E::askedFree);
        g_pLoadToMove.reset();
      }
    }
  }
  EXPECT_EQ(closeConnection(h), "");
}

// The cancel that the hook below makes from another thread while a create
// runs, on that create's connection, and what it said.
unsigned long long g_uConnMeanwhile = 0;
std::string g_sCancelMeanwhile;

void moveLoadThenCancelMeanwhileAndThrow(uint64_t) {
  for (corvantasql::loadEvent ev : g_aEventsInCall) g_pLoadToMove->on(ev);
  // The cancel moves no load of its own.
  g_aEventsInCall.clear();
  std::thread([] { g_sCancelMeanwhile = cancelMovingLoadIn('g', g_uConnMeanwhile); }).join();
  throw std::bad_alloc();
}

// A call on the session that begins while another runs (a host's cancel
// from another thread) leaves the news of the one in flight to it: a
// create that committed its load and then fails past its job still tells
// so, although the cancel began after the load moved; the cancel, which
// fails too, tells only what it moved itself: nothing.
TEST_F(BindingTest, ACallBegunMeanwhileLeavesTheNewsOfTheCallInFlightToIt) {
  using E = corvantasql::loadEvent;
  const RequestDoneHookCleared cleared;
  script("COMMIT", {.aSets = {}});
  const unsigned long long h = connect();
  const std::string sSession = "exports-test-" + corvantasql::corvantaConnection::newConnectionID();
  corvantasql::g_connHandles().find(h)->m_sSessionID = sSession;
  const std::string sFailure = "Unexpected failure in the Corvanta SQL driver: std::bad_alloc";
  const std::string sTable = "\"db\".\"meanwhile\"";
  g_pLoadToMove = corvantasql::lifeOf(sSession, sTable);
  g_pLoadToMove->setWords(loadWordsOf(sTable));
  for (E ev : {E::beginSent, E::beginAnswered}) g_pLoadToMove->on(ev);
  g_aEventsInCall = {E::endSent, E::endAnswered};
  g_uConnMeanwhile = h;
  g_sCancelMeanwhile = "not made";
  corvantasql::setRequestDoneHook(&moveLoadThenCancelMeanwhileAndThrow);
  const RowsCreated r = createRows(h, "COMMIT");
  corvantasql::setRequestDoneHook(nullptr);
  EXPECT_EQ(g_sCancelMeanwhile, sFailure);
  EXPECT_EQ(r.sError, sFailure + "\nload of " + sTable + " committed");
  g_pLoadToMove.reset();
  EXPECT_EQ(closeConnection(h), "");
}

// That end is one clean-up of the host's create: the rows' close and the
// job's end wait by one deadline, taken as the clean-up starts, no later
// than one Abort reply time of the session on (not a reply time for each
// of their waits).
TEST_F(BindingTest, ACreateThatNeverHandsOutItsRowsEndsTheirJobByOneDeadline) {
  const RequestDoneHookCleared cleared;
  script("SELECT 7", {.aSets = {}});
  const unsigned long long h = connect();
  const std::shared_ptr<corvantasql::leasedConnection> conn = corvantasql::g_connHandles().find(h);
  ASSERT_NE(conn, nullptr);
  const std::function<std::shared_ptr<corvantasql::bulkJob>()> aJobs[] = {
      [] { return std::make_shared<RecordedFill>(false); },
      [] { return std::make_shared<RecordedDrain>(); },
  };
  for (const auto& fnJob : aJobs) {
    g_ended = {};
    g_pJobToLeave = fnJob();
    corvantasql::setRequestDoneHook(&leaveJobAndThrow);
    const plat::MonoTime tBefore = plat::monoNow();
    const RowsCreated r = createRows(h, "SELECT 7");
    const plat::MonoTime tAfter = plat::monoNow();
    corvantasql::setRequestDoneHook(nullptr);
    EXPECT_NE(r.sError, "");
    ASSERT_TRUE(g_ended.byEnd.has_value());
    const std::optional<plat::MonoTime>& t = g_ended.byEnd->deadline();
    ASSERT_TRUE(t.has_value()) << "the job's end waits by a reply time of its own";
    EXPECT_GE(*t, tBefore);
    EXPECT_LE(*t, tAfter + conn->m_durAbortReplyTimeout);
  }
  EXPECT_EQ(closeConnection(h), "");
}

TEST_F(BindingTest, JavaScriptFormsTraceAroundTheGeneralBody) {
  const unsigned long long h = connect();
  RowsCreated r = createRows(h, "SELECT 1");
  char* pcError = nullptr;
  CaptureStdout();
  jsgoCloseRows(1, r.uRowsHandle, &pcError);
  const std::string sOut = GetCapturedStdout();
  EXPECT_EQ(pcError, nullptr);
  EXPECT_EQ(marvekTexts(sOut), (std::vector<std::string>{
                                   "TRACE > enter jsgoCloseRows",
                                   plat::Sprintf("TRACE > enter goCloseRows uRowsHandle=%v", r.uRowsHandle),
                                   plat::Sprintf("TRACE < leave goCloseRows uRowsHandle=%v", r.uRowsHandle),
                                   "TRACE < leave jsgoCloseRows",
                               }))
      << sOut;
  closeConnection(h);
}

TEST_F(BindingTest, DebugLinesShowTheStreamAndMaskSecrets) {
  CaptureStdout();
  char* pcError = nullptr;
  unsigned long long uHandle = 0;
  goCreateConnection(3, const_cast<char*>("1.2.3"), const_cast<char*>(R"({"host":"h","Password":"hunter2"})"),
                     &pcError, &uHandle);
  const plat::Bytes ab = G("49 00000007 5A 5A");
  unsigned long long uRows = 0;
  goCreateRows(2, uHandle, const_cast<char*>("SELECT ?"), ab.size(), const_cast<uint8_t*>(ab.data()), &pcError,
               &uRows);
  const std::string sOut = GetCapturedStdout();
  EXPECT_EQ(pcError, nullptr);
  EXPECT_THAT(sOut, testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(sOut, HasSubstr(R"(sConnectParams={"Password":"***","host":"h"})"));
  EXPECT_THAT(sOut, HasSubstr("MARVEK-DEBUG go_rows.cpp:"));
  EXPECT_THAT(sOut, HasSubstr("createRows uBindValuesByteCount=7 abyBindValues=\n"));
  EXPECT_THAT(sOut, HasSubstr("createRows bind row 1 column 1 byte offset 5 type 90 value 7"));
  EXPECT_THAT(sOut, HasSubstr(plat::Sprintf("{fn corvanta_rows_handle(%v)}SELECT ?", uRows)));
  closeConnection(uHandle);
}

// A key that names no parameter may be a misspelt secret: the lines
// written before the key is refused show its value masked.
TEST_F(BindingTest, LogLinesMaskTheValuesOfUnknownKeys) {
  CaptureStdout();
  char* pcError = nullptr;
  unsigned long long uHandle = 0;
  goCreateConnection(3, const_cast<char*>("1.2.3"),
                     const_cast<char*>(R"({"host":"h","pasword":"hunter2","Passwort":"","colour":{"k":["hunter3"]},)"
                                       R"("LogData":"hunter4","User":"me"})"),
                     &pcError, &uHandle);
  const std::string sOut = GetCapturedStdout();
  EXPECT_THAT(takeText(pcError), HasSubstr("Caused by json: unknown key"));
  EXPECT_EQ(uHandle, 0u);
  EXPECT_THAT(sOut, testing::Not(HasSubstr("hunter")));
  const std::string sMasked = R"("LogData":"***","Passwort":"","User":"me","colour":"***",)";
  const std::vector<std::string> asTexts = marvekTexts(sOut);
  EXPECT_EQ(std::count_if(asTexts.begin(), asTexts.end(),
                          [](const std::string& t) { return t.find("sConnectParams=") != std::string::npos; }),
            2)
      << sOut;
  EXPECT_THAT(sOut, HasSubstr("sConnectParams={" + sMasked + R"("host":"h","pasword":"***"})"));
  EXPECT_THAT(sOut, HasSubstr("sConnectParams={" + sMasked + R"("corvanta_values":"true","host":"h","pasword":"***"})"));
}

TEST_F(BindingTest, RFormsMarshalTheirTextsAndReadTheirArgumentsByPointer) {
  unsigned long long uLog = 0, uError = 1, uConn = 0;
  int nError = -1;
  char* pcVersion = const_cast<char*>("9.9");
  char* pcParams = const_cast<char*>(R"({"host":"h"})");
  rgoCreateConnection(&uLog, &pcVersion, &pcParams, &nError, &uError, &uConn);
  ASSERT_EQ((std::pair{nError, uError}), (std::pair{0, 0ull}));
  ASSERT_NE(uConn, 0u);

  script("SELECT r", {.aSets = {twoColumns({{int32_t(1), std::string("x")}})}});
  char* pcText = const_cast<char*>("SELECT r");
  const plat::Bytes ab = G("4C 0200000000000000 '42' 5A 5A");  // the little-endian L: a counted decimal
  unsigned long long uCount = ab.size(), uRows = 0;
  rgoCreateRows(&uLog, &uConn, &pcText, &uCount, const_cast<uint8_t*>(ab.data()), &nError, &uError, &uRows);
  ASSERT_EQ((std::pair{nError, uError}), (std::pair{0, 0ull}));
  EXPECT_EQ(plat::Sprintf("%v", std::get<corvantasql::HostValue>(seen().back().aBound.at(0).value)), "42");

  unsigned long long uActivity = 5;
  int nMeta = 0;
  void* pMeta = nullptr;
  rgoResultMetaData(&uLog, &uRows, &nError, &uError, &uActivity, &nMeta, &pMeta);
  EXPECT_EQ((std::pair{nError, uError}), (std::pair{0, 0ull}));
  ASSERT_NE(pMeta, nullptr);
  // Copied by the R package into its raw vector, which frees ours.
  std::vector<uint8_t> abMeta(static_cast<size_t>(nMeta));
  unsigned long long uSource = reinterpret_cast<uintptr_t>(pMeta);
  rgoFreeRawPointer(&uLog, &nMeta, &uSource, abMeta.data());
  EXPECT_EQ(abMeta.back(), 'Z');

  int nPOSIXlt = -1;
  rgoResultPOSIXlt(&uLog, &uRows, &nError, &uError, &nPOSIXlt);
  EXPECT_EQ(nPOSIXlt, 0);
  rgoCloseRows(&uLog, &uRows, &nError, &uError);
  EXPECT_EQ((std::pair{nError, uError}), (std::pair{0, 0ull}));
  rgoCloseRows(&uLog, &uRows, &nError, &uError);
  const std::string sExpected = plat::Sprintf("%v is not a valid rows handle", uRows);
  ASSERT_EQ(nError, int(sExpected.size() + 1));
  std::string sDest(sExpected.size() + 1, '#');
  void* pDest = sDest.data();
  rgoFreeCharPointer(&uLog, &nError, &uError, &pDest);
  EXPECT_EQ(sDest, sExpected + '\0');
  rgoCloseConnection(&uLog, &uConn, &nError, &uError);
  EXPECT_EQ((std::pair{nError, uError}), (std::pair{0, 0ull}));
}

}  // namespace
}  // namespace binding_test
