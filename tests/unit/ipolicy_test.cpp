// The IP logon policy: a table of users and client addresses (IPv4, IPv6,
// IPv4-mapped, prefixes of every length including /0, dotted masks,
// lengths in decimal, hexadecimal and octal, refused entries and the lines
// that report them, a client that is neither IPv4 nor IPv6) against policy
// files; names compared in full;
// a user without a name; a reload after the file changed on disk; and
// decisions racing a reload.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "qxgss/qxgssinit.h"
#include "qxgss/qxgssutil_ippolicy.h"

namespace {

std::string imagePath(const char* pszStem) { return std::string(CVT_TEST_IMAGES "/") + pszStem + ".bin"; }

sockaddr_storage addressOf(const char* psz) {
  sockaddr_storage ss{};
  if (std::strchr(psz, ':') != nullptr) {
    auto* p6 = reinterpret_cast<sockaddr_in6*>(&ss);
    p6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, psz, &p6->sin6_addr), 1) << psz;
  } else {
    auto* p4 = reinterpret_cast<sockaddr_in*>(&ss);
    p4->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, psz, &p4->sin_addr), 1) << psz;
  }
  return ss;
}

OM_uint32 usePolicy(const std::string& path, OM_uint32* pMinor) {
  qxgss_buffer_desc b{path.size() + 1, const_cast<char*>(path.c_str())};
  return qxgss_use_ip_policy_file(pMinor, &b);
}

qxgss_policy_e decide(const char* pszUser, const char* pszClient) {
  sockaddr_storage ss = addressOf(pszClient);
  return qxgss_INT_GetLogonPolicy(pszUser, reinterpret_cast<sockaddr*>(&ss));
}

// A client whose address is neither IPv4 nor IPv6.
qxgss_policy_e decideLocal(const char* pszUser) {
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  std::strcpy(local.sun_path, "/tmp/client.sock");
  return qxgss_INT_GetLogonPolicy(pszUser, reinterpret_cast<sockaddr*>(&local));
}

std::string takeLoadStatus() {
  qxgss_buffer_desc status{};
  qxgss_INT_GetLoadStatus(&status);
  std::string text(static_cast<const char*>(status.value), status.length);
  std::free(status.value);
  return text;
}

struct Case {
  const char* pszUser;
  const char* pszClient;
  qxgss_policy_e expected;
};

constexpr qxgss_policy_e R = QXGSS_LP_LOGON_RESTRICTED;
constexpr qxgss_policy_e P = QXGSS_LP_LOGON_PERMITTED;

class IpPolicy : public ::testing::Test {
 protected:
  void TearDown() override { qxgss_INT_FlushIpPolicy(); }
};

