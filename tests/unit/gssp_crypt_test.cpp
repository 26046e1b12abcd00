// In-memory protection of secrets, the whole-file locks and the shape of
// the mechanism function table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qxgss/gssp_crypt.h"
#include "qxgss/gsspport.h"
#include "qxgss/qxgss_ftn_table.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the bytes and frees the library's buffer, which the caller owns. The descriptor is reset
// so that it can serve as an output again.
Bytes take(qxgss_buffer_desc& b) {
  Bytes out(static_cast<unsigned char*>(b.value), static_cast<unsigned char*>(b.value) + b.length);
  std::free(b.value);
  b.value = nullptr;
  b.length = 0;
  return out;
}

// The parameter is a copy because the descriptor needs a writable pointer. EXPECT is used since
// gtest's ASSERT macros can't return from a function that yields a value.
Bytes encipher(std::string s) {
  qxgss_buffer_desc in{s.size(), s.data()}, out{};
  OM_uint32 minor = 0;
  EXPECT_EQ(gssp_encrypt_buffer(&minor, &in, &out), GSS_S_COMPLETE) << std::hex << minor;
  return take(out);
}

std::string decipher(Bytes b) {
  qxgss_buffer_desc in{b.size(), b.data()}, out{};
  OM_uint32 minor = 0;
  EXPECT_EQ(gssp_decrypt_buffer(&minor, &in, &out), GSS_S_COMPLETE) << std::hex << minor;
  Bytes p = take(out);
  return std::string(p.begin(), p.end());
}

}  // namespace

