// The Kerberos mechanism against a real MIT KDC started on loopback for
// the test, with a realm made in a temporary directory, and a Kerberos
// acceptor on the same system GSS-API library (a python3-gssapi peer that
// speaks the mechanism's framing). The initiator is this library's
// mechanism, loaded and bound the way the security library configures it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gssp2gss/gssp2gss.h"
#include "qxgss/gsspapi_registry.h"
#include "qxgss/qxgss.h"
#include "qxgss/qxgss_configure.h"
#include "real_peer.h"

// Handed to posix_spawn so that the KDC and the acceptor inherit the KRB5 variables set by the
// suite.
extern char** environ;

namespace {

constexpr const char* kRealm = "TEST.CORVANTA";
constexpr const char* kPassword = "Alice-Pw-42";
// Must lie under the domain that krb5.conf maps to the realm, or the library could not tell which
// realm the service belongs to.
constexpr const char* kHost = "gw.test.corvanta";

using Bytes = std::vector<unsigned char>;

// Tokens are binary, and the peer reads and writes lines, so each token travels as one line of
// lower-case hex.
std::string hexOf(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
// Takes two digits at a time; a single digit left at the end is ignored, so "0a1" gives one byte.
// An empty line, as read at end of file, gives no bytes.
Bytes unhex(const std::string& s) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}
Bytes bytesOf(const qxgss_buffer_desc& b) {
  const auto* p = static_cast<const unsigned char*>(b.value);
  return p == nullptr ? Bytes{} : Bytes(p, p + b.length);
}

// Binding to port 0 lets the kernel choose a port, and getsockname reads back which one it was.
// The socket is closed so that the KDC can bind the same number.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// Goes through the shell, which the redirections and pipes in the commands need. The result is a
// wait status, so callers compare it with zero only.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// A child process with its standard input and output on pipes.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep the parent's ends. With a writing end of its own input still open it
    // would never see end of file, and the destructor would wait forever.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn does not search PATH, so the first argument has to be a full path.
    if (posix_spawn(&m_pid, args[0], &fa, nullptr, args.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends, so that reading returns end of file once the child is
    // gone instead of blocking.
    close(in[0]);
    close(out[1]);
    m_in = fdopen(in[1], "w");
    m_out = fdopen(out[0], "r");
  }
  // Closing the child's input first tells it to finish; only then is it waited for. In the other
  // order both processes would wait for each other.
  ~Peer() {
    if (m_in != nullptr) fclose(m_in);
    if (m_out != nullptr) fclose(m_out);
    if (m_pid > 0) {
      int st = 0;
      waitpid(m_pid, &st, 0);
    }
  }
  void send(const Bytes& b) {
    std::fprintf(m_in, "%s\n", hexOf(b).c_str());
    // Without the flush the line could stay in the stdio buffer while the test already waits for
    // the answer.
    std::fflush(m_in);
  }
  std::string line() {
    // Room for 65535 characters, line end included, which is a token of up to 32767 bytes in hex.
    // A longer line would be returned in pieces.
    char buf[65536];
    if (std::fgets(buf, sizeof buf, m_out) == nullptr) return "";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

 private:
  pid_t m_pid = -1;
  FILE* m_in = nullptr;
  FILE* m_out = nullptr;
};

// The realm, the KDC and the mechanism's configuration are made once and shared by all tests;
// context, credential and target belong to one test each. When the realm cannot be made, the
// reason goes into s_skip and SetUp reports it for each test. The credential cache is shared too,
// so a test that depends on its content first runs kinit or kdestroy.
class KdcRealm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access("/usr/sbin/krb5kdc", X_OK) != 0 || access("/usr/sbin/kadmin.local", X_OK) != 0) {
      s_skip = "the MIT KDC is not installed (Debian packages krb5-kdc, krb5-admin-server, krb5-user)";
      return;
    }
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/cvt-krb5-XXXXXX";
    s_dir = mkdtemp(tmpl);
    const int port = freePort();
    {
      // The library's DNS settings are left at their defaults: the gateway's
      // host name resolves nowhere, so a logon works only when the target
      // principal is the configured host name, never one from the resolver.
      std::ofstream f(s_dir + "/krb5.conf");
      // The limit of 1 makes the library try TCP first for practically every request. The KDC is
      // given as a loopback address and port, so finding it needs no DNS.
      f << "[libdefaults]\n default_realm = " << kRealm << "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
        << " udp_preference_limit = 1\n"
        << "[realms]\n " << kRealm << " = {\n  kdc = 127.0.0.1:" << port << "\n }\n"
        << "[domain_realm]\n ." << "test.corvanta = " << kRealm << "\n";
    }
    {
      std::ofstream f(s_dir + "/kdc.conf");
      f << "[kdcdefaults]\n kdc_ports = " << port << "\n kdc_tcp_ports = " << port << "\n"
        << "[realms]\n " << kRealm << " = {\n  database_name = " << s_dir << "/principal\n"
        << "  key_stash_file = " << s_dir << "/stash\n  acl_file = " << s_dir << "/kadm5.acl\n"
        << "  kdc_ports = " << port << "\n  kdc_tcp_ports = " << port << "\n }\n"
        << "[logging]\n kdc = FILE:" << s_dir << "/kdc.log\n";
    }
    std::ofstream(s_dir + "/kadm5.acl") << "";
    // These must be set before the mechanism is configured and before any child starts. The keytab
    // is the acceptor's, and the cache is where kinit leaves the ticket that the mechanism picks
    // up.
    setenv("KRB5_CONFIG", (s_dir + "/krb5.conf").c_str(), 1);
    setenv("KRB5_KDC_PROFILE", (s_dir + "/kdc.conf").c_str(), 1);
    setenv("KRB5_KTNAME", ("FILE:" + s_dir + "/gateway.keytab").c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + s_dir + "/ccache").c_str(), 1);
    setenv("KRB5_TRACE", (s_dir + "/trace.log").c_str(), 1);
    const std::string q = " >>" + s_dir + "/setup.log 2>&1";
    // The order counts: the database must exist before kadmin.local can open it, and the service
    // principal before its key goes to the keytab. The -s option stashes the master key, so the
    // KDC starts without asking for it. The chain stops at the first command that fails.
    if (run("/usr/sbin/kdb5_util create -s -r " + std::string(kRealm) + " -P master-pw" + q) != 0 ||
        run("/usr/sbin/kadmin.local -r " + std::string(kRealm) + " -q 'addprinc -pw " + kPassword + " alice'" + q) !=
            0 ||
        run("/usr/sbin/kadmin.local -r " + std::string(kRealm) + " -q 'addprinc -randkey CORVANTA/" + kHost + "'" +
            q) != 0 ||
        run("/usr/sbin/kadmin.local -r " + std::string(kRealm) + " -q 'ktadd -k " + s_dir +
            "/gateway.keytab CORVANTA/" + kHost + "'" + q) != 0) {
      s_skip = "could not make the realm; see " + s_dir + "/setup.log";
      return;
    }
    // With -n the KDC stays in the foreground, so the spawned process id is the one to signal and
    // wait for at the end.
    std::vector<std::string> argv{"/usr/sbin/krb5kdc", "-n", "-r", kRealm};
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (s_dir + "/kdc.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Has to follow the open above, since it copies whatever descriptor 1 refers to at that
    // moment; both streams then go to kdc.out.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&s_kdc, args[0], &fa, nullptr, args.data(), environ) != 0) s_kdc = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The KDC is ready once it answers a password logon.
    bool ready = false;
    for (int i = 0; i < 600 && !ready; ++i) {  // a minute on a loaded machine
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Until the KDC listens, kinit fails and the loop tries again. The attempt that succeeds
      // also leaves a ticket for alice in the shared cache.
      ready = kinit(kPassword) == 0;
    }
    if (!ready) {
      s_skip = "the KDC did not answer; see " + s_dir;
      return;
    }
    OM_uint32 minor = 0;
    // Comes after the environment is complete, because this call loads the Kerberos library that
    // the mechanism uses in this process.
    ASSERT_EQ(qxgss_configure(&minor, QXGSS_CLIENT, nullptr, nullptr), GSS_S_COMPLETE) << std::hex << minor;
    ASSERT_NE(Gssp2gssFtnTable.ftn_gssp_init_sec_context, nullptr) << "the Kerberos mechanism was not configured";
  }
  static void TearDownTestSuite() {
    // The check matters: kill with -1, the value for a KDC that was not started, would signal
    // every process the user may signal.
    if (s_kdc > 0) {
      kill(s_kdc, SIGTERM);
      int st = 0;
      waitpid(s_kdc, &st, 0);
    }
    // Setting CVT_KEEP_KRB5 keeps the directory with its logs and trace for a look after a
    // failure.
    if (!s_dir.empty() && std::getenv("CVT_KEEP_KRB5") == nullptr) run("rm -rf " + s_dir);
  }
  void SetUp() override {
    if (!s_skip.empty()) CVT_REAL_PEER_MISSING(s_skip);
  }
  // Runs after a failed ASSERT too, so each handle is tested first. The context goes before the
  // credential and the name it was made with.
  void TearDown() override {
    OM_uint32 minor = 0;
    if (m_ctx != nullptr) gssp2gss_delete_sec_context(&minor, &m_ctx, nullptr);
    if (m_cred != nullptr) gssp2gss_release_cred(&minor, &m_cred);
    if (m_target != nullptr) gssp2gss_release_name(&minor, &m_target);
  }

  static int kinit(const std::string& password) {
    // The password goes through a pipe, since kinit reads it from standard input when there is no
    // terminal. The single quotes of the shell mean that it must not contain one itself.
    return run("echo '" + password + "' | /usr/bin/kinit alice@" + kRealm + " >>" + s_dir + "/kinit.log 2>&1");
  }

  // Joins the text of the major status with that of the mechanism's minor code. It asks for one
  // message each and writes its own errors to a local minor, so the values being reported stay as
  // they were.
  static std::string statusText(OM_uint32 major, OM_uint32 minor) {
    std::string s;
    for (auto [value, type] : {std::pair{major, GSS_C_GSS_CODE}, std::pair{minor, GSS_C_MECH_CODE}}) {
      OM_uint32 m = 0, ctx = 0;
      qxgss_buffer_desc b{0, nullptr};
      qxgss_OID krb5 = nullptr;
      gssp_mechstr_to_oid(&m, "KRB5", &krb5);
      if (gssp2gss_display_status(&m, value, type, krb5, &ctx, &b) == GSS_S_COMPLETE && b.value != nullptr)
        s += std::string(static_cast<char*>(b.value)) + " | ";
      gssp_release_buffer(nullptr, &b);
    }
    return s;
  }

  // Imports the logon text as UTF-8 logon data and leaves the credential in m_cred, where TearDown
  // finds it. The major status is returned unchecked, because some tests expect a refusal.
  OM_uint32 acquire(const std::string& logon, OM_uint32* pMinor) {
    qxgss_buffer_desc text{logon.size(), const_cast<char*>(logon.data())};
    qxgss_name_t name = nullptr;
    EXPECT_EQ(gssp_import_name(pMinor, &text, GSS_C_NT_QVEL_MECHDATA_UTF8, &name), GSS_S_COMPLETE);
    OM_uint32 major = gssp2gss_acquire_cred(pMinor, name, 0, nullptr, 1, &m_cred, nullptr, nullptr);
    // The release gets its own minor, or it could overwrite the code of acquire_cred that the
    // caller wants to show.
    OM_uint32 scratch = 0;
    gssp2gss_release_name(&scratch, &name);
    return major;
  }

  // One round of context setup: takes the peer's token, empty on the first call, and returns the
  // token to send. The target is made on the first call and kept, so host has no effect on later
  // calls.
  OM_uint32 step(const Bytes& in, Bytes* pOut, OM_uint32* pMinor, const std::string& host = kHost) {
    if (m_target == nullptr) {
      // The configured host name in mixed case, as a user might write it.
      std::string spn = "CORVANTA/" + host;
      // The service and its slash fill indexes 0 to 8, so the host starts at 9. From index 10 on,
      // letters at even indexes become capitals, which gives gW.TeSt.cOrVaNtA. The realm has only
      // the lower-case principal, so the logon depends on the transform lowering the host.
      for (char& c : spn)
        if (&c > &spn[9] && c >= 'a' && c <= 'z' && (&c - &spn[0]) % 2 == 0) c = static_cast<char>(c - 32);
      qxgss_buffer_desc text{spn.size(), spn.data()};
      EXPECT_EQ(gssp_import_name(pMinor, &text, GSS_C_NT_HOSTBASED_SERVICE, &m_target), GSS_S_COMPLETE);
    }
    qxgss_OID krb5 = nullptr;
    OM_uint32 scratch = 0;
    gssp_mechstr_to_oid(&scratch, "KRB5", &krb5);
    qxgss_buffer_desc input{in.size(), in.empty() ? nullptr : const_cast<unsigned char*>(in.data())};
    qxgss_buffer_desc out{0, nullptr};
    OM_uint32 flags = 0;
    OM_uint32 major = gssp2gss_init_sec_context(pMinor, m_cred, &m_ctx, m_target, krb5, 0x30, 0, nullptr, &input,
                                                nullptr, &out, &flags, nullptr);
    *pOut = bytesOf(out);
    gssp_release_buffer(nullptr, &out);
    return major;
  }

  // A whole logon against the peer; returns what the peer saw.
  void logon(int caps, const std::string& wantLogdata) {
    Peer peer({"/usr/bin/python3", CVT_SOURCE_DIR "/tests/unit/peers/krb5_acceptor.py", std::to_string(caps)});
    Bytes out;
    OM_uint32 minor = 0;
    OM_uint32 major = step({}, &out, &minor);
    // The first token alone cannot complete the context; the acceptor's reply is needed.
    ASSERT_EQ(major, GSS_S_CONTINUE_NEEDED) << statusText(major, minor);
    peer.send(out);
    std::string reply = peer.line();
    // The peer reports its own failure as a line starting with "error", which must be caught
    // before the line is read as hex.
    ASSERT_EQ(reply.rfind("error", 0), std::string::npos) << reply;
    major = step(unhex(reply), &out, &minor);
    ASSERT_EQ(major, GSS_S_COMPLETE) << statusText(major, minor);
    EXPECT_EQ(peer.line(), std::string("initiator alice@") + kRealm);
    // A peer started with 2 asks for logon data, so the call that completes the context still
    // yields a token, and the peer returns its content in hex. With 0 there must be no token, and
    // sending one would be taken for the next message.
    if (caps == 2) {
      ASSERT_FALSE(out.empty());
      peer.send(out);
      EXPECT_EQ(peer.line(), "logdata " + hexOf(Bytes(wantLogdata.begin(), wantLogdata.end())));
    } else {
      EXPECT_TRUE(out.empty());
    }
    // Messages both ways under the established context.
    std::string ping = "ping";
    qxgss_buffer_desc in{ping.size(), ping.data()};
    qxgss_buffer_desc wrapped{0, nullptr};
    int conf = 0;
    ASSERT_EQ(gssp2gss_wrap(&minor, m_ctx, 1, 0, &in, &conf, &wrapped), GSS_S_COMPLETE);
    peer.send(bytesOf(wrapped));
    gssp_release_buffer(nullptr, &wrapped);
    EXPECT_EQ(peer.line(), "message " + hexOf(Bytes{'p', 'i', 'n', 'g'}));
    // The peer answers a message with two lines: first what it read, then its own wrapped reply.
    // They have to be read in this order.
    Bytes answer = unhex(peer.line());
    qxgss_buffer_desc a{answer.size(), answer.data()};
    qxgss_buffer_desc plain{0, nullptr};
    ASSERT_EQ(gssp2gss_unwrap(&minor, m_ctx, &a, &plain, &conf, nullptr), GSS_S_COMPLETE)
        << statusText(GSS_S_FAILURE, minor);
    EXPECT_EQ(bytesOf(plain), (Bytes{'p', 'o', 'n', 'g'}));
    OM_uint32 scratch = 0;
    gssp2gss_release_buffer(&scratch, &plain);

    qxgss_buffer_desc props{0, nullptr};
    ASSERT_EQ(gssp2gss_inquire_properties_for_user(&minor, m_ctx, &props), GSS_S_COMPLETE);
    const auto* p = static_cast<const unsigned char*>(props.value);
    ASSERT_GE(props.length, 28u);
    // id 9 "alice" (5 + 7 rounded to 12), id 10 the realm (13 + 7 to 20).
    std::uint16_t h[3];
    // Each record starts with three 16-bit values in host order: the id, the size of the whole
    // record and the text length without terminator. They are copied out because the buffer need
    // not be aligned. For alice the size is 6 + 5 + 1 = 12, so the next record starts at offset 12
    // and its text at 12 + 6 = 18.
    std::memcpy(h, p, 6);
    EXPECT_EQ(h[0], 9);
    EXPECT_EQ(h[1], 12);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 6), h[2]), "alice");
    std::memcpy(h, p + 12, 6);
    EXPECT_EQ(h[0], 10);
    EXPECT_EQ(h[1], 20);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 18), h[2]), kRealm);
    gssp_release_buffer(nullptr, &props);
  }

  static inline std::string s_dir, s_skip;
  // Stays -1 until the KDC has been started, which is what TearDownTestSuite relies on.
  static inline pid_t s_kdc = -1;
  qxgss_ctx_id_t m_ctx = nullptr;
  qxgss_cred_id_t m_cred = nullptr;
  qxgss_name_t m_target = nullptr;
};

