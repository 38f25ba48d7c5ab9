/*
 * Tests a session store that keeps one record in an encrypted file, falls back to memory when no
 * key storage is available, and reports a mode of "memory", "encrypted" or "locked". The expected
 * file layout is rebuilt here by hand with OpenSSL: 20 bytes of magic ending in a zero byte, a
 * 12-byte nonce, the AES-256-GCM ciphertext of the JSON encoding, and a 16-byte tag, with the
 * magic as additional authenticated data. An in-memory key provider and a fault-injecting file
 * system drive the store into missing, failing, short-key and locked states. The tests then check
 * which errors come back, when the provider is asked, and that a file the store could not read is
 * left byte for byte as it was. Other tests cover temporary files, killed saves, size caps, the
 * still-valid callback and concurrent callers.
 */
#include "core/foundation/sessionstore.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/fixtures.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Written out here rather than taken from the header, so that a wrong
// constant there shows up.
const std::string kMagic = std::string("KESTRUNE-SESSION-V2") + '\0';

// Fills n bytes from OpenSSL's generator; a generator failure is recorded as a test failure but
// the zero-filled string is still returned.
std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)), 1);
  return out;
}

// AES-256-GCM on its own, through OpenSSL's one-call initialisers (the store
// goes through the older ctrl calls), for building and opening files by hand.
std::optional<std::string> gcm(bool encrypt, std::string_view input, std::string_view key,
                               std::string_view nonce, std::string_view aad, std::string* tag) {
  // AES-256 needs a 32-byte key and GCM's standard nonce is 12 bytes; any other size gives nullopt
  // before OpenSSL is touched.
  if (key.size() != 32 || nonce.size() != 12) return std::nullopt;
  // The deleter frees the cipher context on every early return below.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if (EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_gcm(), k, iv, encrypt ? 1 : 0, nullptr) != 1) {
    return std::nullopt;
  }
  int len = 0;
  // An update with a null output buffer feeds only the additional data, here the magic, so a file
  // whose header changes no longer authenticates.
  if (EVP_CipherUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                       static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  // GCM writes as many bytes as it reads, so 16 bytes of slack are enough; the resize below trims
  // to what was actually written.
  std::string out(input.size() + 16, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1) {
    return std::nullopt;
  }
  int total = len;
  // When decrypting, the expected tag must be set before the final call, which checks it and fails
  // on a mismatch, giving nullopt; tag must point to 16 bytes here.
  if (!encrypt &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag->data()) != 1) {
    return std::nullopt;
  }
  if (EVP_CipherFinal_ex(ctx.get(), dst + total, &len) != 1) return std::nullopt;
  total += len;
  out.resize(static_cast<size_t>(total));
  // The tag only exists once the final call has run, so encryption reads it last.
  if (encrypt) {
    tag->assign(16, '\0');
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag->data()) != 1) return std::nullopt;
  }
  return out;
}

// Builds magic, nonce, ciphertext and tag in that order; the default nonce is drawn again on each
// call, so two seals of the same text differ. Example: "{}" seals to 20 + 12 + 2 + 16 = 50 bytes.
std::string sealByHand(std::string_view plaintext, std::string_view key,
                       std::string nonce = randomBytes(12)) {
  std::string tag;
  std::optional<std::string> body = gcm(true, plaintext, key, nonce, kMagic, &tag);
  EXPECT_TRUE(body.has_value());
  // A failed encryption still yields a header-and-tag-shaped string, after the failed expectation
  // has been recorded.
  return kMagic + nonce + body.value_or("") + tag;
}

// The plaintext of a file as the layout describes it, or nothing.
std::optional<std::string> openByHand(std::string_view file, std::string_view key) {
  // 48 is 20 bytes of magic, 12 of nonce and 16 of tag, so a shorter file or a different magic is
  // refused without decrypting.
  if (file.size() < 48 || file.substr(0, 20) != kMagic) return std::nullopt;
  std::string tag(file.substr(file.size() - 16));
  // The nonce sits at offsets 20 to 31 and the ciphertext runs from 32 up to the last 16 bytes,
  // which are the tag.
  return gcm(false, file.substr(32, file.size() - 48), key, file.substr(20, 12), kMagic, &tag);
}

using fixtures::ReadFile;

using fixtures::WriteFile;

// Lists the entry names of one directory, not its subdirectories; tests use it to show that no
// temporary file is left beside the session file.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Gives the application code carried by an error, or a default-built code when the error carries
// none, so the comparison with a wanted code fails.
ErrorCode AppCode(const Error& err) {
  const AppError* app = err.FindApp();
  return app ? app->Code : ErrorCode();
}

// Token, generation and TimeUpper all depend on n, so comparing a loaded record with Record(n)
// tells which save it came from.
Persisted Record(int n) {
  Persisted p;
  p.SchemaVersion = 1;
  p.ProductID = "kestrune-network";
  p.Environment = "production";
  p.Session = Session{"u-1001", "user@example.com", "token-" + std::to_string(n), "generation-" + std::to_string(n)};
  p.Restrictions = {"NO_SERVICE"};
  p.TimeUpper = 1768465900000 + n;
  return p;
}

// Comparisons of decrypted files against this string assume that the same record always encodes to
// the same bytes.
std::string Encoded(const Persisted& p) {
  Result<std::string> e = EncodeJSON(p);
  EXPECT_TRUE(e);
  return e.value_or("");
}

