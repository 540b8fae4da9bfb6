#include "platform/SecretStore.h"

#include "platform/Owned.h"

#include <libsecret/secret.h>

#include <functional>
#include <memory>
#include <optional>

namespace orbelle {
namespace {

// A schema whose items are told apart by one text attribute; the rest of
// the structure (reserved fields, the list's end) stays zero, as libsecret
// wants it.
SecretSchema schemaByOne(const char* name, const char* attribute) {
  SecretSchema s{};
  s.name = name;
  s.flags = SECRET_SCHEMA_NONE;
  s.attributes[0] = {attribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
  return s;
}

const SecretSchema* schema() {
  static const SecretSchema s = schemaByOne(kSecretSchemaName, "user");
  return &s;
}

const SecretSchema* streamKeySchema() {
  static const SecretSchema s = schemaByOne(kStreamKeySchemaName, "destination");
  return &s;
}

const SecretSchema* streamIdSchema() {
  static const SecretSchema s = schemaByOne(kStreamIdSchemaName, "destination");
  return &s;
}

const SecretSchema* remoteControlSchema() {
  static const SecretSchema s = schemaByOne(kRemoteControlSchemaName, "purpose");
  return &s;
}

using ErrorPtr = Owned<GError, g_error_free>;
using ServicePtr = Owned<SecretService, g_object_unref>;
using TablePtr = Owned<GHashTable, g_hash_table_unref>;
using ValuePtr = Owned<SecretValue, secret_value_unref>;
using CancellablePtr = Owned<GCancellable, g_object_unref>;

void freeItems(GList* items) { g_list_free_full(items, g_object_unref); }
using ItemList = Owned<GList, freeItems>;

// A GCancellable that a stop request cancels, for as long as it lives. The
// cancellation may come from another thread; GCancellable is made for that.
class Cancellation {
 public:
  explicit Cancellation(std::stop_token stop) : cancellable_(g_cancellable_new()) {
    if (stop.stop_possible()) {
      GCancellable* c = cancellable_.get();
      callback_.emplace(std::move(stop), [c] { g_cancellable_cancel(c); });
    }
  }
  GCancellable* get() const { return cancellable_.get(); }

 private:
  CancellablePtr cancellable_;
  // Declared last: unregistered before the cancellable goes.
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

// Connecting and opening a session is where a missing bus or a missing
// provider shows up; everything that fails later is the service's own answer.
ServicePtr connect(SecretResult& result, GCancellable* cancellable) {
  GError* raw = nullptr;
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &raw));
  ErrorPtr error(raw);
  if (!service) {
    result.status = SecretStatus::NoService;
    result.reason = error ? error->message : "no Secret Service";
  }
  return service;
}

// The table only borrows the strings: it must not outlive them.
TablePtr attributes(const std::string* user) {
  TablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
  if (user)
    g_hash_table_insert(table.get(), const_cast<char*>("user"), const_cast<char*>(user->c_str()));
  return table;
}

TablePtr destinationAttributes(const std::string& id) {
  TablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("destination"), const_cast<char*>(id.c_str()));
  return table;
}

TablePtr remoteControlAttributes() {
  TablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("purpose"), const_cast<char*>("password"));
  return table;
}

SecretResult failed(GError* raw) {
  ErrorPtr error(raw);
  return {SecretStatus::Failed, {}, error ? error->message : "unknown error"};
}

// The three things done with an item, whatever its schema: the password
// and each stream key are items of their own schemas, found by attributes.
SecretResult storeItem(const SecretSchema* itemSchema, GHashTable* attrs, const std::string& label,
                       const std::string& secret, std::stop_token stop) {
  SecretResult result;
  const Cancellation cancellation(std::move(stop));
  ServicePtr service = connect(result, cancellation.get());
  if (!service) return result;
  GError* raw = nullptr;
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  if (!secret_service_store_sync(service.get(), itemSchema, attrs, SECRET_COLLECTION_DEFAULT,
                                 label.c_str(), value.get(), cancellation.get(), &raw)) {
    return failed(raw);
  }
  return result;
}