TEST_F(KdcRealm, TicketFromAPasswordWithExtraLogonData) {
  ASSERT_EQ(kinit(kPassword), 0);
  OM_uint32 minor = 0;
  OM_uint32 major = acquire(std::string("alice@") + kRealm + " user=\"Bob Smith\" profile=sales", &minor);
  ASSERT_EQ(major, GSS_S_COMPLETE) << statusText(major, minor);
  // The value with a blank comes back in quotes, and the principal does not appear in what the
  // gateway receives.
  logon(2, "user=\"Bob Smith\" profile=sales ");
}

TEST_F(KdcRealm, ExistingCredentialCacheAsTheDefaultCredential) {
  ASSERT_EQ(kinit(kPassword), 0);
  OM_uint32 minor = 0;
  OM_uint32 major = acquire("user=carol", &minor);  // no principal: the cache's own
  // Without a principal the name transform yields no name, so the ticket that kinit left in the
  // cache decides who logs on, here alice. The user attribute still reaches the peer.
  ASSERT_EQ(major, GSS_S_COMPLETE) << statusText(major, minor);
  logon(2, "user=carol ");
}

TEST_F(KdcRealm, GatewayThatDoesNotWantLogonData) {
  ASSERT_EQ(kinit(kPassword), 0);
  OM_uint32 minor = 0;
  // A null name also selects the default credential, this time with no logon data to send.
  ASSERT_EQ(gssp2gss_acquire_cred(&minor, nullptr, 0, nullptr, 1, &m_cred, nullptr, nullptr), GSS_S_COMPLETE);
  logon(0, "");
}

