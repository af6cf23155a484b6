// Before any Qt header: GLib's headers use the name "signals", which Qt defines as a macro.
#include <libsecret/secret.h>

#include "vault.hpp"

#include "byte_view.hpp"
#include "common/constants.hpp"
#include "common/utf8.hpp"

namespace quillo {
namespace {

// The service's name: the "service" attribute of both items, and the name of their schema.
const std::string& service_id() {
  static const std::string id(constants::vault_service);
  return id;
}

constexpr const char* serviceAttribute = "service";
constexpr const char* accountAttribute = "account";

// Items are matched by their two attributes only, so that another tool storing the same
// service and account (secret-tool, for example) addresses the same item.
const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = service_id().c_str();
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {serviceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {accountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &value;
}

struct Attributes {
  GHashTable* table;
  explicit Attributes(const std::string& account) : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>(serviceAttribute), const_cast<char*>(service_id().c_str()));
    g_hash_table_insert(table, const_cast<char*>(accountAttribute), const_cast<char*>(account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

std::string take_message(GError* error, const char* fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return text;
}

// A service connection of its own for every call: a keyring daemon that was restarted since
// the last call would not know an older session.
SecretService* open_service(GError** error) {
  return static_cast<SecretService*>(
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, error));
}

}  // namespace

std::expected<void, std::string> Vault::save(const std::string& secret, const std::string& account) {
  GError* error = nullptr;
  SecretService* service = open_service(&error);
  if (service == nullptr) return std::unexpected(take_message(error, "The keyring is not available."));

  Attributes attributes(account);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  const std::string label = "Quillo " + account;
  const gboolean stored = secret_service_store_sync(service, schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                                    label.c_str(), value, nullptr, &error);
  secret_value_unref(value);
  g_object_unref(service);
  if (!stored) return std::unexpected(take_message(error, "The keyring refused the item."));
  return {};
}

std::optional<std::string> Vault::read(const std::string& account, bool interactive) {
  GError* error = nullptr;
  SecretService* service = open_service(&error);
  if (service == nullptr) {
    if (error != nullptr) g_error_free(error);
    return std::nullopt;
  }

  // Without SECRET_SEARCH_UNLOCK a locked item is listed but its secret is not loaded, and
  // nothing asks the keyring to unlock: no prompt can appear.
  int flags = SECRET_SEARCH_LOAD_SECRETS;
  if (interactive) flags |= SECRET_SEARCH_UNLOCK;
  Attributes attributes(account);
  GList* items = secret_service_search_sync(service, schema(), attributes.table, static_cast<SecretSearchFlags>(flags),
                                            nullptr, &error);
  if (error != nullptr) g_error_free(error);

  std::optional<std::string> result;
  for (GList* it = items; it != nullptr && !result; it = it->next) {
    auto* item = static_cast<SecretItem*>(it->data);
    if (secret_item_get_locked(item)) continue;
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string text(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    secret_value_unref(value);
    if (is_valid_utf8(text)) result = std::move(text);
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  return result;
}

bool Vault::holds(const std::string& account) {
  GError* error = nullptr;
  SecretService* service = open_service(&error);
  if (service == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  Attributes attributes(account);
  GList* items = secret_service_search_sync(service, schema(), attributes.table, SECRET_SEARCH_NONE, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  const bool found = items != nullptr;
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  return found;
}

namespace {

class KeyringSecretStore final : public SecretStore {
 public:
  std::optional<QString> read(const QString& account, bool interactive) override {
    const auto secret = Vault::read(account.toStdString(), interactive);
    if (!secret) return std::nullopt;
    return QString::fromStdString(*secret);
  }
  std::expected<void, QString> save(const QString& secret, const QString& account) override {
    const QByteArray bytes = secret.toUtf8();
    auto saved = Vault::save(std::string(byteView(bytes)), account.toStdString());
    if (!saved) return std::unexpected(QString::fromStdString(saved.error()));
    return {};
  }
  bool holds(const QString& account) override { return Vault::holds(account.toStdString()); }
};

}  // namespace

std::shared_ptr<SecretStore> keyringSecretStore() { return std::make_shared<KeyringSecretStore>(); }

}  // namespace quillo