// Key storage in memory. "working" keeps one key and makes it on request;
// the other behaviours fail every call or hand out a key of the wrong length.
class FakeKeys final : public KeyProvider {
 public:
  // Working hands out one stored key; the others fail every call in different ways or return a
  // 16-byte key.
  enum class Behaviour { Working, Unavailable, WrappedUnavailable, OtherError, ShortKey };

  explicit FakeKeys(Behaviour b = Behaviour::Working) : behaviour_(b) {}

  // Counts the call under the lock before the switch, so failing calls are counted too. Working
  // without a key fails as storage unavailable when create is false, and makes and keeps 32 random
  // bytes when it is true.
  Result<std::string> Key(bool create) override {
    std::lock_guard lock(mu_);
    // A missing map entry starts at zero, so each flag's count begins at 0.
    ++calls_[create];
    switch (behaviour_) {
      case Behaviour::Unavailable:
        return Fail(Error::KeyStorageUnavailable());
      case Behaviour::WrappedUnavailable:
        return Fail(Error::Wrap("keychain", Error::KeyStorageUnavailable()));
      case Behaviour::OtherError:
        // The same words, but not the error itself.
        return Fail(Error::Other(ErrorKind::Internal, "system key storage unavailable"));
      case Behaviour::ShortKey:
        return std::string(16, 'k');
      case Behaviour::Working:
        break;
    }
    if (key_.empty()) {
      if (!create) return Fail(Error::KeyStorageUnavailable());
      key_ = randomBytes(32);
    }
    return key_;
  }

  // Changes behaviour while keeping the key, so a test can lock a store and later let it open the
  // same file.
  void Set(Behaviour b) {
    std::lock_guard lock(mu_);
    behaviour_ = b;
  }
  // Replaces the key as if the key storage had changed it, or seeds one before any file exists.
  void SetKey(std::string key) {
    std::lock_guard lock(mu_);
    key_ = std::move(key);
  }
  std::string Stored() {
    std::lock_guard lock(mu_);
    return key_;
  }
  int Calls(bool create) {
    std::lock_guard lock(mu_);
    return calls_[create];
  }

 private:
  // Guards every member, because the concurrency test calls the provider from several threads.
  std::mutex mu_;
  Behaviour behaviour_;
  std::string key_;
  std::map<bool, int> calls_;
};

using Behaviour = FakeKeys::Behaviour;

// Each test gets its own fresh temporary directory; the session file lives under a "data"
// directory that does not exist yet, so the first save must create it.
class StoreSecure : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why it is given the string's own
    // buffer.
    std::string tmpl = (fs::temp_directory_path() / "kestrune-session-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    file_ = root_ + "/data/session.v2.enc";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps teardown from throwing if the directory is already gone.
    fs::remove_all(root_, ec);
  }

  // Each call builds a new store on the same path with no memory of earlier stores, which stands
  // in for a restart.
  std::unique_ptr<SecureStore> Store(std::shared_ptr<KeyProvider> provider) {
    return NewSecureStore(file_, std::move(provider));
  }

  std::string root_;
  std::string file_;
};

// A fatal assertion inside this helper only leaves the helper, so the calling test goes on.
void expectRecord(const Result<std::optional<Persisted>>& got, const std::optional<Persisted>& want) {
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, want);
}

// Checks that the operation failed and carries the given application code, printing the error's
// text otherwise.
void expectCode(const Status& st, std::string_view code) {
  ASSERT_FALSE(st);
  EXPECT_EQ(AppCode(st.error()), code) << st.error().Text();
}

void expectCode(const Result<std::optional<Persisted>>& got, std::string_view code) {
  ASSERT_FALSE(got);
  EXPECT_EQ(AppCode(got.error()), code) << got.error().Text();
}

// ---------------------------------------------------------------------------

// Without a file there is no key to read: the first load leaves the key
// storage alone (a desktop without a login keyring would ask the user for a
// new keyring's password at start), and the first save makes the key.
TEST_F(StoreSecure, FirstLoadLeavesTheKeyStorageAloneAndSaveMakesTheKeyAndTheLayout) {
  auto keys = std::make_shared<FakeKeys>();
  auto store = Store(keys);
  // Before any key has been obtained the store reports "memory".
  EXPECT_EQ(store->Mode(), "memory");

  expectRecord(store->Load(), std::nullopt);
  expectRecord(store->Load(), std::nullopt);
  // Two loads without a file must not ask the provider at all, neither to read nor to create.
  EXPECT_EQ(keys->Calls(true), 0);
  EXPECT_EQ(keys->Calls(false), 0);
  EXPECT_TRUE(keys->Stored().empty());
  EXPECT_EQ(store->Mode(), "memory");
  EXPECT_FALSE(fs::exists(file_));

  const Persisted r = Record(1);
  ASSERT_TRUE(store->Save(r));
  // The first save is the single call that may create the key.
  EXPECT_EQ(keys->Calls(true), 1);
  ASSERT_EQ(keys->Stored().size(), 32u);
  EXPECT_EQ(store->Mode(), "encrypted");
  const std::string plain = Encoded(r);
  const std::optional<std::string> file = ReadFile(file_);
  ASSERT_TRUE(file.has_value());
  // GCM keeps the length, so the file is 32 bytes of header, the plaintext, and a 16-byte tag; a
  // 100-byte encoding gives a 148-byte file.
  EXPECT_EQ(file->size(), 32 + plain.size() + 16);
  EXPECT_EQ(file->substr(0, 20), kMagic);
  EXPECT_EQ(openByHand(*file, keys->Stored()), plain);
  struct stat st{};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // Only the owner may read or write the file; the mask also covers setuid, setgid and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The temporary file used for writing must be gone after the save.
  EXPECT_EQ(Names(root_ + "/data"), std::set<std::string>{"session.v2.enc"});

  // A file sealed by hand is read as well: the format is all there is.
  WriteFile(file_, sealByHand(Encoded(Record(2)), keys->Stored()));
  // A new store reads a file it did not write itself, so the layout alone decides what it can
  // open.
  auto reopened = Store(keys);
  expectRecord(reopened->Load(), Record(2));
  EXPECT_EQ(reopened->Mode(), "encrypted");
}