// Runs first: before gssp_crypt_init there is no protection context.
TEST(GsspCrypt, ArgumentRulesAndNoContext) {
  OM_uint32 minor = 0;
  char sz[] = "secret";
  // The length 6 leaves out the terminating zero.
  qxgss_buffer_desc in{6, sz}, out{}, empty{};
  // The arguments are valid here, so the failure comes from the missing protection context alone.
  EXPECT_EQ(gssp_encrypt_buffer(&minor, &in, &out), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe10000c5u);
  EXPECT_EQ(gssp_decrypt_buffer(&minor, &in, &out), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe10000c5u);
  // No input and no output wanted: there is nothing to do, and that counts as success even without
  // a context.
  EXPECT_EQ(gssp_encrypt_buffer(&minor, nullptr, nullptr), GSS_S_COMPLETE);
  EXPECT_EQ(gssp_encrypt_buffer(&minor, &empty, nullptr), GSS_S_COMPLETE);
  // Once an output is asked for, the same empty input is a read error. The code is 0xc3 and not
  // 0xc5, so arguments are judged before the context.
  EXPECT_EQ(gssp_encrypt_buffer(&minor, &empty, &out), GSS_S_CALL_INACCESSIBLE_READ);
  EXPECT_EQ(minor, 0xe10000c3u);
  EXPECT_EQ(gssp_encrypt_buffer(&minor, nullptr, &out), GSS_S_CALL_INACCESSIBLE_READ);
  EXPECT_EQ(minor, 0xe10000c3u);
  EXPECT_EQ(gssp_encrypt_buffer(&minor, &in, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);
  EXPECT_EQ(minor, 0xe10000c3u);
  EXPECT_EQ(gssp_decrypt_buffer(&minor, &in, nullptr), GSS_S_CALL_INACCESSIBLE_WRITE);
  EXPECT_EQ(minor, 0xe10000c4u);
  // None of the refused calls left a buffer behind that would need freeing.
  EXPECT_EQ(out.value, nullptr);
}

TEST(GsspCrypt, RoundTripsAndNeverReusesAKeystream) {
  OM_uint32 minor = 0;
  ASSERT_EQ(gssp_crypt_init(&minor), GSS_S_COMPLETE) << std::hex << minor;
  // A second initialisation is accepted, so each test may call it without knowing what ran before.
  ASSERT_EQ(gssp_crypt_init(&minor), GSS_S_COMPLETE);
  // The lengths sit around the 16-byte block. Padding adds 1 to 16 bytes: 15 bytes give 16 + 16 =
  // 32, but 16 bytes need a whole extra block and give 16 + 32 = 48. An empty secret still takes
  // 32.
  for (const std::string& s : {std::string(), std::string("p"), std::string(15, 'a'), std::string(16, 'b'),
                               std::string(17, 'c'), std::string(1000, 'd')}) {
    const Bytes e = encipher(s);
    // IV, then the padded ciphertext.
    EXPECT_EQ(e.size(), 16 + (s.size() + 16) / 16 * 16) << s.size();
    EXPECT_EQ(decipher(e), s);
  }
  // The same secret twice: different bytes. Two secrets of one length:
  // their ciphertexts xor to something other than the plaintexts' xor,
  // which one shared keystream would give.
  const std::string p1 = "password-one-0123456789", p2 = "PASSWORD-TWO-abcdefghij";
  const Bytes a = encipher(p1), b = encipher(p1), c = encipher(p2);
  EXPECT_NE(a, b);
  size_t nSame = 0;
  // Index 16 is the first byte after the IV. Each position where the xor of the ciphertexts equals
  // the xor of the plaintexts is counted.
  for (size_t i = 0; i < p1.size(); ++i)
    if ((a[16 + i] ^ c[16 + i]) == static_cast<unsigned char>(p1[i] ^ p2[i])) ++nSame;
  // A shared keystream would match at all 23 positions. Single matches can happen by chance, so up
  // to 10 are allowed.
  EXPECT_LT(nSame, p1.size() / 2);
  EXPECT_EQ(decipher(c), p2);
}

TEST(GsspCrypt, DamagedOrShortCiphertextIsRefusedAndLeavesZeros) {
  ASSERT_EQ(gssp_crypt_init(nullptr), GSS_S_COMPLETE);
  OM_uint32 minor = 0;
  // Three bytes are padded to one block, so with the IV this is 32 bytes.
  Bytes e = encipher("abc");
  // Flip the last byte: the pad check fails and the output is zeroed.
  e.back() ^= 0x5a;
  qxgss_buffer_desc in{e.size(), e.data()}, out{};
  EXPECT_EQ(gssp_decrypt_buffer(&minor, &in, &out), GSS_S_FAILURE);
  EXPECT_TRUE(minor == 0xe4000116u || minor == 0xe4000117u) << std::hex << minor;
  ASSERT_NE(out.value, nullptr);
  // A failed decryption still hands out a buffer, as long as the whole input (32 bytes, not 3) and
  // all zeros. The caller has to free it like any other; take() does so here.
  EXPECT_EQ(take(out), Bytes(e.size(), 0));
  // Shorter than the IV, so it is refused with the code for bad arguments.
  Bytes shortOne(10, 1);
  qxgss_buffer_desc s{shortOne.size(), shortOne.data()};
  EXPECT_EQ(gssp_decrypt_buffer(&minor, &s, &out), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe10000c4u);
  // An IV with no ciphertext behind it. Even an empty secret enciphers to 32 bytes, so this can't
  // be a valid result, and it has a code of its own.
  Bytes ivOnly(16, 1);
  qxgss_buffer_desc s2{ivOnly.size(), ivOnly.data()};
  EXPECT_EQ(gssp_decrypt_buffer(&minor, &s2, &out), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0xe4000112u);
  // take() set the pointer to null earlier, so this frees only what the last two calls may have
  // left.
  std::free(out.value);
}

TEST(GsspFileLock, WholeFileLocksConflictAcrossProcesses) {
  char szPath[] = "/tmp/gssp_lock_XXXXXX";
  // mkstemp writes the real name into szPath, which the child and the final unlink both use.
  const int fd = mkstemp(szPath);
  ASSERT_GE(fd, 0);
  OM_uint32 minor = 0;
  // Whether another process could take a lock of this type right now.
  auto othersCanLock = [&](short type) {
    // These locks belong to a process, so a second request from this one would not conflict with
    // its own lock. A child process has to ask.
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd2 = open(szPath, O_RDWR);
      // Start and length are zero, which with SEEK_SET covers the whole file, however long it
      // grows.
      struct flock fl {};
      fl.l_type = type;
      fl.l_whence = SEEK_SET;
      // F_SETLK fails at once instead of waiting. _exit skips the exit handlers inherited from the
      // test program, and the child's lock ends with the process.
      _exit(fcntl(fd2, F_SETLK, &fl) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  ASSERT_EQ(gssp_lock_file_exclusive(&minor, fd), GSS_S_COMPLETE);
  EXPECT_EQ(minor, 0x21000064u);
  // An exclusive lock keeps out readers too, so testing with the weaker lock type is enough.
  EXPECT_FALSE(othersCanLock(F_RDLCK));
  ASSERT_EQ(gssp_unlock_file(&minor, fd), GSS_S_COMPLETE);
  EXPECT_TRUE(othersCanLock(F_WRLCK));
  ASSERT_EQ(gssp_lock_file_shared(&minor, fd), GSS_S_COMPLETE);
  // A shared lock admits other readers but no writer.
  EXPECT_TRUE(othersCanLock(F_RDLCK));
  EXPECT_FALSE(othersCanLock(F_WRLCK));
  ASSERT_EQ(gssp_unlock_file(&minor, fd), GSS_S_COMPLETE);
  close(fd);
  unlink(szPath);
  // A closed descriptor: the system's error number in the minor status.
  EXPECT_EQ(gssp_lock_file_shared(&minor, fd), GSS_S_FAILURE);
  EXPECT_EQ(minor, 0x20800000u | EBADF);
}

TEST(QxgssFtnTable, SlotsKeepTheirFixedOrder) {
  EXPECT_EQ(QXGSS_FTN_TABLE_VERSION, 1u);
  // Entry 0 names the version field, so an index into ftn_name equals the slot number.
  EXPECT_STREQ(ftn_name[0], "version");
  EXPECT_STREQ(ftn_name[1], "acquire_cred");
  EXPECT_STREQ(ftn_name[11], "init_sec_context");
  EXPECT_STREQ(ftn_name[20], "wrap");
  EXPECT_STREQ(ftn_name[21], "unwrap");
  EXPECT_STREQ(ftn_name[35], "display_status");
  EXPECT_STREQ(ftn_name[45], "terminate");
  EXPECT_STREQ(ftn_name[59], "qop_string_to_int");
  EXPECT_STREQ(ftn_name[62], "inquire_mech_oid");
  // Slot N sits N - 1 pointers after the first slot.
  const size_t first = offsetof(qxgss_ftn_table_struct, ftn_gssp_acquire_cred);
  // init_sec_context is slot 11, hence ten pointers after slot 1.
  EXPECT_EQ(offsetof(qxgss_ftn_table_struct, ftn_gssp_init_sec_context), first + 10 * sizeof(void*));
  EXPECT_EQ(offsetof(qxgss_ftn_table_struct, ftn_gssp_wrap), first + 19 * sizeof(void*));
  EXPECT_EQ(offsetof(qxgss_ftn_table_struct, ftn_gssp_unwrap), first + 20 * sizeof(void*));
  EXPECT_EQ(offsetof(qxgss_ftn_table_struct, ftn_gssp_inquire_mech_oid), first + 61 * sizeof(void*));
  // The 62 slots fill the rest of the structure; a slot added or removed changes this size.
  EXPECT_EQ(sizeof(qxgss_ftn_table_struct), first + 62 * sizeof(void*));
  // A table of version 1 with every slot empty.
  qxgss_ftn_table_struct table{};
  table.gssp_version = QXGSS_FTN_TABLE_VERSION;
  EXPECT_EQ(table.ftn_gssp_wrap, nullptr);
}