TEST_F(IpPolicy, DecisionsByUserAndAddress) {
  OM_uint32 minor = 0;
  ASSERT_EQ(usePolicy(imagePath("ip_policy"), &minor), GSS_S_COMPLETE);
  EXPECT_EQ(minor, QXGSS_MINOR_SUCCESS);
  const Case aCases[] = {
      // Restrictive filter, allow 10.0.0.0/8; tags and names ignore case.
      {"alice", "10.1.2.3", P}, {"ALICE", "192.168.1.1", R}, {"alice", "::ffff:10.1.2.3", P},
      {"alice", "2001:db8::1", R},  // an IPv4 entry never matches a plain IPv6 client
      {"nobody", "192.168.1.1", P},  // no filter names this user
      // Permissive filter: deny 192.168.0.0/16, allow 192.168.1.0/24.
      {"bob", "192.168.2.1", R}, {"bob", "192.168.1.1", P}, {"bob", "10.1.2.3", P},
      // IPv4 /0 covers every IPv4 client, IPv4-mapped ones too, no IPv6 one.
      {"v4zero", "1.2.3.4", P}, {"v4zero", "255.255.255.255", P}, {"v4zero", "::ffff:8.8.8.8", P},
      {"v4zero", "2001:db8::1", R},
      // IPv6 /0 covers every client.
      {"v6zero", "2001:db8::1", P}, {"v6zero", "::1", P}, {"v6zero", "ffff::", P}, {"v6zero", "10.0.0.1", P},
      // IPv6 prefixes /32 and /10 (the latter inside a group).
      {"v6net", "2001:db8:ffff::1", P}, {"v6net", "2001:db9::1", R}, {"v6net", "fe80::1", P},
      {"v6net", "febf:ffff::1", P}, {"v6net", "fec0::1", R}, {"v6net", "10.0.0.1", R},
      // No mask: the address alone.
      {"v6host", "2001:db8::5", P}, {"v6host", "2001:db8::6", R},
      // Dotted mask, /010 (octal: eight bits), /0x10 (sixteen), /32, /31;
      // a deny inside an allow restricts; unreadable allow entries never
      // match.
      {"masks", "172.31.255.255", P}, {"masks", "172.32.0.0", R}, {"masks", "10.2.0.1", P},
      {"masks", "10.63.0.1", P}, {"masks", "10.200.0.1", P}, {"masks", "11.0.0.1", R}, {"masks", "10.1.2.3", R},
      {"masks", "192.168.255.1", P}, {"masks", "192.169.0.0", R}, {"masks", "203.0.113.7", P},
      {"masks", "203.0.113.8", R}, {"masks", "198.51.100.1", P}, {"masks", "198.51.100.2", R},
      // A permissive filter denying 10.64.0.0/012 and 2001:db8::/032: a
      // leading zero makes the length octal (ten and 26 bits).
      {"leadingzero", "10.100.0.1", R}, {"leadingzero", "10.128.0.1", P}, {"leadingzero", "11.0.0.1", P},
      {"leadingzero", "2001:db9::1", R}, {"leadingzero", "2001:dc0::1", P},
      // A deny entry that cannot be read (/08: no octal digit) denies every
      // client; its filter's allow entry still lets its own addresses in.
      {"baddeny", "10.1.2.3", R}, {"baddeny", "172.16.0.1", R}, {"baddeny", "192.0.2.5", P},
      // Names compared in full: a name sharing the first 30 bytes is another user.
      {"a_user_name_of_exactly_forty_bytes_00001", "192.0.2.1", R},
      {"a_user_name_of_exactly_forty_bytes_00001", "10.9.1.1", P},
      {"a_user_name_of_exactly_forty_b_other", "192.0.2.1", P},
  };
  for (const Case& c : aCases) {
    EXPECT_EQ(decide(c.pszUser, c.pszClient), c.expected) << c.pszUser << " from " << c.pszClient;
  }
  // The refused deny entry keeps out a client with neither kind of address.
  EXPECT_EQ(decideLocal("baddeny"), R);
  EXPECT_EQ(decideLocal("bob"), P);
  // Every refused entry left a load-status line; the good ones none.
  const std::string text = takeLoadStatus();
  for (const char* psz : {
           "IP policy: allow entry \"10.200.0.0/banana\" refused (the prefix length is not decimal, hexadecimal "
           "after 0x or octal after 0); it allows no client\n",
           "IP policy: allow entry \"not-an-address/8\" refused (the address is neither dotted IPv4 nor IPv6)",
           "IP policy: deny entry \"10.0.0.0/08\" refused (the prefix length is not decimal, hexadecimal after 0x "
           "or octal after 0); its filter denies every client\n"}) {
    EXPECT_NE(text.find(psz), std::string::npos) << psz << "\nin:\n" << text;
  }
  for (const char* psz : {"/0x10", "/012", "/032", "/010", "/31", "255.240.0.0"}) {
    EXPECT_EQ(text.find(psz), std::string::npos) << psz << "\nin:\n" << text;
  }
}

