// Runs twice (see CMakeLists.txt): SecretServicePresent.* against a real
// gnome-keyring on a private bus, SecretServiceAbsent.* with no bus at all.

#include "platform/Owned.h"
#include "platform/SecretStore.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "support/KeyringLock.h"

namespace orbelle {
namespace {

void freeItems(GList* items) { g_list_free_full(items, g_object_unref); }

// How many ORBELLE items the keyring holds, asked of the service directly.
int itemCount() {
  GError* error = nullptr;
  const Owned<SecretService, g_object_unref> service(
      secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
  EXPECT_EQ(error, nullptr);
  if (!service) return -1;
  const Owned<GHashTable, g_hash_table_unref> attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("xdg:schema"),
                      const_cast<char*>(kSecretSchemaName));
  const Owned<GList, freeItems> items(secret_service_search_sync(
      service.get(), nullptr, attributes.get(), SECRET_SEARCH_ALL, nullptr, &error));
  EXPECT_EQ(error, nullptr);
  return static_cast<int>(g_list_length(items.get()));
}

TEST(SecretServicePresent, KeepsOneItemKeyedByUserName) {
  ASSERT_EQ(SecretStore::clear().status, SecretStatus::Ok);
  EXPECT_EQ(SecretStore::lookup("ana@example.org").status, SecretStatus::NotFound);

  const std::string password = "p\xC3\xA4ss w\xC3\xB6rd";  // non-ASCII and a space survive
  ASSERT_EQ(SecretStore::store("ana@example.org", password).status, SecretStatus::Ok);
  SecretResult found = SecretStore::lookup("ana@example.org");
  EXPECT_EQ(found.status, SecretStatus::Ok);
  EXPECT_EQ(found.password, password);
  EXPECT_EQ(SecretStore::lookup("bob").status, SecretStatus::NotFound);
  EXPECT_EQ(itemCount(), 1);

  // A sign-in under another name replaces the item rather than adding one.
  ASSERT_EQ(SecretStore::store("bob", "second").status, SecretStatus::Ok);
  EXPECT_EQ(SecretStore::lookup("ana@example.org").status, SecretStatus::NotFound);
  EXPECT_EQ(SecretStore::lookup("bob").password, "second");
  EXPECT_EQ(itemCount(), 1);

  ASSERT_EQ(SecretStore::clear().status, SecretStatus::Ok);
  EXPECT_EQ(SecretStore::lookup("bob").status, SecretStatus::NotFound);
  EXPECT_EQ(itemCount(), 0);
  EXPECT_EQ(SecretStore::clear().status, SecretStatus::Ok) << "clearing nothing is not a failure";
}

// The password, every stream key and every SRT stream id in one request
// (a stream id apart from the key of the same destination); a locked keyring whose
// unlock prompt cannot be shown (no prompter on the private session) says
// so, rather than answering as if it held nothing.
TEST(SecretServicePresent, ReadsEverythingAtOnceAndTellsALockedKeyringFromAnEmptyOne) {
  ASSERT_EQ(SecretStore::clear().status, SecretStatus::Ok);
  SecretContents none = SecretStore::lookupAll("ana@example.org");
  EXPECT_EQ(none.status, SecretStatus::Ok);
  EXPECT_FALSE(none.password);

  ASSERT_EQ(SecretStore::store("ana@example.org", "pw-ana").status, SecretStatus::Ok);
  ASSERT_EQ(SecretStore::storeStreamKey("d1", "key-one").status, SecretStatus::Ok);
  ASSERT_EQ(SecretStore::storeStreamKey("d2", "key-two").status, SecretStatus::Ok);
  ASSERT_EQ(SecretStore::storeStreamId("d2", "publish:live:venue:key-id").status, SecretStatus::Ok);
  const SecretContents all = SecretStore::lookupAll("ana@example.org");
  EXPECT_EQ(all.status, SecretStatus::Ok);
  EXPECT_EQ(all.password, std::optional<std::string>("pw-ana"));
  EXPECT_EQ(all.streamKeys,
            (std::map<std::string, std::string>{{"d1", "key-one"}, {"d2", "key-two"}}));
  EXPECT_EQ(all.streamIds,
            (std::map<std::string, std::string>{{"d2", "publish:live:venue:key-id"}}));
  EXPECT_FALSE(SecretStore::lookupAll("bob").password) << "another user's password";
  ASSERT_EQ(SecretStore::clearStreamId("d2").status, SecretStatus::Ok);
  EXPECT_EQ(SecretStore::lookupStreamId("d2").status, SecretStatus::NotFound);
  EXPECT_EQ(SecretStore::lookupStreamKey("d2").password, "key-two") << "the key stays";
  ASSERT_EQ(SecretStore::storeStreamId("d2", "publish:live:venue:key-id").status, SecretStatus::Ok);

  ASSERT_TRUE(test::lockDefaultKeyring());
  const SecretContents locked = SecretStore::lookupAll("ana@example.org");
  EXPECT_EQ(locked.status, SecretStatus::Locked);
  EXPECT_FALSE(locked.reason.empty());
  EXPECT_FALSE(locked.password);
  EXPECT_TRUE(locked.streamKeys.empty());
  EXPECT_TRUE(locked.streamIds.empty());
  EXPECT_EQ(locked.reason.find("key-"), std::string::npos) << locked.reason;
}

TEST(SecretServiceAbsent, EveryCallReportsNoServiceWithTheReason) {
  for (const SecretResult& r :
       {SecretStore::store("ana", "xyzzy-42"), SecretStore::lookup("ana"), SecretStore::clear()}) {
    EXPECT_EQ(r.status, SecretStatus::NoService);
    EXPECT_FALSE(r.reason.empty());
    EXPECT_EQ(r.reason.find("xyzzy-42"), std::string::npos) << r.reason;
    EXPECT_TRUE(r.password.empty());
  }
  const SecretContents all = SecretStore::lookupAll("ana");
  EXPECT_EQ(all.status, SecretStatus::NoService);
  EXPECT_FALSE(all.reason.empty());
}

}  // namespace
}  // namespace orbelle
