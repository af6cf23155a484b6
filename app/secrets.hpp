#pragma once
// The delivery key and the webhook address as the application holds them: both read from the
// secret store on a background task, adopted in one step with the service origin the key is
// for, and written by a Save. The delegate's side is in secrets.cpp too (readSecrets,
// adoptSecrets).

#include <QString>
#include <expected>
#include <optional>

namespace quillo {

class SecretStore;

struct SecretsRead {
  std::optional<QString> token;
  std::optional<QString> webhook;
  bool refused = false;  // a key is stored but was not given (prompt cancelled or refused)
};

// Reads both secrets; blocks, for a background task. Without interaction neither read asks the
// user. With it, the key's read may ask to unlock the keyring; the webhook is then read without
// asking again, unless the key's read had nothing to ask about: one prompt for the action.
SecretsRead readSecrets(SecretStore& store, bool interactive);

// The keyring writes of a Save, in order; a failed write ends them.
struct SecretWrites {
  std::expected<void, QString> key;
  std::expected<void, QString> webhook;
};

// Stores the typed key and webhook, each only when not empty; blocks, for a background task.
SecretWrites writeSecrets(SecretStore& store, const QString& key, const QString& webhook);

}  // namespace quillo