// Prefix lengths in decimal, in hexadecimal after 0x and in octal after a
// leading 0, and texts that are none of these. Each entry is the one allow
// entry of a restrictive filter and the one deny entry of a permissive
// filter (data/ip_policy_prefixes.xml): a length of n bits matches the
// clients that share at least n leading bits with the entry's address; a
// refused allow entry lets no client in, a refused deny entry keeps every
// client out, one without an IPv4 or IPv6 address too, and each refusal
// leaves a load-status line.
TEST_F(IpPolicy, PrefixLengthForms) {
  constexpr int kRefused = -1;
  struct Form {
    const char* pszEntry;
    int nBits;
  };
  const Form aForms[] = {
      {"10.1.2.0/24", 24}, {"10.1.2.0/0x18", 24}, {"10.1.2.0/0X18", 24}, {"10.1.2.0/030", 24},
      {"10.1.2.0/0x1e", 30}, {"10.1.2.0/010", 8}, {"10.1.2.0/013", 11}, {"10.1.2.0/0", 0}, {"10.1.2.0/00", 0},
      // Lengths past the address's bits are all of them, however large.
      {"10.1.2.0/33", 32}, {"10.1.2.0/4294967320", 32},
      {"10.1.2.0/08", kRefused}, {"10.1.2.0/09", kRefused}, {"10.1.2.0/0x", kRefused}, {"10.1.2.0/-1", kRefused},
      {"10.1.2.0/+8", kRefused}, {"10.1.2.0/", kRefused}, {"10.1.2.0/0x1g", kRefused}, {"10.1.2.0/ 8", kRefused},
      {"2001:db8::/32", 32}, {"2001:db8::/0x20", 32}, {"2001:db8::/040", 32}, {"2001:db8::/037", 31},
      {"2001:db8::/031", 25}, {"2001:db8::/00", 0}, {"2001:db8::/129", 128},
      {"2001:db8::/08", kRefused}, {"2001:db8::/0x", kRefused}, {"2001:db8::/-1", kRefused},
  };
  // Clients and the number of leading bits each shares with 10.1.2.0 or
  // with 2001:db8::.
  struct Client {
    const char* psz;
    int nShared;
  };
  const Client aV4[] = {{"10.1.2.0", 32}, {"10.1.2.3", 30}, {"10.1.2.128", 24},
                        {"10.9.9.9", 12}, {"10.128.0.1", 8},  {"192.0.2.1", 0}};
  const Client aV6[] = {{"2001:db8::", 128}, {"2001:db8:ffff::1", 32}, {"2001:db9::1", 31},
                        {"2001:dc0::1", 25}, {"2002::1", 14}};
  OM_uint32 minor = 0;
  ASSERT_EQ(usePolicy(imagePath("ip_policy_prefixes"), &minor), GSS_S_COMPLETE);
  (void)takeLoadStatus();
  for (const Form& f : aForms) {
    const std::string sAllow = std::string("allow ") + f.pszEntry, sDeny = std::string("deny ") + f.pszEntry;
    const bool fV6 = std::strchr(f.pszEntry, ':') != nullptr;
    for (const Client& c : fV6 ? std::span<const Client>(aV6) : std::span<const Client>(aV4)) {
      const bool fMatch = f.nBits != kRefused && f.nBits <= c.nShared;
      EXPECT_EQ(decide(sAllow.c_str(), c.psz), fMatch ? P : R) << sAllow << " from " << c.psz;
      EXPECT_EQ(decide(sDeny.c_str(), c.psz), fMatch || f.nBits == kRefused ? R : P) << sDeny << " from " << c.psz;
    }
    EXPECT_EQ(decideLocal(sAllow.c_str()), R) << sAllow;
    EXPECT_EQ(decideLocal(sDeny.c_str()), f.nBits == kRefused ? R : P) << sDeny;
  }
  const std::string text = takeLoadStatus();
  for (const Form& f : aForms) {
    for (const char* pszKind : {"allow", "deny"}) {
      const std::string sLine = std::string("IP policy: ") + pszKind + " entry \"" + f.pszEntry +
                                "\" refused (the prefix length is not decimal, hexadecimal after 0x or octal after 0)";
      EXPECT_EQ(text.find(sLine) != std::string::npos, f.nBits == kRefused) << sLine << "\nin:\n" << text;
    }
  }
}