TEST_F(KdcRealm, WrongPasswordLeavesNoTicket) {
  // Earlier tests leave a ticket for alice in the shared cache; without removing it the acquire
  // below would succeed.
  run("/usr/bin/kdestroy >/dev/null 2>&1");
  EXPECT_NE(kinit("not-the-password"), 0);
  std::ifstream log(s_dir + "/kinit.log");
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("Password incorrect"), std::string::npos) << all;
  OM_uint32 minor = 0;
  OM_uint32 major = acquire(std::string("alice@") + kRealm, &minor);
  // The mask drops the supplementary bits in the lower half and keeps the error fields, so extra
  // information bits do not fail the comparison.
  EXPECT_EQ(major & 0xffff0000u, GSS_S_NO_CRED) << statusText(major, minor);
  const std::string text = statusText(major, minor);
  EXPECT_NE(text.find("Can't find client principal alice@TEST.CORVANTA"), std::string::npos) << text;
  EXPECT_EQ(m_cred, nullptr);
}

TEST_F(KdcRealm, UnknownPrincipalAndUnknownService) {
  ASSERT_EQ(kinit(kPassword), 0);
  OM_uint32 minor = 0;
  // The cache holds a ticket for alice only, so another principal is refused already at this
  // point, before any context exists.
  OM_uint32 major = acquire(std::string("nobody@") + kRealm, &minor);
  EXPECT_TRUE(GSS_ERROR(major));
  EXPECT_EQ(m_cred, nullptr);
  EXPECT_NE(statusText(major, minor).find("nobody@TEST.CORVANTA"), std::string::npos) << statusText(major, minor);

  ASSERT_EQ(acquire(std::string("alice@") + kRealm, &minor), GSS_S_COMPLETE);
  Bytes out;
  // Here the credential is good and the target is not: the KDC does not know the service, so the
  // very first step fails and leaves no context behind.
  major = step({}, &out, &minor, "unknown.test.corvanta");
  EXPECT_TRUE(GSS_ERROR(major));
  EXPECT_EQ(m_ctx, nullptr);
  const std::string text = statusText(major, minor);
  EXPECT_NE(text.find("not found in Kerberos database"), std::string::npos) << text;
}