TEST_F(StoreSecure, EveryOperationThatNeedsAKeyAsksTheProviderAndKeepsNoKey) {
  auto keys = std::make_shared<FakeKeys>();
  auto store = Store(keys);
  // Every later call that needs the key is counted by its create flag.
  expectRecord(store->Load(), std::nullopt);  // no file: not asked
  ASSERT_TRUE(store->Save(Record(1)));         // create
  expectRecord(store->Load(), Record(1));      // existing only
  ASSERT_TRUE(store->Clear());                 // existing only
  EXPECT_EQ(keys->Calls(true), 1);
  // The two non-creating calls are the Load and the Clear after the save.
  EXPECT_EQ(keys->Calls(false), 2);
  // Once a key was had, a load without a file still counts as encrypted.
  expectRecord(store->Load(), std::nullopt);
  EXPECT_EQ(store->Mode(), "encrypted");
  EXPECT_EQ(keys->Calls(true), 1);

  // A new key is used by the next save at once; the old file no longer opens.
  ASSERT_TRUE(store->Save(Record(2)));
  const std::string firstKey = keys->Stored();
  keys->SetKey(randomBytes(32));
  // A key that does not open the existing file locks the store rather than replacing the file.
  expectCode(store->Load(), kStorageLocked);
  EXPECT_EQ(store->Mode(), "locked");
  // Giving the old key back opens the file on the next load, with no Clear needed.
  keys->SetKey(firstKey);
  expectRecord(store->Load(), Record(2));
  EXPECT_EQ(store->Mode(), "encrypted");
  const std::string secondKey = randomBytes(32);
  keys->SetKey(secondKey);
  ASSERT_TRUE(store->Save(Record(3)));
  // The save after the key changed is sealed with the new key, so the store must not reuse a key
  // from an earlier call.
  EXPECT_EQ(openByHand(ReadFile(file_).value_or(""), secondKey), Encoded(Record(3)));
}