TEST_F(IpPolicy, UsersWithoutNamesAndFilesWithoutFilters) {
  OM_uint32 minor = 0;
  ASSERT_EQ(usePolicy(imagePath("ip_policy_everyone"), &minor), GSS_S_COMPLETE);
  // A tag whose user has no name makes its filter apply to everyone; an
  // appliesto without a tagref applies to no one.
  const Case aCases[] = {{"pat", "10.7.1.1", P}, {"pat", "10.8.1.1", R}, {"anyone", "10.9.0.1", R}};
  for (const Case& c : aCases) {
    EXPECT_EQ(decide(c.pszUser, c.pszClient), c.expected) << c.pszUser << " from " << c.pszClient;
  }
  ASSERT_EQ(usePolicy(imagePath("ip_policy_nofilters"), &minor), GSS_S_COMPLETE);
  EXPECT_EQ(decide("alice", "192.0.2.1"), P);
  // A file that cannot be opened leaves no policy: "no data".
  EXPECT_EQ(usePolicy(imagePath("no_such_policy"), &minor), GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_NO_IP_DATABASE);
  EXPECT_EQ(decide("alice", "192.0.2.1"), QXGSS_LP_NO_DATA_PRESENT);
}

TEST_F(IpPolicy, IPv6MaskTexts) {
  struct MaskCase {
    long nBits;
    const char* psz;
  };
  const MaskCase aCases[] = {{0, "::"},
                             {1, "8000::"},
                             {4, "F000::"},
                             {10, "FFC0::"},
                             {64, "FFFF:FFFF:FFFF:FFFF::"},
                             {124, "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFF0"},
                             {127, "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFE"},
                             {128, "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF"},
                             {200, "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF"}};
  for (const MaskCase& c : aCases) {
    char* psz = qxgss_INT_BitsToIPv6mask(c.nBits);
    EXPECT_STREQ(psz, c.psz) << c.nBits;
    std::free(psz);
  }
  // Every length converts to a mask with exactly that many leading ones.
  for (long n = 0; n <= 128; ++n) {
    char* psz = qxgss_INT_BitsToIPv6mask(n);
    unsigned char ab[16];
    ASSERT_EQ(inet_pton(AF_INET6, psz, ab), 1) << psz;
    std::free(psz);
    for (long bit = 0; bit < 128; ++bit) {
      bool fSet = (ab[bit / 8] >> (7 - bit % 8)) & 1;
      ASSERT_EQ(fSet, bit < n) << "length " << n << " bit " << bit;
    }
  }
}

