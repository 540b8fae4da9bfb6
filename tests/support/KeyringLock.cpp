/*
 * Locks the default collection through libsecret's blocking calls; a step that fails clears its
 * GError and yields false, as does a lock count other than one.
 */
#include "support/KeyringLock.h"

#include <libsecret/secret.h>

#include "platform/Owned.h"

namespace orbelle::test {

bool lockDefaultKeyring() {
  GError* raw = nullptr;
  const Owned<SecretService, g_object_unref> service(
      secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
  if (!service) {
    g_clear_error(&raw);
    return false;
  }
  const Owned<SecretCollection, g_object_unref> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
  if (!collection) {
    g_clear_error(&raw);
    return false;
  }
  // The list borrows the collection: g_list_free drops the links, and the Owned wrapper still
  // holds the reference.
  GList* objects = g_list_append(nullptr, collection.get());
  const gint locked = secret_service_lock_sync(service.get(), objects, nullptr, nullptr, &raw);
  g_list_free(objects);
  g_clear_error(&raw);
  return locked == 1;
}

}  // namespace orbelle::test