TEST_F(StoreSecure, WithoutKeyStorageRecordsLiveInMemory) {
  // Three ways of having no key storage, which should all give a store that only lives in memory.
  struct Case {
    const char* name;
    std::shared_ptr<KeyProvider> provider;
  } cases[] = {
      {"no provider", nullptr},
      {"unavailable", std::make_shared<FakeKeys>(Behaviour::Unavailable)},
      {"unavailable, wrapped", std::make_shared<FakeKeys>(Behaviour::WrappedUnavailable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Store(c.provider);
    expectRecord(store->Load(), std::nullopt);
    EXPECT_EQ(store->Mode(), "memory");
    ASSERT_TRUE(store->Save(Record(1)));
    ASSERT_TRUE(store->Save(Record(2)));
    EXPECT_EQ(store->Mode(), "memory");
    // In memory mode nothing is written, not even the data directory.
    EXPECT_FALSE(fs::exists(root_ + "/data"));
    expectRecord(store->Load(), Record(2));
    // A record that breaks its rules is not kept either.
    Persisted bad = Record(3);
    // A record that fails validation is refused with STORAGE_FAILED, and the record saved before
    // it stays in memory.
    bad.Session.Email = "not an address";
    expectCode(store->Save(bad), kStorageFailed);
    expectRecord(store->Load(), Record(2));
    ASSERT_TRUE(store->Clear());
    expectRecord(store->Load(), std::nullopt);
    EXPECT_EQ(store->Mode(), "memory");
  }
}

TEST_F(StoreSecure, OtherProviderFailuresAreStorageFailed) {
  // Unlike storage being unavailable, these failures are not a reason to fall back to memory, so
  // the save fails and keeps nothing.
  for (Behaviour b : {Behaviour::OtherError, Behaviour::ShortKey}) {
    SCOPED_TRACE(static_cast<int>(b));
    auto keys = std::make_shared<FakeKeys>(b);
    auto store = Store(keys);
    // Without a file the load succeeds and does not touch the failing provider.
    expectRecord(store->Load(), std::nullopt);
    EXPECT_EQ(store->Mode(), "memory");
    expectCode(store->Save(Record(1)), kStorageFailed);
    EXPECT_EQ(store->Mode(), "memory");
    EXPECT_FALSE(fs::exists(root_ + "/data"));
    expectRecord(store->Load(), std::nullopt);
  }
}

TEST_F(StoreSecure, FilesThatCannotBeOpenedLockTheStoreUntilCleared) {
  const std::string key = randomBytes(32);
  const std::string good = sealByHand(Encoded(Record(1)), key);
  // Returns a copy of the good file with the bits in mask flipped at one offset. Offsets 3 and 19
  // fall in the magic, 25 in the nonce, 40 in the ciphertext, and the last byte in the tag.
  const auto flipped = [&](size_t at, unsigned char bits) {
    std::string f = good;
    f[at] = static_cast<char>(f[at] ^ bits);
    return f;
  };
  std::string oldVersion = Encoded(Record(1));
  // The 17 characters replaced are "schemaVersion":1 with its quotes and colon, so only the
  // version number changes.
  oldVersion.replace(oldVersion.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":2");
  std::string unknownMember = Encoded(Record(1));
  // Position 1 is just after the opening brace, so the extra member comes first in the object.
  unknownMember.insert(1, R"("extra":true,)");

  struct Case {
    const char* name;
    std::string file;
    Behaviour provider;
  } cases[] = {
      {"magic changed in one byte", flipped(3, 0x20), Behaviour::Working},
      {"magic's zero byte changed", flipped(19, 0x01), Behaviour::Working},
      {"nonce changed", flipped(25, 0x01), Behaviour::Working},
      {"ciphertext changed", flipped(40, 0x01), Behaviour::Working},
      {"tag changed in one bit", flipped(good.size() - 1, 0x80), Behaviour::Working},
      {"tag cut off", good.substr(0, good.size() - 16), Behaviour::Working},
      {"another key", sealByHand(Encoded(Record(1)), randomBytes(32)), Behaviour::Working},
      {"schemaVersion 2", sealByHand(oldVersion, key), Behaviour::Working},
      {"unknown member", sealByHand(unknownMember, key), Behaviour::Working},
      {"not JSON", sealByHand("{", key), Behaviour::Working},
      {"31 bytes starting with the magic", kMagic + std::string(11, 'n'), Behaviour::Working},
      {"header only", kMagic + std::string(12, 'n'), Behaviour::Working},
      {"magic alone", kMagic, Behaviour::Working},
      {"19 bytes", kMagic.substr(0, 19), Behaviour::Working},
      {"empty", "", Behaviour::Working},
      {"no key storage", good, Behaviour::Unavailable},
      {"other provider error", good, Behaviour::OtherError},
      {"16-byte key", good, Behaviour::ShortKey},
  };
  // Every case is a file the store finds but cannot open, and each must lock the store until it is
  // cleared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = std::make_shared<FakeKeys>(c.provider);
    // The provider holds the key of the good file even when its behaviour makes it refuse to hand
    // it out.
    keys->SetKey(key);
    WriteFile(file_, c.file);
    auto store = Store(keys);

    expectCode(store->Load(), kStorageLocked);
    EXPECT_EQ(store->Mode(), "locked");
    expectCode(store->Load(), kStorageLocked);
    expectCode(store->Save(Record(2)), kStorageLocked);
    // A still-valid check that answers false must win over the lock, so the cancel check comes
    // before the locked check.
    expectCode(store->Save(Record(2), [] { return false; }), kCancelled);  // the check comes first
    // Neither locked loads nor refused saves may touch the file or leave a temporary one.
    EXPECT_EQ(ReadFile(file_), c.file);
    EXPECT_EQ(Names(root_ + "/data"), std::set<std::string>{"session.v2.enc"});

    keys->Set(Behaviour::Working);
    // Clear deletes the unreadable file and ends the lock; afterwards the store counts as
    // encrypted because a key is available.
    ASSERT_TRUE(store->Clear());
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_EQ(store->Mode(), "encrypted");
    ASSERT_TRUE(store->Save(Record(2)));
    // The new file is sealed with the provider's key and matches the layout.
    EXPECT_EQ(openByHand(ReadFile(file_).value_or(""), key), Encoded(Record(2)));
    expectRecord(store->Load(), Record(2));
  }
}

// The key storage being unavailable with a file present locks the store rather than falling back
// to memory.
TEST_F(StoreSecure, LockedStoreOpensOnceTheKeyIsBack) {
  auto keys = std::make_shared<FakeKeys>();
  ASSERT_TRUE(Store(keys)->Save(Record(1)));
  const std::string file = ReadFile(file_).value_or("");

  keys->Set(Behaviour::Unavailable);
  auto store = Store(keys);
  expectCode(store->Load(), kStorageLocked);
  expectCode(store->Save(Record(2)), kStorageLocked);
  // While locked, the save leaves the existing file exactly as it was.
  EXPECT_EQ(ReadFile(file_), file);

  keys->Set(Behaviour::Working);
  // Once the provider works again, the same store opens the file on its next load.
  expectRecord(store->Load(), Record(1));
  EXPECT_EQ(store->Mode(), "encrypted");
  ASSERT_TRUE(store->Save(Record(2)));
  expectRecord(store->Load(), Record(2));
}

TEST_F(StoreSecure, ReadFailuresOtherThanLockingKeepTheMode) {
  // With a 20-byte magic this string is kSessionMaxFile + 1 bytes long, one over the cap; atCap is
  // exactly at the cap.
  const std::string big = kMagic + std::string(kSessionMaxFile + 1 - kMagic.size(), 'x');
  const std::string atCap = kMagic + std::string(kSessionMaxFile - kMagic.size(), 'x');
  auto keys = std::make_shared<FakeKeys>();

  // Fresh store ("memory") and one that has loaded a record ("encrypted").
  for (bool loadedBefore : {false, true}) {
    SCOPED_TRACE(loadedBefore ? "after a load" : "fresh");
    std::error_code ec;
    fs::remove_all(root_ + "/data", ec);
    auto store = Store(keys);
    if (loadedBefore) {
      ASSERT_TRUE(store->Save(Record(1)));
      expectRecord(store->Load(), Record(1));
    }
    const std::string before = store->Mode();

    WriteFile(file_, big);
    // A file over the cap is refused as a read failure, not as a damaged file, so the store does
    // not lock.
    expectCode(store->Load(), kStorageFailed);
    EXPECT_EQ(store->Mode(), before);

    fs::remove(file_);
    // A directory at the file's path cannot be read as a file, which gives another read failure.
    ASSERT_TRUE(fs::create_directories(file_ + "/inside"));
    expectCode(store->Load(), kStorageFailed);
    EXPECT_EQ(store->Mode(), before);

    // The record kept in memory survives the failures.
    fs::remove_all(file_);
    // With the file gone, the load returns the record held from the earlier load, or nothing for a
    // fresh store.
    expectRecord(store->Load(), loadedBefore ? std::optional<Persisted>(Record(1)) : std::nullopt);
  }

  // A file of exactly the cap is read, and then found damaged.
  WriteFile(file_, atCap);
  auto store = Store(keys);
  // A file of exactly the cap is read, and its body fails to decrypt, which locks the store.
  expectCode(store->Load(), kStorageLocked);
}

// Fails opening or reading the session file while armed, as a file the
// user cannot open or a failing disk would (root opens anything otherwise).
class SessionFaults final : public ForwardingFileSystem {
 public:
  // Open fails only for the session file's path, while Read fails for every descriptor, each
  // setting errno to the armed value and returning -1.
  explicit SessionFaults(std::string path) : path_(std::move(path)) {}
  int Open(const std::string& path, int flags, mode_t mode) override {
    if (path == path_ && openErr_.load() != 0) {
      errno = openErr_.load();
      return -1;
    }
    return ForwardingFileSystem::Open(path, flags, mode);
  }
  ssize_t Read(int fd, void* buf, size_t n) override {
    if (readErr_.load() != 0) {
      errno = readErr_.load();
      return -1;
    }
    return ForwardingFileSystem::Read(fd, buf, n);
  }
  // A zero disarms that fault; atomics let the test change them while the store uses this file
  // system.
  void Arm(int openErr, int readErr) {
    openErr_ = openErr;
    readErr_ = readErr;
  }

 private:
  const std::string path_;
  std::atomic<int> openErr_{0};
  std::atomic<int> readErr_{0};
};

// Runs six causes, each with and without a good load first and each ended by Clear or by removing
// the cause: 24 runs in all.
TEST_F(StoreSecure, AFileThatCouldNotBeReadIsNeverOverwritten) {
  const std::string key = randomBytes(32);
  const std::string good = sealByHand(Encoded(Record(1)), key);
  std::string foreign = good;
  foreign[3] = static_cast<char>(foreign[3] ^ 0x20);
  struct Cause {
    const char* name;
    std::optional<std::string> file;  // staged in place of the good file
    bool fifo;
    int openErr;
    int readErr;
    // Locking causes give STORAGE_LOCKED and the "locked" mode; the others give STORAGE_FAILED and
    // keep the mode from before.
    bool locks;  // "locked" with STORAGE_LOCKED, else STORAGE_FAILED and the mode kept
  } causes[] = {
      {"permission denied", std::nullopt, false, EACCES, 0, false},
      {"read error", std::nullopt, false, 0, EIO, false},
      {"over the cap", kMagic + std::string(kSessionMaxFile + 1 - kMagic.size(), 'x'), false, 0, 0, false},
      {"a FIFO", std::nullopt, true, 0, 0, false},
      {"too short", kMagic + std::string(11, 'n'), false, 0, 0, true},
      {"wrong magic", foreign, false, 0, 0, true},
  };
  for (const Cause& c : causes) {
    for (bool loadedBefore : {false, true}) {
      for (bool viaClear : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.name << (loadedBefore ? ", after a good load" : ", fresh")
                                        << (viaClear ? ", cleared" : ", cause removed"));
        std::error_code ec;
        fs::remove_all(root_ + "/data", ec);
        WriteFile(file_, good);
        auto keys = std::make_shared<FakeKeys>();
        keys->SetKey(key);
        auto faults = std::make_shared<SessionFaults>(file_);
        // Built directly instead of through Store so that the fault-injecting file system can be
        // passed in.
        auto store = std::make_unique<SecureStore>(file_, keys, faults);
        if (loadedBefore) {
          expectRecord(store->Load(), Record(1));
        }
        const std::string modeBefore = store->Mode();

        // The good file is replaced only after the optional good load, so that load still
        // succeeds.
        if (c.file) WriteFile(file_, *c.file);
        if (c.fifo) {
          fs::remove(file_);
          ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
        }
        faults->Arm(c.openErr, c.readErr);
        // A FIFO is not read for the snapshot here, since reading it would wait for a writer.
        const std::optional<std::string> staged = c.fifo ? std::nullopt : ReadFile(file_);

        // The second round shows that a repeated load gives the same answer, and that earlier
        // failures have not weakened the guard on saving.
        for (int i = 0; i < 2; ++i) {
          fixtures::ExpectNoBlockOnFIFO(file_, [&] {
            expectCode(store->Load(), c.locks ? kStorageLocked : kStorageFailed);
          });
          EXPECT_EQ(store->Mode(), c.locks ? "locked" : modeBefore);
          expectCode(store->Save(Record(2)), c.locks ? kStorageLocked : kStorageFailed);
          expectCode(store->Save(Record(2), [] { return false; }), kCancelled);
        }
        if (c.fifo) {
          EXPECT_TRUE(fs::is_fifo(file_));
        } else {
          // The file must be byte for byte what was staged: no save may replace a file that could
          // not be read.
          EXPECT_TRUE(ReadFile(file_) == staged) << "the file changed";
        }
        EXPECT_EQ(Names(root_ + "/data"), std::set<std::string>{"session.v2.enc"});

        if (viaClear) {
          ASSERT_TRUE(store->Clear());
          // After Clear the faults are still armed; the following save must succeed without
          // reading the old file.
          EXPECT_EQ(store->Mode(), "encrypted");
          ASSERT_TRUE(store->Save(Record(3)));
          faults->Arm(0, 0);
        } else {
          // Disarming first and then putting the good file back lets the same store load it and
          // save over it normally.
          faults->Arm(0, 0);
          fs::remove(file_);
          WriteFile(file_, good);
          expectRecord(store->Load(), Record(1));
          ASSERT_TRUE(store->Save(Record(3)));
        }
        EXPECT_EQ(openByHand(ReadFile(file_).value_or(""), key), Encoded(Record(3)));
        // A new store, with no state from this one, must read the record saved last.
        expectRecord(Store(keys)->Load(), Record(3));
      }
    }
  }
}

