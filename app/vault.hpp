#pragma once
// The application's two secrets in the desktop's Secret Service (the login keyring).
// Items carry the attributes service = news.quillo.printer and account = the account name;
// one item per account, stored in the default collection.

#include <QString>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace quillo {

// The accounts of the two secrets.
namespace vault_accounts {
inline constexpr const char* token = "print-token";
inline constexpr const char* webhook = "eink-webhook";
}  // namespace vault_accounts

struct Vault {
  // Stores the secret under the account, replacing the value of an existing item. The error
  // is the Secret Service's own text (for example "Cannot create an item in a locked
  // collection"). Synchronous; callable from any thread.
  static std::expected<void, std::string> save(const std::string& secret, const std::string& account);

  // The secret stored under the account, returned exactly as stored. Without interaction the
  // read never unlocks a collection and never prompts: a locked item reads as absent at once.
  // With interaction the keyring may ask the user to unlock it. Any failure, a missing item
  // and a value that is not UTF-8 read as absent. Synchronous; callable from any thread.
  static std::optional<std::string> read(const std::string& account, bool interactive);

  // Whether an item is stored under the account, locked or not. Never unlocks and never
  // prompts; a keyring that cannot be reached holds nothing. Synchronous; callable from any
  // thread.
  static bool holds(const std::string& account);
};

// The two secrets' store as the application delegate uses it. read() is called from background
// tasks, so an implementation must be safe on any thread.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret held under `account` (one of vault_accounts), or none. `interactive`: the system
  // may ask the user to unlock; otherwise a locked or missing item reads as none.
  virtual std::optional<QString> read(const QString& account, bool interactive) = 0;
  // Stores `secret` under `account`; on failure the error's user-facing description.
  virtual std::expected<void, QString> save(const QString& secret, const QString& account) = 0;
  // Whether an item is stored under `account`, locked or not. Never asks the user.
  virtual bool holds(const QString& account) = 0;
};

// The vault as the application delegate's secret store.
std::shared_ptr<SecretStore> keyringSecretStore();

}  // namespace quillo
