/*
 * Tests the provider's decisions against FakeSecrets, an in-memory SecretService whose read and
 * write statuses are set per case, and tests how readSystemSecret and writeSystemSecret map
 * statuses to errors. A second group drives runSecretCall with Stubborn, a storage call that
 * ignores its cancellable until it is released. These tests show that a bound or an ended context
 * returns kSecretUnavailable at once while the call finishes alone later. They wait for the stuck
 * call to finish before their locals go away, because it runs detached.
 */
#include "shell/keys/secret.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

namespace kestrune {
namespace {

// An in-memory key storage that answers with a chosen status.
class FakeSecrets final : public SecretService {
 public:
  // A forced readStatus wins over any stored item; otherwise a missing pair gives
  // kSecretItemNotFound, and a stored value of any length but 32 gives kSecretDecode.
  int ReadKey(const std::string& service, const std::string& account, std::string* out) override {
    ++reads;
    if (readStatus != kSecretOK) return readStatus;
    auto it = items.find({service, account});
    if (it == items.end()) return kSecretItemNotFound;
    if (it->second.size() != 32) return kSecretDecode;
    *out = it->second;
    return kSecretOK;
  }
  // Counts every attempt, refused ones included, and unlike the real service it overwrites an
  // existing item.
  int WriteKey(const std::string& service, const std::string& account, std::string_view value) override {
    ++writes;
    if (writeStatus != kSecretOK) return writeStatus;
    items[{service, account}] = std::string(value);
    return kSecretOK;
  }
  int readStatus = kSecretOK;
  int writeStatus = kSecretOK;
  int reads = 0;
  int writes = 0;
  std::map<std::pair<std::string, std::string>, std::string> items;
};

// Returns 0, which the provider treats as a failed source because only 1 means success.
int failingRandom(unsigned char*, int) { return 0; }

// One row of the table: the storage's statuses, the item before the call, the create flag, whether
// randomness works, whether a key is expected and how many writes.
struct Case {
  std::string name;
  int readStatus;
  int writeStatus;
  std::optional<std::string> existing;  // item data before the call
  bool create;
  // false selects failingRandom instead of the default source.
  bool random = true;
  bool wantKey;
  int wantWrites;
};

TEST(SystemKeyProviderTest, Table) {
  const std::string key32(32, 'k');
  // The 16-byte row reads as kSecretDecode, which is not missing, so even create makes no write;
  // the locked rows fail without a write whether or not an item exists.
  const std::vector<Case> cases = {
      {"present", kSecretOK, kSecretOK, key32, false, true, true, 0},
      {"present with create", kSecretOK, kSecretOK, key32, true, true, true, 0},
      {"missing without create", kSecretOK, kSecretOK, std::nullopt, false, true, false, 0},
      {"missing with create", kSecretOK, kSecretOK, std::nullopt, true, true, true, 1},
      {"missing, add fails", kSecretOK, kSecretUnavailable, std::nullopt, true, true, false, 1},
      {"missing, no randomness", kSecretOK, kSecretOK, std::nullopt, true, false, false, 0},
      {"16-byte item", kSecretOK, kSecretOK, std::string(16, 's'), true, true, false, 0},
      {"locked", kSecretUnavailable, kSecretOK, key32, true, true, false, 0},
      {"locked, no item", kSecretUnavailable, kSecretOK, std::nullopt, true, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto secrets = std::make_shared<FakeSecrets>();
    secrets->readStatus = c.readStatus;
    secrets->writeStatus = c.writeStatus;
    if (c.existing) secrets->items[{"com.example.app", "session-key"}] = *c.existing;
    // Each case gets a fresh fake and a fresh provider, so no cached key carries over between
    // rows.
    SystemKeyProvider provider("com.example.app", secrets, c.random ? nullptr : &failingRandom);
    Result<std::string> key = provider.Key(c.create);
    EXPECT_EQ(secrets->writes, c.wantWrites);
    if (!c.wantKey) {
      ASSERT_FALSE(key.has_value());
      EXPECT_TRUE(key.error().Is(ErrorKind::KeyStorageUnavailable));
      EXPECT_EQ(key.error().Text(), Error::KeyStorageUnavailable().Text());
      // The item, if any, is untouched.
      auto it = secrets->items.find({"com.example.app", "session-key"});
      // Compares the stored data with the row's existing value: an absent item must still be
      // absent, and a present one must be unchanged.
      EXPECT_EQ(it == secrets->items.end() ? std::nullopt : std::optional(it->second), c.existing);
      continue;
    }
    ASSERT_TRUE(key.has_value());
    ASSERT_EQ(key->size(), 32u);
    // A returned key must equal what the storage holds, whether it was read or freshly written.
    EXPECT_EQ(secrets->items.at({"com.example.app", "session-key"}), *key);
  }
}

TEST(SystemKeyProviderTest, CachesAndHandsOutCopies) {
  auto secrets = std::make_shared<FakeSecrets>();
  SystemKeyProvider provider("app.id", secrets);
  Result<std::string> first = provider.Key(true);
  ASSERT_TRUE(first.has_value());
  const std::string original = *first;
  (*first)[0] ^= 0x55;  // the caller may wipe what it got
  secrets->readStatus = kSecretUnavailable;  // a later lock is not seen
  for (bool create : {false, true}) {
    Result<std::string> again = provider.Key(create);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, original);
  }
  // One read, which found nothing, and one write that created the key; every later call, with or
  // without create, was served from the cache.
  EXPECT_EQ(secrets->reads, 1);
  EXPECT_EQ(secrets->writes, 1);
}

TEST(SystemKeyProviderTest, NewKeysAreRandom) {
  auto a = std::make_shared<FakeSecrets>(), b = std::make_shared<FakeSecrets>();
  Result<std::string> ka = SystemKeyProvider("x", a).Key(true), kb = SystemKeyProvider("x", b).Key(true);
  ASSERT_TRUE(ka && kb);
  // Two providers on separate empty fakes each draw 32 bytes from RAND_bytes, so their keys
  // differ.
  EXPECT_NE(*ka, *kb);
}

TEST(SystemKeyProviderTest, SecretErrors) {
  FakeSecrets secrets;
  Result<std::string> missing = readSystemSecret(secrets, "s", "a");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isKeychainItemMissing(missing.error()));
  EXPECT_EQ(missing.error().Text(), "keychain item missing");
  secrets.readStatus = kSecretUnavailable;
  Result<std::string> locked = readSystemSecret(secrets, "s", "a");
  ASSERT_FALSE(locked.has_value());
  EXPECT_FALSE(isKeychainItemMissing(locked.error()));
  EXPECT_EQ(locked.error().Text(), "keychain unavailable: -25291");
  secrets.readStatus = kSecretOK;
  secrets.items[{"s", "a"}] = "short";
  // A 5-byte item makes the fake return kSecretDecode, which surfaces as unavailable with its
  // number.
  EXPECT_EQ(readSystemSecret(secrets, "s", "a").error().Text(), "keychain unavailable: -26275");
  secrets.writeStatus = -1;
  // Any write status, even one outside the named constants, is passed through in the text.
  EXPECT_EQ(writeSystemSecret(secrets, "s", "a", std::string(32, 'x')).error().Text(), "keychain unavailable: -1");
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// A storage call that answers only when released, whatever its cancellable
// says: the worst a Secret Service client library can do.
struct Stubborn {
  // release lets the blocked call go on.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Shows other threads that the call has produced its answer.
  std::atomic<bool> finished{false};
  SecretCall call() {
    return [this](GCancellable*, std::string* value) {
      released.wait();
      *value = std::string(32, 'k');
      finished = true;
      return kSecretOK;
    };
  }
};

TEST(SecretCallTest, AnswersPassThrough) {
  std::string value;
  // A zero bound with a context that never ends waits for the answer however long it takes, and
  // the worker always gets a cancellable.
  const int status = runSecretCall(0ms, Background(), [](GCancellable* c, std::string* v) {
    EXPECT_NE(c, nullptr);
    *v = "thirty-two bytes of key material";
    return kSecretOK;
  }, &value);
  EXPECT_EQ(status, kSecretOK);
  EXPECT_EQ(value, "thirty-two bytes of key material");
  // A null value pointer is allowed when only the status matters.
  EXPECT_EQ(runSecretCall(0ms, Background(), [](GCancellable*, std::string*) { return kSecretItemNotFound; }, nullptr),
            kSecretItemNotFound);
}

TEST(SecretCallTest, ConcurrentEndLeavesAStuckCallBehind) {
  Stubborn stuck;
  Context ends = NewContext(Background());
  std::string value = "untouched";
  // Ends the context 100ms into the wait, while the call is still blocked on release.
  std::thread ender([&] {
    std::this_thread::sleep_for(100ms);
    ends.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runSecretCall(0ms, ends, stuck.call(), &value), kSecretUnavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the caller waited for the storage";
  ender.join();
  // The caller's string keeps its old value because the worker writes only into its own record.
  EXPECT_EQ(value, "untouched");
  // The call finishes later on its own, writing only to what it owns.
  stuck.release.set_value();
  // Polls for up to 5s for the detached call to finish, so that stuck outlives it.
  for (int i = 0; i < 500 && !stuck.finished; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stuck.finished);
  EXPECT_EQ(value, "untouched");
}

TEST(SecretCallTest, ConcurrentBoundCancelsAndReturns) {
  Stubborn stuck;
  GCancellable* seen = nullptr;
  std::promise<void> sawCancel;
  const auto start = std::chrono::steady_clock::now();
  const int status = runSecretCall(200ms, Background(), [&](GCancellable* c, std::string* v) {
    seen = c;
    // The cancelled signal fulfils sawCancel, which shows that the 200ms bound reached the call's
    // cancellable.
    g_signal_connect(c, "cancelled", G_CALLBACK(+[](GCancellable*, gpointer p) {
      static_cast<std::promise<void>*>(p)->set_value();
    }), &sawCancel);
    return stuck.call()(c, v);
  }, nullptr);
  EXPECT_EQ(status, kSecretUnavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(sawCancel.get_future().wait_for(5s), std::future_status::ready) << "the bound must cancel the call";
  stuck.release.set_value();
  // Keeps stuck, seen and sawCancel alive until the detached call has finished.
  for (int i = 0; i < 500 && !stuck.finished; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stuck.finished);
  EXPECT_NE(seen, nullptr);
}

TEST(SecretCallTest, AnEndedContextAnswersAtOnceAndCancels) {
  Context ends = NewContext(Background());
  ends.Cancel();
  std::atomic<bool> cancelled{false};
  std::promise<void> done;
  // The context ended before the call began, so the answer is kSecretUnavailable at once.
  const int status = runSecretCall(0ms, ends, [&](GCancellable* c, std::string*) {
    // Started after the end: it may see the cancellation or finish first,
    // but its status is never the caller's answer.
    for (int i = 0; i < 200 && !g_cancellable_is_cancelled(c); ++i) std::this_thread::sleep_for(5ms);
    // The worker polls up to 200 times at 5ms intervals, so the test expects the cancellation to
    // arrive within about a second.
    cancelled = g_cancellable_is_cancelled(c);
    done.set_value();
    return kSecretOK;
  }, nullptr);
  EXPECT_EQ(status, kSecretUnavailable);
  // Waiting on done keeps cancelled and done alive until the worker has used them.
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace kestrune