// Only stale temporary files with this store's own name and a numeric part are expected to go;
// other names and symbolic links must stay.
TEST_F(StoreSecure, RemovesOnlyItsOwnStaleTemporaryFiles) {
  auto keys = std::make_shared<FakeKeys>();
  ASSERT_TRUE(Store(keys)->Save(Record(1)));
  const std::string data = root_ + "/data";
  WriteFile(root_ + "/victim", "keep");
  const auto stage = [&] {
    // This name matches the store's own pattern, so it is the only staged entry missing from the
    // kept set.
    WriteFile(data + "/session.v2.enc.4021.tmp", "stale");
    WriteFile(data + "/session.v2.enc.tmp", "no number");
    WriteFile(data + "/preferences.json.5.tmp", "another store's");
    std::error_code ec;
    fs::remove(data + "/session.v2.enc.6.tmp", ec);
    // The link has a matching name but points outside the directory, so removing or following it
    // would touch the victim file.
    fs::create_symlink(root_ + "/victim", data + "/session.v2.enc.6.tmp");
  };
  const std::set<std::string> kept = {"session.v2.enc", "session.v2.enc.tmp", "preferences.json.5.tmp",
                                      "session.v2.enc.6.tmp"};
  // Staging before construction and again before Load means both constructing and loading must
  // remove the stale file.
  stage();
  auto store = Store(keys);
  EXPECT_EQ(Names(data), kept);
  stage();
  expectRecord(store->Load(), Record(1));
  EXPECT_EQ(Names(data), kept);
  EXPECT_EQ(ReadFile(root_ + "/victim"), "keep");
}

