#pragma once
// A private Secret Service for tests: its own session bus (dbus-daemon) and an unlocked
// gnome-keyring on it, with HOME, XDG_RUNTIME_DIR, XDG_CONFIG_HOME and XDG_DATA_HOME of the test
// process pointed at a temp folder. Nothing reaches the real user's keyring or files, and test
// programs running side by side each get their own bus. Both daemons die with the test process
// even when it crashes.

#include <string>

#include "tests/support/process.hpp"

namespace quillo::test {

class PrivateKeyring {
 public:
  // Starts the bus and the keyring and waits until org.freedesktop.secrets answers. Sets the
  // environment of this process (DBUS_SESSION_BUS_ADDRESS, HOME and the XDG folders), so build
  // it before anything connects to a bus or reads a setting.
  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  const std::string& home() const { return home_; }
  const std::string& bus_address() const { return bus_address_; }

  // Locks the login collection (as a screen lock or a timeout would).
  void lock();
  // Unlocks it again with the password (the daemon is replaced by one started unlocked).
  void unlock();
  bool locked() const;

  // The stored value through secret-tool (independent of the code under test); the exit status
  // tells whether one was found.
  ProcessResult lookup(const std::string& account) const;
  // Removes every item of the account.
  void clear(const std::string& account) const;
  // Number of items holding the account, whatever their state.
  int item_count(const std::string& account) const;

 private:
  void start_keyring(bool replace);
  void wait_for_owner(int pid) const;

  TempDir dir_;
  std::string home_;
  std::string runtime_;
  std::string bus_address_;
  int bus_pid_ = -1;
  int keyring_pid_ = -1;
};

// The one keyring of this test process, started on first use.
PrivateKeyring& keyring();

}  // namespace quillo::test