SecretResult lookupItem(const SecretSchema* itemSchema, GHashTable* attrs, std::stop_token stop) {
  SecretResult result;
  const Cancellation cancellation(std::move(stop));
  ServicePtr service = connect(result, cancellation.get());
  if (!service) return result;
  GError* raw = nullptr;
  ValuePtr value(
      secret_service_lookup_sync(service.get(), itemSchema, attrs, cancellation.get(), &raw));
  if (raw) return failed(raw);
  if (!value) {
    result.status = SecretStatus::NotFound;
    return result;
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  result.password.assign(bytes, length);
  return result;
}

SecretResult clearItems(const SecretSchema* itemSchema, GHashTable* attrs, std::stop_token stop) {
  SecretResult result;
  const Cancellation cancellation(std::move(stop));
  ServicePtr service = connect(result, cancellation.get());
  if (!service) return result;
  // FALSE with no error only means there was nothing to remove.
  GError* raw = nullptr;
  secret_service_clear_sync(service.get(), itemSchema, attrs, cancellation.get(), &raw);
  if (raw) return failed(raw);
  return result;
}

// The items of a schema that match `attrs`, locked ones included, without
// asking to unlock them; their secrets with them when `load` (unlocked ones
// only, the library skips the rest).
ItemList searchItems(SecretService* service, const SecretSchema* itemSchema, GHashTable* attrs,
                     bool load, GCancellable* cancellable, GError** error) {
  const int flags = SECRET_SEARCH_ALL | (load ? SECRET_SEARCH_LOAD_SECRETS : 0);
  return ItemList(secret_service_search_sync(
      service, itemSchema, attrs, static_cast<SecretSearchFlags>(flags), cancellable, error));
}

std::string attribute(SecretItem* item, const char* name) {
  TablePtr attrs(secret_item_get_attributes(item));
  const auto* value =
      attrs ? static_cast<const char*>(g_hash_table_lookup(attrs.get(), name)) : nullptr;
  return value ? value : "";
}

std::optional<std::string> secretOf(SecretItem* item) {
  ValuePtr value(secret_item_get_secret(item));
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::string(bytes, length);
}

}  // namespace

SecretResult SecretStore::store(const std::string& user, const std::string& password,
                                std::stop_token stop) {
  // Items are keyed by their attributes, so a sign-in under another user name
  // would add a second item: remove the old one first to keep exactly one.
  SecretResult result = clear(stop);
  if (result.status != SecretStatus::Ok) return result;
  TablePtr attrs = attributes(&user);
  return storeItem(schema(), attrs.get(), "ORBELLE sign-in for " + user, password, std::move(stop));
}

SecretResult SecretStore::lookup(const std::string& user, std::stop_token stop) {
  TablePtr attrs = attributes(&user);
  return lookupItem(schema(), attrs.get(), std::move(stop));
}

SecretResult SecretStore::clear(std::stop_token stop) {
  TablePtr any = attributes(nullptr);
  return clearItems(schema(), any.get(), std::move(stop));
}

// Items with the same attributes replace each other in the Secret Service,
// so a new key for an id takes the old one's place.
SecretResult SecretStore::storeStreamKey(const std::string& id, const std::string& key,
                                         std::stop_token stop) {
  TablePtr attrs = destinationAttributes(id);
  return storeItem(streamKeySchema(), attrs.get(), "ORBELLE stream key " + id, key,
                   std::move(stop));
}

SecretResult SecretStore::lookupStreamKey(const std::string& id, std::stop_token stop) {
  TablePtr attrs = destinationAttributes(id);
  return lookupItem(streamKeySchema(), attrs.get(), std::move(stop));
}

SecretResult SecretStore::clearStreamKey(const std::string& id, std::stop_token stop) {
  TablePtr attrs = destinationAttributes(id);
  return clearItems(streamKeySchema(), attrs.get(), std::move(stop));
}

SecretResult SecretStore::storeStreamId(const std::string& id, const std::string& streamId,
                                        std::stop_token stop) {
  TablePtr attrs = destinationAttributes(id);
  return storeItem(streamIdSchema(), attrs.get(), "ORBELLE SRT stream id " + id, streamId,
                   std::move(stop));
}

SecretResult SecretStore::lookupStreamId(const std::string& id, std::stop_token stop) {
  TablePtr attrs = destinationAttributes(id);
  return lookupItem(streamIdSchema(), attrs.get(), std::move(stop));
}

