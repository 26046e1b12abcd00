// The secret-holding type: every buffer it lets go is zero over its whole
// capacity (an allocator that hands out zeroed buffers and inspects each
// before freeing it shows that, since freed memory cannot be read under
// ASan), on release, on a new value and on growth; a short text that lives
// inside the object leaves nothing there; each byte it wrote is zeroed
// once, not again at every later value (the zeroing hook counts the bytes);
// and the plain zeroing of a text or bytes reaches past size() to the
// capacity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/bytes.h"
#include "platform/secret.h"

namespace {

// What each freed buffer held when it was freed.
struct freedBuffer {
  size_t nBytes;
  bool bAllZero;
};
std::vector<freedBuffer>& freed() {
  static std::vector<freedBuffer> s_a;
  return s_a;
}

template <class T>
struct inspectingAllocator {
  using value_type = T;
  inspectingAllocator() = default;
  template <class U>
  inspectingAllocator(const inspectingAllocator<U>&) {}
  // Zeroed, so that a byte that is not zero when the buffer goes back was
  // written by its holder.
  T* allocate(size_t n) {
    T* p = std::allocator<T>().allocate(n);
    std::memset(static_cast<void*>(p), 0, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, size_t n) {
    const auto* pb = reinterpret_cast<const unsigned char*>(p);
    const bool bZero = std::all_of(pb, pb + n * sizeof(T), [](unsigned char c) { return c == 0; });
    freed().push_back({n * sizeof(T), bZero});
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const inspectingAllocator<U>&) const { return true; }
};

using inspectedBytes = std::vector<uint8_t, inspectingAllocator<uint8_t>>;
using inspectedText = std::basic_string<char, std::char_traits<char>, inspectingAllocator<char>>;

const std::string kLong = "correct-horse-battery-staple-0123456789-correct-horse";

template <class T>
T valueOf(std::string_view s) {
  return T(s.begin(), s.end());
}

// Every buffer freed since the mark was zero over all its bytes.
template <class F>
void expectEveryFreedBufferZero(const char* pszCase, F f) {
  freed().clear();
  f();
  ASSERT_FALSE(freed().empty()) << pszCase << ": no buffer was freed";
  for (const freedBuffer& b : freed()) EXPECT_TRUE(b.bAllZero) << pszCase << ": a buffer of " << b.nBytes << " bytes";
}

template <class T>
void everyWayOut() {
  using S = plat::Secret<T>;
  expectEveryFreedBufferZero("release after the value shrank", [] {
    S s(valueOf<T>(kLong));
    s.resize(3);
  });
  expectEveryFreedBufferZero("a new value", [] {
    S s(valueOf<T>(kLong));
    s = valueOf<T>(kLong + kLong);
    EXPECT_EQ(s.view(), kLong + kLong);
  });
  expectEveryFreedBufferZero("growth by append", [] {
    S s(valueOf<T>(kLong));
    const std::string sMore(4 * kLong.size(), 'x');
    s.append(reinterpret_cast<const typename S::value_type*>(sMore.data()), sMore.size());
    EXPECT_EQ(s.view(), kLong + sMore);
  });
  expectEveryFreedBufferZero("growth by push_back", [] {
    S s(valueOf<T>(kLong));
    for (size_t i = 0; i < 4 * kLong.size(); ++i) s.push_back('y');
  });
  expectEveryFreedBufferZero("growth by reserve and resize", [] {
    S s(valueOf<T>(kLong));
    s.reserve(s.capacity() + 1);
    s.resize(s.capacity() + 1);
    EXPECT_EQ(s.view().substr(0, kLong.size()), kLong);
  });
  expectEveryFreedBufferZero("move into another", [] {
    S a(valueOf<T>(kLong));
    S b(valueOf<T>(kLong + "!"));
    b = std::move(a);
    EXPECT_EQ(b.view(), kLong);
    EXPECT_TRUE(a.empty());
  });
}

TEST(Secret, EveryBufferItLetsGoIsZeroOverItsCapacity) {
  everyWayOut<inspectedBytes>();
  everyWayOut<inspectedText>();
}

// The holder's own elements as the argument of append and assign, as a
// std::string takes them: the value each call gives on a plain text, every
// buffer let go zero, and after assign the room past the new value zero
// (it held the old one).
template <class T>
void ownElementsAsArgument() {
  using S = plat::Secret<T>;
  struct tc {
    const char* pszName;
    std::string sStart;
    size_t nReserve;
    void (*call)(S&);
    std::string sExpected;
    bool bAssign = false;
  };
  const std::string kShort = "pw1234";  // inside a std::string object
  const tc cases[] = {
      {"append all of itself, growing", kLong, 0, [](S& s) { s.append(s.data(), s.size()); }, kLong + kLong},
      {"append its tail, growing", kLong, 0, [](S& s) { s.append(s.data() + 10, s.size() - 10); },
       kLong + kLong.substr(10)},
      {"append a part within its room", kLong, 4 * kLong.size(), [](S& s) { s.append(s.data() + 3, 7); },
       kLong + kLong.substr(3, 7)},
      {"a short value appends itself", kShort, 0, [](S& s) { s.append(s.data(), s.size()); }, kShort + kShort},
      {"a short value grows out of the object", kShort, 0,
       [](S& s) {
         s.append(s.data(), s.size());
         s.append(s.data() + 1, s.size() - 1);
       },
       kShort + kShort + (kShort + kShort).substr(1)},
      {"assign a part of itself", kLong, 0, [](S& s) { s.assign(s.data() + 2, 5); }, kLong.substr(2, 5), true},
      {"assign all of itself", kLong, 0, [](S& s) { s.assign(s.data(), s.size()); }, kLong, true},
      {"assign its tail", kLong, 0, [](S& s) { s.assign(s.data() + kLong.size() - 4, 4); },
       kLong.substr(kLong.size() - 4), true},
      {"assign nothing of itself", kLong, 0, [](S& s) { s.assign(s.data() + 1, 0); }, "", true},
  };
  for (const tc& c : cases) {
    freed().clear();
    {
      S s(valueOf<T>(c.sStart));
      if (c.nReserve) s.reserve(c.nReserve);
      c.call(s);
      EXPECT_EQ(s.view(), c.sExpected) << c.pszName;
      const auto* p = reinterpret_cast<const unsigned char*>(s.data());
      if (c.bAssign) {
        EXPECT_TRUE(std::all_of(p + s.size(), p + s.capacity(), [](unsigned char b) { return b == 0; }))
            << c.pszName << ": the room past the value";
      }
    }
    for (const freedBuffer& b : freed()) EXPECT_TRUE(b.bAllZero) << c.pszName << ": a buffer of " << b.nBytes << " bytes";
  }
}

TEST(Secret, TakesItsOwnElementsAsAStringDoes) {
  ownElementsAsArgument<inspectedBytes>();
  ownElementsAsArgument<inspectedText>();
}

TEST(Secret, ANewValueInTheSameRoomLeavesNoTailOfTheOld) {
  plat::Secret<inspectedBytes> s(valueOf<inspectedBytes>(kLong));
  const uint8_t* p = s.data();
  const size_t nRoom = s.capacity();
  s.assign(reinterpret_cast<const uint8_t*>("ab"), 2);
  ASSERT_EQ(s.data(), p);  // the same buffer, so its old tail is still owned
  EXPECT_EQ(s.view(), "ab");
  EXPECT_TRUE(std::all_of(p + 2, p + nRoom, [](uint8_t c) { return c == 0; }));
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(std::all_of(p, p + nRoom, [](uint8_t c) { return c == 0; }));
}

// The bytes the secret holders zeroed while the counter was installed.
size_t& zeroedBytes() {
  static size_t s_n = 0;
  return s_n;
}
class zeroCounter {
 public:
  zeroCounter() {
    zeroedBytes() = 0;
    plat::setSecretZeroHook([](size_t n) { zeroedBytes() += n; });
  }
  ~zeroCounter() { plat::setSecretZeroHook(nullptr); }
  size_t bytes() const { return zeroedBytes(); }
};

// A holder that once held a long value and is then given short ones again
// and again (a parser's string buffer) zeroes what each short value held,
// not the room the long one left: the count of bytes zeroed stays near what
// was written, where zeroing the room each time would count it a thousand
// times over.
template <class T>
void eachByteZeroedOnce() {
  using S = plat::Secret<T>;
  using V = typename S::value_type;
  struct tc {
    const char* pszName;
    void (*next)(S&, const V*, size_t);  // a new short value
    bool bKeepsRoom = true;              // false: the value's own buffer comes with it
  };
  const tc cases[] = {
      {"clear, then append", [](S& s, const V* p, size_t n) { s.clear(); s.append(p, n); }},
      {"assign", [](S& s, const V* p, size_t n) { s.assign(p, n); }},
      {"clear, then push_back", [](S& s, const V* p, size_t n) {
         s.clear();
         for (size_t i = 0; i < n; ++i) s.push_back(p[i]);
       }},
      {"resize down, then clear and resize up", [](S& s, const V* p, size_t n) {
         s.resize(1);
         s.clear();
         s.resize(n);
         std::copy_n(p, n, s.data());
       }},
      {"assign a part of itself", [](S& s, const V* p, size_t n) {
         s.append(p, n);
         s.assign(s.data() + s.size() - n, n);
       }},
      {"a value moved in", [](S& s, const V* p, size_t n) { s = T(p, p + n); }, false},
      {"another holder's value moved in", [](S& s, const V* p, size_t n) { s = S(p, n); }, false},
  };
  const std::string sLong(64 * 1024, 'L');
  const std::string sShort = "short-value";
  const auto* pLong = reinterpret_cast<const V*>(sLong.data());
  const auto* pShort = reinterpret_cast<const V*>(sShort.data());
  constexpr size_t kValues = 1000;
  for (const tc& c : cases) {
    S s;
    s.append(pLong, sLong.size());
    zeroCounter counter;
    for (size_t i = 0; i < kValues; ++i) c.next(s, pShort, sShort.size());
    s.clear();
    if (c.bKeepsRoom) {
      EXPECT_GE(s.capacity(), sLong.size()) << c.pszName << ": the room is kept";
    }
    // The long value at most twice (once more when the first short value
    // outgrows its room), each short one a few times over at most.
    EXPECT_LE(counter.bytes(), 2 * sLong.size() + 4 * kValues * sShort.size()) << c.pszName;
    EXPECT_GE(counter.bytes(), sLong.size()) << c.pszName;
  }
}

TEST(Secret, EachByteIsZeroedOnceNotAtEveryNewValue) {
  eachByteZeroedOnce<plat::Bytes>();
  eachByteZeroedOnce<std::string>();
}

// Bytes of the object's own storage that still spell the text.
bool storageHolds(const void* p, size_t n, std::string_view s) {
  std::string_view sStorage(static_cast<const char*>(p), n);
  return sStorage.find(s) != std::string_view::npos;
}

TEST(Secret, AShortTextLeavesNothingInTheObjects) {
  const std::string kShort = "pw1234";  // short enough to live inside a std::string
  alignas(plat::SecretText) unsigned char acStorage[sizeof(plat::SecretText)];
  auto* p = new (acStorage) plat::SecretText(std::string(kShort));
  ASSERT_EQ(p->view(), kShort);
  p->~Secret();
  EXPECT_FALSE(storageHolds(acStorage, sizeof acStorage, kShort));

  // The source of a short text was copied from, not emptied by the move.
  std::string sSource = kShort;
  plat::SecretText s(std::move(sSource));
  EXPECT_FALSE(storageHolds(sSource.data(), sSource.capacity(), kShort));
  EXPECT_EQ(s.view(), kShort);
  std::string sNext = "pw5678";
  s = std::move(sNext);
  EXPECT_FALSE(storageHolds(sNext.data(), sNext.capacity(), "pw5678"));
  EXPECT_STREQ(s.c_str(), "pw5678");
}

TEST(Secret, OneHolderAtATime) {
  static_assert(!std::is_copy_constructible_v<plat::SecretText>);
  static_assert(!std::is_copy_assignable_v<plat::SecretBytes>);
  static_assert(std::is_nothrow_move_constructible_v<plat::SecretBytes>);
  plat::SecretBytes a(size_t(16));
  EXPECT_EQ(a.size(), 16u);
  std::memcpy(a.data(), kLong.data(), 16);
  plat::SecretBytes b(std::move(a));
  EXPECT_EQ(b.view(), kLong.substr(0, 16));
  EXPECT_TRUE(a.empty());
}

TEST(Secret, PlainZeroingReachesTheCapacity) {
  struct tc {
    const char* pszName;
    bool (*run)();
  };
  const tc cases[] = {
      {"bytes", [] {
         plat::Bytes ab(kLong.begin(), kLong.end());
         ab.resize(4);
         plat::secureZero(ab);
         const uint8_t* p = ab.data();
         return ab.size() == 4 && std::all_of(p, p + ab.capacity(), [](uint8_t c) { return c == 0; });
       }},
      {"text", [] {
         std::string s = kLong;
         s.resize(4);
         plat::secureZero(s);
         const char* p = s.data();
         return s.size() == 4 && std::all_of(p, p + s.capacity(), [](char c) { return c == 0; });
       }},
  };
  for (const tc& c : cases) EXPECT_TRUE(c.run()) << c.pszName;
}

}  // namespace
