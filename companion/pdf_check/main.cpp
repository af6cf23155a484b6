// quillo-pdf-check: checks one issue PDF inside the parse sandbox and answers on standard output.
// quillo-print runs it for every PDF it validates (issue_pdf.cpp); nothing else needs it.
//
// Input: the PDF as descriptor 3 (a sealed copy), read as qpdf needs it. Standard input is read
// to its end first: the parent closes it only once the bounds are set on this process too.
// Output, written once at the end: "pages N" or "refused MESSAGE", exit status 0. A parse that
// passes a bound ends with over_bound_status or a signal (SIGXCPU, SIGKILL) and writes nothing.

#include "common/sandbox/parse_sandbox.hpp"
#include "pdf_structure.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void drain_input() {
  char buffer[4096];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = argc > 1 ? argv[1] : "";
  if (auto confined = quillo::sandbox::confine_parse(); !confined) {
    write_all(STDERR_FILENO, "quillo-pdf-check: " + confined.error() + "\n");
    return 2;
  }
  drain_input();
  std::FILE* file = ::fdopen(3, "rb");
  if (file == nullptr) {
    write_all(STDERR_FILENO, "quillo-pdf-check: no PDF on descriptor 3\n");
    return 2;
  }
  auto pages = quillo::parse_issue_pdf_file(file, name);
  if (!pages) {
    if (quillo::sandbox::near_address_space_bound()) return quillo::sandbox::over_bound_status;
    return write_all(STDOUT_FILENO, "refused " + pages.error()) ? 0 : 2;
  }
  return write_all(STDOUT_FILENO, "pages " + std::to_string(*pages)) ? 0 : 2;
}