TEST_F(StoreSecure, KilledSavesLeaveTheOldOrTheNewRecordAndNoTemporaryFile) {
  auto keys = std::make_shared<FakeKeys>();
  ASSERT_TRUE(Store(keys)->Save(Record(0)));
  const auto start = std::chrono::steady_clock::now();
  // The average of five saves sets the range of kill delays.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Store(keys)->Save(Record(0)));
  const auto saveTime = (std::chrono::steady_clock::now() - start) / 5;
  std::mt19937 gen(std::random_device{}());
  // Delays from zero up to a quarter more than an average save, so kills land before, during and
  // after the write.
  std::uniform_int_distribution<int64_t> delay(0, std::chrono::nanoseconds(saveTime).count() * 5 / 4);

  int current = 0;
  int killed = 0;
  constexpr int kRounds = fixtures::kKillRounds;
  for (int round = 1; round <= kRounds; ++round) {
    auto store = Store(keys);
    const fixtures::ChildEnd end = fixtures::KillDuring([&] { return bool(store->Save(Record(round))); },
                                                        std::chrono::nanoseconds(delay(gen)));
    ASSERT_NE(end, fixtures::ChildEnd::Failed);
    killed += end == fixtures::ChildEnd::Killed;
    Result<std::optional<Persisted>> got = Store(keys)->Load();
    ASSERT_TRUE(got && got->has_value()) << "round " << round << ": " << (got ? "" : got.error().Text());
    // A killed save may leave either the last record that survived or this round's one, but never
    // a mix or nothing.
    ASSERT_TRUE(**got == Record(current) || **got == Record(round)) << "round " << round;
    // When this round's record survived, it becomes the record later rounds are compared against.
    if (**got == Record(round)) current = round;
    ASSERT_EQ(Names(root_ + "/data"), std::set<std::string>{"session.v2.enc"}) << "round " << round;
  }
  // More than a tenth of rounds must actually have been killed, otherwise the rounds have not
  // tested interrupted writes.
  EXPECT_GT(killed, kRounds / 10);
}

