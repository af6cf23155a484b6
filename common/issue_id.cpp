/*
 * valid_issue_characters is true for an empty string, because std::all_of holds on an empty range.
 * valid_issue_id adds the non-empty test and the 160-byte bound on top of it.
 */
#include "common/issue_id.hpp"

#include <algorithm>

namespace quillo {

bool valid_issue_characters(std::string_view issue) {
  return std::all_of(issue.begin(), issue.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool valid_issue_id(std::string_view issue) {
  return !issue.empty() && issue.size() <= max_issue_id_bytes && valid_issue_characters(issue);
}

}  // namespace quillo
