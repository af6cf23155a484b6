#pragma once
// The private keyring of an application test program, as a test starts from it: unlocked and
// holding neither the delivery key nor the webhook.

#include "tests/support/keyring.hpp"

namespace quillo::test {

// Starts the keyring on first use (before Qt: it points HOME, the XDG folders and the session bus
// at temp folders), unlocks it and removes both stored secrets.
inline PrivateKeyring& empty_keyring() {
  PrivateKeyring& started = keyring();
  if (started.locked()) started.unlock();
  started.clear("print-token");
  started.clear("eink-webhook");
  return started;
}

}  // namespace quillo::test
