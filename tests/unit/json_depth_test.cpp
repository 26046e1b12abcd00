// JSON texts nested far deeper than any real one, handed to every path of
// the library that reads or writes JSON on a thread with a small stack:
// each is refused with a clear error and none recurses once per level,
// while a text nested right up to the bound still goes through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "corvantasql/base/json_text.h"
#include "corvantasql/session/conparams.h"
#include "marvek/exports.h"
#include "marvek/json_combine.h"

using corvantasql::jsonTooDeepText;
using corvantasql::kMaxJSONDepth;
using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

constexpr size_t kSmallStack = 256 * 1024;
constexpr size_t kHostileDepth = 100000;

// Runs fn to its end on a new thread whose whole stack is kSmallStack bytes.
void onSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
  pthread_t thread;
  const int nCreate = pthread_create(
      &thread, &attr,
      [](void* pv) -> void* {
        (*static_cast<const std::function<void()>*>(pv))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  ASSERT_EQ(nCreate, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// n levels of arrays: [[[]]] for 3.
std::string nestedArrays(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// n levels of objects: {"a":{"a":{}}} for 3.
std::string nestedObjects(size_t n) {
  std::string s;
  for (size_t i = 1; i < n; ++i) s += R"({"a":)";
  s += "{}";
  s.append(n - 1, '}');
  return s;
}

// An object holding arrays, n levels in all: {"a":[[]]} for 3.
std::string objectOfArrays(size_t n) { return R"({"a":)" + nestedArrays(n - 1) + "}"; }

struct Combined {
  std::string sError;
  std::optional<std::string> combined;
};

Combined combine(const std::string& a, const std::string& b) {
  Combined c;
  char* pcError = nullptr;
  char* pcCombined = nullptr;
  goCombineJSON(const_cast<char*>(a.c_str()), const_cast<char*>(b.c_str()), &pcError, &pcCombined);
  if (pcError) c.sError = pcError;
  if (pcCombined) c.combined = pcCombined;
  goFreePointer(0, pcError);
  goFreePointer(0, pcCombined);
  return c;
}

nlohmann::ordered_json nestedValue(size_t n) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (size_t i = 1; i < n; ++i) {
    nlohmann::ordered_json outer = nlohmann::ordered_json::array();
    outer.push_back(std::move(j));
    j = std::move(outer);
  }
  return j;
}

TEST(JSONDepth, TheRefusalSaysWhy) {
  EXPECT_EQ(jsonTooDeepText(), "json: arrays and objects nest deeper than 128 levels");
}

TEST(JSONDepth, CombiningRefusesHostileNestingOnASmallStack) {
  onSmallStack([] {
    for (const std::string& sDeep : {objectOfArrays(kHostileDepth), nestedObjects(kHostileDepth),
                                     objectOfArrays(kMaxJSONDepth + 1), nestedObjects(kMaxJSONDepth + 1)}) {
      for (const bool bFirst : {true, false}) {
        const Combined r = bFirst ? combine(sDeep, "{}") : combine("{}", sDeep);
        EXPECT_EQ(r.sError, jsonTooDeepText()) << sDeep.size() << " " << bFirst;
        EXPECT_FALSE(r.combined.has_value());
      }
    }

    // The R form.
    std::string sDeep = nestedObjects(kHostileDepth);
    char* pa = sDeep.data();
    char* pb = const_cast<char*>("{}");
    int nError = -1, nCombined = -1;
    unsigned long long uError = 0, uCombined = 99;
    rgoCombineJSON(&pa, &pb, &nError, &uError, &nCombined, &uCombined);
    ASSERT_NE(uError, 0u);
    EXPECT_EQ(reinterpret_cast<const char*>(uError), jsonTooDeepText());
    EXPECT_EQ(nError, int(jsonTooDeepText().size() + 1));
    EXPECT_EQ((std::pair{nCombined, uCombined}), (std::pair{0, 0ull}));
    goFreePointer(0, reinterpret_cast<void*>(uError));
  });
}

TEST(JSONDepth, NestingUpToTheBoundIsCombinedOnASmallStack) {
  onSmallStack([] {
    for (const std::string& s : {objectOfArrays(kMaxJSONDepth), nestedObjects(kMaxJSONDepth)}) {
      const Combined r = combine(s, R"({"b":"1"})");
      EXPECT_EQ(r.sError, "");
      EXPECT_EQ(r.combined.value_or(""), s.substr(0, s.size() - 1) + R"(,"b":"1"})");
    }
  });
}

TEST(JSONDepth, ConnectionTextsRefuseHostileNestingOnASmallStack) {
  onSmallStack([] {
    for (const std::string& sDeep : {objectOfArrays(kHostileDepth), nestedObjects(kHostileDepth)}) {
      // The defaults, and the masked form for the log lines written before.
      EXPECT_EQ(corvantasql::addDefaultValuesToJSON(sDeep, {{"corvanta_values", "true"}}).err.text(),
                jsonTooDeepText());
      EXPECT_EQ(corvantasql::maskedConnectionText(sDeep), "(connection parameters that are not a JSON object)");

      // Creating a connection with TRACE and DEBUG lines on.
      CaptureStdout();
      char* pcError = nullptr;
      unsigned long long uHandle = 0;
      goCreateConnection(3, const_cast<char*>("1.0"), const_cast<char*>(sDeep.c_str()), &pcError, &uHandle);
      const std::string sOut = GetCapturedStdout();
      ASSERT_NE(pcError, nullptr);
      EXPECT_EQ(std::string(pcError), jsonTooDeepText());
      goFreePointer(0, pcError);
      EXPECT_EQ(uHandle, 0u);
      EXPECT_THAT(sOut, HasSubstr("sConnectParams=(connection parameters that are not a JSON object)"));

      // Parsing the parameters.
      unsigned long long uLog = 77;
      pcError = nullptr;
      goParseParams(const_cast<char*>(sDeep.c_str()), &pcError, &uLog);
      ASSERT_NE(pcError, nullptr);
      EXPECT_THAT(pcError, HasSubstr("Unable to parse JSON connection parameters"));
      goFreePointer(0, pcError);
      EXPECT_EQ(uLog, 77u);
      EXPECT_TRUE(corvantasql::ParseConParams(sDeep).err);
    }
  });
}

TEST(JSONDepth, RecordsNestedTooDeeplyAreNotWrittenOnASmallStack) {
  const nlohmann::ordered_json jHostile = nestedValue(kHostileDepth);
  const nlohmann::ordered_json jOver = nestedValue(kMaxJSONDepth + 1);
  const nlohmann::ordered_json jAtBound = nestedValue(kMaxJSONDepth);
  onSmallStack([&] {
    for (const nlohmann::ordered_json* p : {&jHostile, &jOver}) {
      try {
        (void)corvantasql::marshalJSON(*p);
        ADD_FAILURE() << "written";
      } catch (const std::length_error& e) {
        EXPECT_EQ(e.what(), jsonTooDeepText());
      }
    }
    EXPECT_EQ(corvantasql::marshalJSON(jAtBound), nestedArrays(kMaxJSONDepth));
  });
}

}  // namespace
