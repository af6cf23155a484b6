#pragma once
// The room the tests of quillo-print's printing runs share: a private cupsd with its queue, the
// stand-in service offering issue A1 (2 pages), and a HOME of the test's own.

#include "tests/support/cupsd.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/quillo_print_env.hpp"
#include "tests/support/stand_in.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillo::test {

class PrintFixture : public ::testing::Test {
 protected:
  // `key`: the delivery key the stand-in asks for, so that the test can look for it in output.
  explicit PrintFixture(std::string key) : key_(std::move(key)), service{key_} {}

  void SetUp() override {
    QUILLO_REQUIRE_CUPSD();
    cups.emplace();
    service.write_curlrc(home.path());
    serve("A1", 2);
  }

  // The service offers `issue` of `pages` pages from now on (`enabled`: printing allowed).
  void serve(const std::string& issue, unsigned pages, bool enabled = true) {
    service.program({{"manifest", {manifest_answer(issue, pages, enabled)}}, {"pdf", {sample_answer(issue, pages)}}});
  }

  ProcessOptions options() const { return service_options(home.path(), service, key_, *cups); }

  // quillo-print's command line with `args`.
  static std::vector<std::string> argv(std::vector<std::string> args) {
    args.insert(args.begin(), quillo_print_bin);
    return args;
  }

  // quillo-print with `args`, run to its end.
  ProcessResult quillo(std::vector<std::string> args) const { return run_process(argv(std::move(args)), options()); }

  std::string state() const { return home / ".config/quillo"; }
  std::string marker() const { return state() + "/pending-print.json"; }

  // Starts the state folder afresh, with only the network settings the stand-in needs (they live
  // in the state folder too).
  void wipe_state() const {
    std::filesystem::remove_all(state());
    service.write_curlrc(home.path());
  }

 private:
  std::string key_;

 protected:
  StandIn service;
  TempDir home;
  std::optional<Cupsd> cups;
};

}  // namespace quillo::test