TEST_F(IpPolicy, QueryTakesTheUserFromPropertiesInFull) {
  OM_uint32 minor = 0;
  ASSERT_EQ(usePolicy(imagePath("ip_policy"), &minor), GSS_S_COMPLETE);
  // A user-name record {id 9, length, name length, name} with a 40-byte
  // name, then a record of length 0 that ends the walk.
  const std::string name = "a_user_name_of_exactly_forty_bytes_00001";
  std::vector<unsigned char> ab;
  auto put16 = [&](std::uint16_t v) {
    unsigned char b[2];
    std::memcpy(b, &v, 2);
    ab.insert(ab.end(), b, b + 2);
  };
  put16(9);
  put16(static_cast<std::uint16_t>(6 + name.size()));
  put16(static_cast<std::uint16_t>(name.size()));
  ab.insert(ab.end(), name.begin(), name.end());
  put16(1);
  put16(0);
  qxgss_buffer_desc props{ab.size(), ab.data()};
  sockaddr_storage ss = addressOf("192.0.2.1");
  qxgss_ip_policy_struct answer{};
  answer.LogonAllowed = 1;
  ASSERT_EQ(qxgss_inquire_ip_policy_for_user(&minor, reinterpret_cast<sockaddr*>(&ss), nullptr, &props, &answer),
            GSS_S_COMPLETE);
  EXPECT_EQ(answer.LogonAllowed, 0u);
  ss = addressOf("10.9.3.4");
  ASSERT_EQ(qxgss_inquire_ip_policy_for_user(&minor, reinterpret_cast<sockaddr*>(&ss), nullptr, &props, &answer),
            GSS_S_COMPLETE);
  EXPECT_EQ(answer.LogonAllowed, 1u);
  // Missing arguments, and properties without a user-name record.
  EXPECT_EQ(qxgss_inquire_ip_policy_for_user(&minor, reinterpret_cast<sockaddr*>(&ss), nullptr, nullptr, &answer),
            GSS_S_FAILURE);
  EXPECT_EQ(minor, QXGSS_MINOR_INVALID_ARGUMENT);
  std::vector<unsigned char> abNoName = {0, 0, 0, 0};
  std::uint16_t zero = 0, eight = 8;
  std::memcpy(abNoName.data(), &eight, 2);
  std::memcpy(abNoName.data() + 2, &zero, 2);
  qxgss_buffer_desc noName{abNoName.size(), abNoName.data()};
  EXPECT_EQ(qxgss_inquire_ip_policy_for_user(&minor, reinterpret_cast<sockaddr*>(&ss), nullptr, &noName, &answer),
            GSS_S_FAILURE);
}

void copyFile(const std::string& from, const std::string& to, long nSecondsAhead) {
  std::ifstream in(from, std::ios::binary);
  std::string ab((std::istreambuf_iterator<char>(in)), {});
  {
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << ab;
  }
  // A later modification time than the copy before, whatever the file
  // system's time resolution.
  timespec at[2] = {{0, UTIME_OMIT}, {}};
  clock_gettime(CLOCK_REALTIME, &at[1]);
  at[1].tv_sec += nSecondsAhead;
  ASSERT_EQ(utimensat(AT_FDCWD, to.c_str(), at, 0), 0);
}

TEST_F(IpPolicy, ReloadedFileRebuildsTheFilters) {
  char achDir[] = "/tmp/ippolicy_testXXXXXX";
  ASSERT_NE(mkdtemp(achDir), nullptr);
  std::string path = std::string(achDir) + "/policy.bin";
  copyFile(imagePath("ip_policy"), path, 0);
  OM_uint32 minor = 0;
  ASSERT_EQ(usePolicy(path, &minor), GSS_S_COMPLETE);
  EXPECT_EQ(decide("alice", "192.0.2.1"), R);
  copyFile(imagePath("ip_policy_everyone"), path, 10);
  EXPECT_EQ(decide("alice", "192.0.2.1"), R);  // now under the nameless user's filter
  EXPECT_EQ(decide("alice", "10.7.0.1"), P);
  copyFile(imagePath("ip_policy_nofilters"), path, 20);
  EXPECT_EQ(decide("alice", "192.0.2.1"), P);
  qxgss_INT_FlushIpPolicy();
  unlink(path.c_str());
  rmdir(achDir);
}

// Decisions race the loading of other policy files: every answer is one of
// the two files' answers, and nothing is read after it was freed.
TEST_F(IpPolicy, DecisionsRaceLoadingAPolicyFile) {
  OM_uint32 minor = 0;
  ASSERT_EQ(usePolicy(imagePath("ip_policy"), &minor), GSS_S_COMPLETE);
  std::vector<std::thread> aThreads;
  for (int t = 0; t < 3; ++t) {
    aThreads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        qxgss_policy_e d = decide("alice", "192.0.2.1");
        EXPECT_TRUE(d == R || d == P) << d;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    OM_uint32 m = 0;
    usePolicy(imagePath(i % 2 ? "ip_policy" : "ip_policy_nofilters"), &m);
  }
  for (std::thread& t : aThreads) t.join();
}

}  // namespace
