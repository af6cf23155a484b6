// Feeds arbitrary receipt and attempt texts to the pacing look-up of a display sync. The input
// is split at its first 0xFF byte: the receipt text before it, the attempt record after it (no
// 0xFF: only a receipt). Each input is judged at three clocks: before 1970 (0), now, and the
// end of time.
#include "eink/pacing.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

const std::string issue = "2026-12-15";
const std::string digest = std::string(64, 'a');

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace eink = quillo::eink;
  const char* text = reinterpret_cast<const char*>(data);
  const char* end = text + size;
  const char* split = std::find(text, end, '\xFF');
  std::optional<std::string> receipt(std::in_place, text, split);
  std::optional<std::string> attempt;
  if (split != end) attempt.emplace(split + 1, end);

  for (std::uint64_t clock : {std::uint64_t{0}, std::uint64_t{1'800'000'000}, UINT64_MAX}) {
  auto r = eink::judge_receipt(receipt, issue, digest, clock);
  if (!r) {
    require(!r.error().empty());
  } else if (*r) {
    require(**r == eink::already_synced(issue));
  }
  auto a = eink::judge_attempt(attempt, clock);
  if (!a) require(!a.error().empty());
  // The clock only matters through the five-minute rule: a receipt that answers "already
  // synced" does so at any time.
  if (r && *r) {
    auto later = eink::judge_receipt(receipt, issue, digest, clock ^ 0x5555);
    require(later && *later);
  }
  }
  return 0;
}
