/*
 * Builds the ProcessOptions for runs of the print program. Service runs get cups.env() plus HOME,
 * the service URL and the delivery key. Sync runs get HOME and the webhook address, with curl's
 * configuration variables removed. The two remaining helpers derive a webhook address unique to
 * this process and the path of a display's state folder.
 */
#include "tests/support/quillo_print_env.hpp"

#include "common/sha256.hpp"

#include <unistd.h>

namespace quillo::test {

ProcessOptions service_options(const std::string& home, const StandIn& service, const std::string& key,
                               const Cupsd& cups) {
  ProcessOptions o;
  // cups.env() is applied first, so the HOME and service variables set after it replace any value
  // it carries.
  o.env = cups.env();
  o.env["HOME"] = home;
  o.env["QUILLO_URL"] = service.origin();
  o.env["QUILLO_PRINT_TOKEN"] = key;
  return o;
}

void curlrc_only(ProcessOptions& options) {
  // std::nullopt removes the variable in merged_environment rather than setting it empty.
  options.env["CURL_CA_BUNDLE"] = std::nullopt;
  options.env["CURL_HOME"] = std::nullopt;
  options.env["XDG_CONFIG_HOME"] = std::nullopt;
}

ProcessOptions sync_options(const std::string& home, const std::string& address) {
  ProcessOptions o;
  o.env = {{"HOME", home}, {"QUILLO_EINK_WEBHOOK", address}};
  curlrc_only(o);
  return o;
}

std::string trmnl_webhook(const std::string& name) {
  // The process id in the address keeps test programs that run at the same time apart.
  return "https://trmnl.com/api/custom_plugins/" + name + "-" + std::to_string(::getpid());
}

std::string display_dir(const std::string& home, const std::string& address) {
  // The folder is named by the SHA-256 hex of the whole address, so addresses that differ in any
  // character get separate folders.
  return home + "/.config/quillo/displays/" + sha256_hex(address);
}

}  // namespace quillo::test
