/*
 * Reads and writes the delivery key and webhook through a SecretStore. The delegate runs the read
 * on a background task and hands the result to its callback on the GUI thread, but only while the
 * delegate still exists. adoptSecrets then replaces both secrets at once and ties the key to its
 * origin.
 */
#include "secrets.hpp"

#include <QFutureWatcher>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <memory>
#include <utility>

#include "app_delegate.hpp"
#include "vault.hpp"

namespace quillo {

SecretsRead readSecrets(SecretStore& store, bool interactive) {
  SecretsRead read;
  read.token = store.read(vault_accounts::token, interactive);
  // Refused means the store holds a key but the interactive read returned none.
  if (interactive) read.refused = !read.token && store.holds(vault_accounts::token);
  // For example, an interactive read that got the key reads the webhook without a prompt.
  read.webhook = store.read(vault_accounts::webhook, interactive && !read.token && !read.refused);
  return read;
}

SecretWrites writeSecrets(SecretStore& store, const QString& key, const QString& webhook) {
  SecretWrites writes;
  if (!key.isEmpty()) writes.key = store.save(key, vault_accounts::token);
  // An empty key leaves `writes.key` default-constructed, which std::expected<void> holds as
  // success, so the webhook is still saved; a failed key save skips it.
  if (writes.key && !webhook.isEmpty()) writes.webhook = store.save(webhook, vault_accounts::webhook);
  return writes;
}

void AppDelegate::readSecrets(bool interactive, std::function<void(const SecretsRead&)> then) {
  // The shared pointer keeps the store alive for the task even if `secrets` is replaced meanwhile.
  std::shared_ptr<SecretStore> store = secrets;
  auto* watcher = new QFutureWatcher<SecretsRead>(this);
  QPointer<AppDelegate> self(this);
  connect(watcher, &QFutureWatcher<SecretsRead>::finished, this, [self, watcher, then = std::move(then)] {
    watcher->deleteLater();
    // The watcher is deleted either way; the callback runs only while the delegate exists.
    if (self) then(watcher->result());
  });
  watcher->setFuture(QtConcurrent::run([store, interactive] { return quillo::readSecrets(*store, interactive); }));
}

void AppDelegate::adoptSecrets(const SecretsRead& read, const QString& origin) {
  unlockedToken = read.token;
  unlockedWebhook = read.webhook;
  // Without a token, no origin is kept.
  keyOrigin = read.token ? std::optional<QString>(origin) : std::nullopt;
}

}  // namespace quillo