TEST_F(StoreSecure, PlaintextCapBoundsWhatIsSaved) {
  // Restrictions and the token's length bring the encoding to the exact cap.
  Persisted r = Record(1);
  r.Session.Token.clear();
  r.Restrictions.clear();
  const std::string code = "SUBSCRIPTION_CREDENTIAL_INVALID";
  const size_t base = Encoded(r).size();
  // Each added code costs its 31 characters plus two quotes and a comma, 34 bytes.
  const size_t perEntry = code.size() + 3;  // quotes and comma
  // Fills to about 4096 bytes under the cap with whole entries, leaving the rest to the token.
  const size_t entries = (kSessionMaxPlaintext - base - 4096) / perEntry;
  r.Restrictions.assign(entries, code);
  const size_t filled = Encoded(r).size();
  ASSERT_LT(filled, kSessionMaxPlaintext);
  ASSERT_LE(kSessionMaxPlaintext - filled, 8192u);
  // Each 't' adds exactly one byte to the encoding, so padding the token closes the gap to the
  // exact cap.
  r.Session.Token.assign(kSessionMaxPlaintext - filled, 't');
  ASSERT_EQ(Encoded(r).size(), kSessionMaxPlaintext);

  auto keys = std::make_shared<FakeKeys>();
  auto store = Store(keys);
  ASSERT_TRUE(store->Save(r));
  // A plaintext of exactly the cap is saved, giving a file of 48 bytes more.
  EXPECT_EQ(fs::file_size(file_), 32 + kSessionMaxPlaintext + 16);
  expectRecord(Store(keys)->Load(), r);
  const std::optional<std::string> saved = ReadFile(file_);

  Persisted over = r;
  over.Restrictions.push_back("CANCELLED");
  // "CANCELLED" with quotes and a comma adds 12 bytes, and the token shrinks by 11, so the
  // encoding ends one byte over the cap.
  over.Session.Token.resize(r.Session.Token.size() - std::string("\"CANCELLED\",").size() + 1);
  ASSERT_EQ(Encoded(over).size(), kSessionMaxPlaintext + 1);
  expectCode(store->Save(over), kStorageFailed);
  // The refused save must leave the earlier file untouched.
  EXPECT_EQ(ReadFile(file_), saved);
}

TEST_F(StoreSecure, StillValidCheckDecidesBeforeAndAfterTheWrite) {
  struct Case {
    const char* name;
    // Answers are given in order, one per call, and the store's calls are counted to check how
    // many times it asked.
    std::vector<bool> answers;  // one per call, in order
    bool ok;
    bool newFile;
    bool newInMemory;
  } cases[] = {
      {"false at once", {false}, false, false, false},
      {"false before the rename", {true, false}, false, false, false},
      {"false after the write", {true, true, false}, true, true, false},
      {"true throughout", {true, true, true}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root_ + "/data", ec);
    // Starting with no key storage puts Record(1) in memory only; then a working provider makes a
    // key and a hand-sealed file holds Record(0).
    auto keys = std::make_shared<FakeKeys>(Behaviour::Unavailable);
    auto store = Store(keys);
    // The older record lives in memory only, with the mode "memory".
    ASSERT_TRUE(store->Save(Record(1)));
    keys->Set(Behaviour::Working);
    WriteFile(file_, sealByHand(Encoded(Record(0)), keys->Key(true).value_or("")));
    const std::string oldFile = ReadFile(file_).value_or("");

    size_t asked = 0;
    // Runs out of answers as false, so a store that asked more often than expected would be
    // cancelled, and the count would show it.
    Status st = store->Save(Record(2), [&] { return asked < c.answers.size() && c.answers[asked++]; });
    EXPECT_EQ(asked, c.answers.size());
    if (c.ok) {
      ASSERT_TRUE(st) << st.error().Text();
    } else {
      expectCode(st, kCancelled);
    }
    // The mode becomes "encrypted" only when the save succeeded; a cancelled save keeps "memory".
    EXPECT_EQ(store->Mode(), c.ok ? "encrypted" : "memory");
    const std::string file = ReadFile(file_).value_or("");
    EXPECT_EQ(openByHand(file, keys->Stored()), Encoded(c.newFile ? Record(2) : Record(0)));
    if (!c.newFile) {
      EXPECT_EQ(file, oldFile);
    }
    // Even a cancelled save must leave no temporary file behind.
    EXPECT_EQ(Names(root_ + "/data"), std::set<std::string>{"session.v2.enc"});

    // With the file gone, Load hands back whatever is held in memory.
    fs::remove(file_);
    // Without a file the load returns the record held in memory, which shows whether the new
    // record replaced it.
    expectRecord(store->Load(), c.newInMemory ? Record(2) : Record(1));
  }
}

// A locked file that goes away (the user removed it) frees the store on the
// next load, without asking the key storage there.
TEST_F(StoreSecure, ALockedFileThatIsGoneNoLongerBlocksSaving) {
  auto keys = std::make_shared<FakeKeys>();
  keys->SetKey(randomBytes(32));
  // A 60-byte file passes the minimum size but cannot be opened, so the store locks.
  WriteFile(file_, kMagic + std::string(40, 'x'));
  auto store = Store(keys);
  expectCode(store->Load(), kStorageLocked);
  fs::remove(file_);
  // The call count taken now shows whether the next load asks the provider.
  const int asked = keys->Calls(true) + keys->Calls(false);
  expectRecord(store->Load(), std::nullopt);
  EXPECT_EQ(keys->Calls(true) + keys->Calls(false), asked);
  EXPECT_EQ(store->Mode(), "memory");
  // Once the locked file is gone, saving goes through and makes the store encrypted again.
  ASSERT_TRUE(store->Save(Record(1)));
  EXPECT_EQ(store->Mode(), "encrypted");
  expectRecord(store->Load(), Record(1));
}

