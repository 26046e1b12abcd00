// The IP logon policy: a table of users and client addresses (IPv4, IPv6,
// IPv4-mapped, prefixes of every length including /0, dotted masks,
// decimal lengths with leading zeros, refused entries and the lines that
// report them) against policy files; names compared in full;
// a user without a name; a reload after the file changed on disk; and
// decisions racing a reload.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fstream>
#include <iterator>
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
      // Dotted mask, /010 (ten bits, decimal), /32, /31; a deny inside an
      // allow restricts; unreadable allow entries (/0x10 among them) never
      // match.
      {"masks", "172.31.255.255", P}, {"masks", "172.32.0.0", R}, {"masks", "10.2.0.1", P},
      {"masks", "10.63.0.1", P}, {"masks", "10.64.0.1", R}, {"masks", "10.1.2.3", R},
      {"masks", "192.168.255.1", R}, {"masks", "192.169.0.0", R}, {"masks", "203.0.113.7", P},
      {"masks", "203.0.113.8", R}, {"masks", "198.51.100.1", P}, {"masks", "198.51.100.2", R},
      {"masks", "10.200.0.1", R},
      // A permissive filter denying 10.0.0.0/08 and 2001:db8::/032: the
      // leading zero is still decimal.
      {"leadingzero", "10.1.2.3", R}, {"leadingzero", "11.0.0.1", P}, {"leadingzero", "2001:db8:1::1", R},
      {"leadingzero", "2001:db9::1", P},
      // A deny entry that cannot be read (/0x8) denies every client; its
      // filter's allow entry still lets its own addresses in.
      {"baddeny", "10.1.2.3", R}, {"baddeny", "172.16.0.1", R}, {"baddeny", "192.0.2.5", P},
      // Names compared in full: a name sharing the first 30 bytes is another user.
      {"a_user_name_of_exactly_forty_bytes_00001", "192.0.2.1", R},
      {"a_user_name_of_exactly_forty_bytes_00001", "10.9.1.1", P},
      {"a_user_name_of_exactly_forty_b_other", "192.0.2.1", P},
  };
  for (const Case& c : aCases) {
    EXPECT_EQ(decide(c.pszUser, c.pszClient), c.expected) << c.pszUser << " from " << c.pszClient;
  }
  // Every refused entry left a load-status line; the good ones none.
  qxgss_buffer_desc status{};
  qxgss_INT_GetLoadStatus(&status);
  const std::string text(static_cast<const char*>(status.value), status.length);
  std::free(status.value);
  for (const char* psz : {
           "IP policy: allow entry \"192.168.0.0/0x10\" refused (the prefix length is not a decimal number); it "
           "allows no client\n",
           "IP policy: allow entry \"10.200.0.0/banana\" refused (the prefix length is not a decimal number)",
           "IP policy: allow entry \"not-an-address/8\" refused (the address is neither dotted IPv4 nor IPv6)",
           "IP policy: deny entry \"10.0.0.0/0x8\" refused (the prefix length is not a decimal number); its "
           "filter denies every client\n"}) {
    EXPECT_NE(text.find(psz), std::string::npos) << psz << "\nin:\n" << text;
  }
  for (const char* psz : {"/08", "/032", "/010", "/31", "255.240.0.0"}) {
    EXPECT_EQ(text.find(psz), std::string::npos) << psz << "\nin:\n" << text;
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