SecretResult SecretStore::clearStreamId(const std::string& id, std::stop_token stop) {
  TablePtr attrs = destinationAttributes(id);
  return clearItems(streamIdSchema(), attrs.get(), std::move(stop));
}

SecretResult SecretStore::storeRemoteControlPassword(const std::string& password,
                                                     std::stop_token stop) {
  TablePtr attrs = remoteControlAttributes();
  return storeItem(remoteControlSchema(), attrs.get(), "ORBELLE remote control", password,
                   std::move(stop));
}

SecretResult SecretStore::lookupRemoteControlPassword(std::stop_token stop) {
  TablePtr attrs = remoteControlAttributes();
  return lookupItem(remoteControlSchema(), attrs.get(), std::move(stop));
}

SecretContents SecretStore::lookupAll(const std::string& user, std::stop_token stop) {
  SecretContents contents;
  const Cancellation cancellation(std::move(stop));
  SecretResult connected;
  ServicePtr service = connect(connected, cancellation.get());
  if (!service) {
    contents.status = connected.status;
    contents.reason = connected.reason;
    return contents;
  }
  TablePtr byUser = attributes(&user);
  TablePtr anyKey = attributes(nullptr);
  const auto fail = [&contents](GError* raw) {
    const SecretResult r = failed(raw);
    contents.status = r.status;
    contents.reason = r.reason;
    return contents;
  };
  // Every search in full, then one unlock for whatever they found locked:
  // one prompt at most, and none after the user dismissed it.
  const auto searchAll = [&](bool load, ItemList& password, ItemList& keys, ItemList& ids) {
    GError* raw = nullptr;
    password = searchItems(service.get(), schema(), byUser.get(), load, cancellation.get(), &raw);
    if (!raw)
      keys = searchItems(service.get(), streamKeySchema(), anyKey.get(), load, cancellation.get(),
                         &raw);
    if (!raw)
      ids = searchItems(service.get(), streamIdSchema(), anyKey.get(), load, cancellation.get(),
                        &raw);
    return raw;
  };
  ItemList password;
  ItemList keys;
  ItemList ids;
  if (GError* raw = searchAll(false, password, keys, ids)) return fail(raw);
  GList* locked = nullptr;
  for (GList* list : {password.get(), keys.get(), ids.get()})
    for (GList* i = list; i; i = i->next)
      if (secret_item_get_locked(SECRET_ITEM(i->data))) locked = g_list_prepend(locked, i->data);
  if (locked) {
    GError* raw = nullptr;
    const gint unlocked =
        secret_service_unlock_sync(service.get(), locked, cancellation.get(), nullptr, &raw);
    g_list_free(locked);  // the items belong to the searches' lists
    if (raw) {
      // A stop is the caller's doing, not the keyring's state.
      if (g_error_matches(raw, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return fail(raw);
      ErrorPtr error(raw);
      contents.status = SecretStatus::Locked;
      contents.reason = error->message;
      return contents;
    }
    if (unlocked == 0) {
      contents.status = SecretStatus::Locked;
      contents.reason = "the unlock prompt was cancelled";
      return contents;
    }
  }
  // Read again, now with the secrets: an unlocked item shows its attributes
  // and its secret only to a fresh look.
  if (GError* raw = searchAll(true, password, keys, ids)) return fail(raw);
  for (GList* list : {password.get(), keys.get(), ids.get()}) {
    for (GList* i = list; i; i = i->next) {
      if (secret_item_get_locked(SECRET_ITEM(i->data))) {
        contents.status = SecretStatus::Locked;
        contents.reason = "the unlock prompt was cancelled";
        contents.password.reset();
        contents.streamKeys.clear();
        contents.streamIds.clear();
        return contents;
      }
    }
  }
  if (password) contents.password = secretOf(SECRET_ITEM(password->data));
  const auto byDestination = [](GList* items, std::map<std::string, std::string>& into) {
    for (GList* i = items; i; i = i->next) {
      const std::string id = attribute(SECRET_ITEM(i->data), "destination");
      if (id.empty()) continue;
      if (std::optional<std::string> secret = secretOf(SECRET_ITEM(i->data)))
        into[id] = std::move(*secret);
    }
  };
  byDestination(keys.get(), contents.streamKeys);
  byDestination(ids.get(), contents.streamIds);
  return contents;
}

}  // namespace orbelle