TEST_F(StoreSecure, ClearDeletesTheFileAndForgetsTheRecord) {
  auto keys = std::make_shared<FakeKeys>();

  // No file and no key yet: nothing to delete, and no key is made.
  auto fresh = Store(keys);
  // Clear with no file and no key succeeds and does not create a key.
  ASSERT_TRUE(fresh->Clear());
  EXPECT_EQ(fresh->Mode(), "memory");
  EXPECT_EQ(keys->Calls(true), 0);

  auto store = Store(keys);
  ASSERT_TRUE(store->Save(Record(1)));
  ASSERT_TRUE(store->Clear());
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(store->Mode(), "encrypted");
  expectRecord(store->Load(), std::nullopt);
  // A second Clear without a file still succeeds.
  ASSERT_TRUE(store->Clear());  // again, without a file

  // A path that cannot be deleted changes nothing.
  ASSERT_TRUE(fs::create_directories(file_ + "/inside"));
  auto blocked = Store(keys);
  expectCode(blocked->Save(Record(1)), kStorageFailed);
  expectCode(blocked->Clear(), kStorageFailed);
  EXPECT_EQ(blocked->Mode(), "memory");
  EXPECT_TRUE(fs::exists(file_ + "/inside"));
}

TEST_F(StoreSecure, EveryWriteHasAFreshNonce) {
  auto keys = std::make_shared<FakeKeys>();
  auto store = Store(keys);
  std::set<std::string> nonces;
  std::set<std::string> files;
  // Eight saves of the same record must give eight different nonces and so eight different files.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(store->Save(Record(1)));
    const std::string file = ReadFile(file_).value_or("");
    ASSERT_EQ(openByHand(file, keys->Stored()), Encoded(Record(1)));
    nonces.insert(file.substr(20, 12));
    files.insert(file);
  }
  EXPECT_EQ(nonces.size(), 8u);
  EXPECT_EQ(files.size(), 8u);
}

// Returns 0 as RAND_bytes does on failure, without filling the buffer.
int failingSource(unsigned char*, int) { return 0; }
// Fills the buffer with 1, 2, 3 and so on, so the nonce written into the file can be predicted.
int countingSource(unsigned char* buf, int num) {
  for (int i = 0; i < num; ++i) buf[i] = static_cast<unsigned char>(i + 1);
  return 1;
}

TEST(StoreSecureSeal, NonceComesFromTheSourceAndItsFailureStopsTheWrite) {
  const std::string key = randomBytes(32);
  // A failing nonce source must make sealing fail rather than seal with an unfilled nonce.
  EXPECT_FALSE(detail::sealSessionFile("{}", key, &failingSource));

  Result<std::string> file = detail::sealSessionFile("{}", key, &countingSource);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->substr(20, 12), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c"));
  EXPECT_EQ(openByHand(*file, key), "{}");
  // Given the same nonce, the store's sealing must match the hand-built layout byte for byte.
  EXPECT_EQ(*file, sealByHand("{}", key, file->substr(20, 12)));
}

TEST_F(StoreSecure, ConcurrentOperationsKeepTheFileWhole) {
  auto keys = std::make_shared<FakeKeys>();
  auto store = Store(keys);
  // The second store has its own lock, so between the two stores only the rename keeps the file
  // whole for the reader.
  auto other = Store(keys);  // its own lock: only the rename keeps the file whole
  // The provider holds a key before any save, so every store below uses this key.
  keys->SetKey(randomBytes(32));  // a load without a file no longer makes one
  expectRecord(store->Load(), std::nullopt);
  const std::string key = keys->Stored();
  const std::set<std::string> plains = {Encoded(Record(1)), Encoded(Record(2)), Encoded(Record(3))};

  // Checks run under the store's lock, so two of them never overlap; each
  // stays inside a while to give an overlap the chance to show.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // Marks an overlap whenever two checks run at the same time, and yields a while to give an
  // overlap the chance to show.
  StillValid exclusive = [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    inside.fetch_sub(1);
    return true;
  };
  std::atomic<bool> done{false};
  {
    std::vector<std::jthread> workers;
    for (int n = 1; n <= 2; ++n) {
      // Two workers save their own record and load in turn; a loaded record must be one of the
      // three saved ones.
      workers.emplace_back([&, n] {
        for (int i = 0; i < 40; ++i) {
          EXPECT_TRUE(store->Save(Record(n), exclusive));
          Result<std::optional<Persisted>> got = store->Load();
          ASSERT_TRUE(got) << got.error().Text();
          if (got->has_value()) {
            EXPECT_TRUE(plains.contains(Encoded(**got)));
          }
        }
      });
    }
    // The third worker clears through one store and saves through the other, so the file
    // disappears and reappears under both locks.
    workers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(store->Clear());
        EXPECT_TRUE(other->Save(Record(3)));
      }
    });
    // Reads the file without any lock; every whole file it sees must open with the key, so a
    // half-written file at the path fails the test.
    std::jthread reader([&] {
      while (!done.load()) {
        std::optional<std::string> file = ReadFile(file_);
        // Between a Clear and the next save the file may be absent, which is skipped.
        if (!file) continue;
        std::optional<std::string> plain = openByHand(*file, key);
        ASSERT_TRUE(plain.has_value()) << "a file of " << file->size() << " bytes does not open";
        EXPECT_TRUE(plains.contains(*plain));
      }
    });
    // The reader runs until all workers have joined; the jthread joins it when the block ends.
    for (auto& w : workers) w.join();
    done = true;
  }
  // The still-valid checks of one store never overlapped, which shows that they run under its
  // lock.
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(store->Mode(), "encrypted");
  EXPECT_EQ(other->Mode(), "encrypted");
  Result<std::optional<Persisted>> last = Store(keys)->Load();
  ASSERT_TRUE(last && last->has_value());
  EXPECT_TRUE(plains.contains(Encoded(**last)));
  // After the concurrent saves only the session file remains in the data directory.
  EXPECT_EQ(Names(root_ + "/data"), std::set<std::string>{"session.v2.enc"});
}

}  // namespace
}  // namespace kestrune