// The way the driver logs on: through the security library's public
// interface, which picks the mechanism by its OID and puts the trailer
// naming it behind the first token.
TEST_F(KdcRealm, ThroughThePublicInterface) {
  ASSERT_EQ(kinit(kPassword), 0);
  OM_uint32 minor = 0;
  qxgss_OID krb5 = nullptr;
  ASSERT_EQ(gssp_mechstr_to_oid(&minor, "KRB5", &krb5), GSS_S_COMPLETE);
  std::string logon = std::string("alice@") + kRealm + " profile=ops";
  qxgss_buffer_desc text{logon.size(), logon.data()};
  qxgss_name_t desired = nullptr;
  ASSERT_EQ(qxgss_import_name(&minor, &text, GSS_C_NT_QVEL_MECHDATA_UTF8, &desired), GSS_S_COMPLETE);
  qxgss_OID_set mechs = nullptr;
  ASSERT_EQ(qxgss_create_empty_oid_set(&minor, &mechs), GSS_S_COMPLETE);
  // The set restricts the credential to Kerberos; the same OID is passed again when the context is
  // set up.
  ASSERT_EQ(qxgss_add_oid_set_member(&minor, krb5, &mechs), GSS_S_COMPLETE);
  qxgss_cred_id_t cred = nullptr;
  OM_uint32 major = qxgss_acquire_cred(&minor, desired, 0, mechs, 1, &cred, nullptr, nullptr);
  ASSERT_EQ(major, GSS_S_COMPLETE) << statusText(major, minor);
  std::string spn = std::string("CORVANTA/") + kHost;
  qxgss_buffer_desc spnText{spn.size(), spn.data()};
  qxgss_name_t target = nullptr;
  ASSERT_EQ(qxgss_import_name(&minor, &spnText, GSS_C_NT_HOSTBASED_SERVICE, &target), GSS_S_COMPLETE);

  Peer peer({"/usr/bin/python3", CVT_SOURCE_DIR "/tests/unit/peers/krb5_acceptor.py", "2"});
  qxgss_ctx_id_t ctx = nullptr;
  qxgss_buffer_desc empty{0, nullptr}, out{0, nullptr};
  OM_uint32 flags = 0;
  major = qxgss_init_sec_context(&minor, cred, &ctx, target, krb5, 0x30, 0, nullptr, &empty, nullptr, &out, &flags,
                                 nullptr);
  ASSERT_EQ(major, GSS_S_CONTINUE_NEEDED) << statusText(major, minor);
  peer.send(bytesOf(out));
  qxgss_release_buffer(&minor, &out);
  std::string reply = peer.line();
  ASSERT_EQ(reply.rfind("error", 0), std::string::npos) << reply;
  Bytes in = unhex(reply);
  qxgss_buffer_desc input{in.size(), in.data()};
  // Continues the context begun above, so ctx, credential, target and mechanism have to be the
  // same as in the first call.
  major = qxgss_init_sec_context(&minor, cred, &ctx, target, krb5, 0x30, 0, nullptr, &input, nullptr, &out, &flags,
                                 nullptr);
  ASSERT_EQ(major, GSS_S_COMPLETE) << statusText(major, minor);
  EXPECT_EQ(peer.line(), std::string("initiator alice@") + kRealm);
  // The completing call yields one more token, the logon data, because the peer was started with
  // 2.
  peer.send(bytesOf(out));
  qxgss_release_buffer(&minor, &out);
  const std::string want = "profile=ops ";
  EXPECT_EQ(peer.line(), "logdata " + hexOf(Bytes(want.begin(), want.end())));
  std::string ping = "ping";
  qxgss_buffer_desc msg{ping.size(), ping.data()};
  int conf = 0;
  ASSERT_EQ(qxgss_wrap(&minor, ctx, 1, 0, &msg, &conf, &out), GSS_S_COMPLETE);
  peer.send(bytesOf(out));
  qxgss_release_buffer(&minor, &out);
  EXPECT_EQ(peer.line(), "message " + hexOf(Bytes{'p', 'i', 'n', 'g'}));
  // Reads the peer's wrapped reply and drops it; unwrapping is covered by the tests that call the
  // mechanism directly.
  peer.line();

  qxgss_delete_sec_context(&minor, &ctx, nullptr);
  qxgss_release_name(&minor, &target);
  qxgss_release_name(&minor, &desired);
  qxgss_release_cred(&minor, &cred);
  qxgss_release_oid_set(&minor, &mechs);
}

}  // namespace
