/*
 * Checks mark_content against a table of content streams, each run alone with a colour-space
 * lookup and the text "<marks>" to insert after inline images. A case either expects an empty
 * optional, meaning nothing needed marking, or the exact rewritten stream. The expected streams
 * show tints rewritten in place, text objects keeping their colours with the tint set again after
 * ET, and marks added after each coloured inline image. Strings, comments, separations and stencil
 * masks do not trigger marks.
 */
#include "kit/content_marks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillo {
namespace {

// /CS0 names an ICC-based RGB space, /Sep a separation, whose colours are not read.
std::optional<int> spaces(std::string_view name) {
  if (name == "/DeviceGray") return 1;
  if (name == "/DeviceRGB" || name == "/CS0") return 3;
  if (name == "/DeviceCMYK") return 4;
  // Any other name, such as /Sep, gives nullopt, and the separation case shows that such a colour
  // leaves the stream unmarked.
  return std::nullopt;
}

// From the expected streams, a fill tint becomes an rg triple with three decimals: 0.5 g gives
// 0.500, red 1 0 0 rg gives 0.299, and CMYK 0 0 0 0.5 k gives 0.500. A stroke tint is halved, so
// 0.6 G gives 0.300 RG. Pure black, white and 0.05 grey are left as they are.
TEST(ContentMarks, TintsOfArtAreMarkedAndTextKeepsItsColours) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> marked;  // none: left as it is
  } cases[] = {
      {"black, white and near-black art", "0 g 0 0 9 9 re f 1 g 1 1 3 3 re f 0.05 G 0 0 m 9 9 l S 0 0 0 1 k f", std::nullopt},
      {"grey and colour fills", "0.5 g 0 0 9 9 re f 1 0 0 rg f 0 0 0 0.5 k f",
       "0.500 0.500 0.9804 rg 0 0 9 9 re f 0.299 0.299 0.9804 rg f 0.500 0.500 0.9804 rg f"},
      {"a stroke is darkened", "0.6 G 0 0 m 9 9 l S", "0.300 0.300 0.9804 RG 0 0 m 9 9 l S"},
      {"text keeps its grey", "BT 0.5 g (grey text) Tj ET", "BT 0.5 g (grey text) Tj ET\n0.500 0.500 0.9804 rg\n"},
      {"a tint set before text is the text's own colour again",
       "0.5 g 0 0 9 9 re f BT (t) Tj ET 1 1 5 5 re f",
       "0.500 0.500 0.9804 rg 0 0 9 9 re f 0.5 g\nBT (t) Tj ET\n0.500 0.500 0.9804 rg\n 1 1 5 5 re f"},
      {"saved and restored", "q 0.5 g Q BT (t) Tj ET", "q 0.500 0.500 0.9804 rg Q BT (t) Tj ET"},
      {"an ICC colour", "/CS0 cs 0.5 0.5 0.5 sc f", "/CS0 cs 0.500 0.500 0.9804 rg f"},
      {"a space named after a tint comes back for a colour left as it is", "/CS0 cs 0.5 0.5 0.5 sc f 0 0 0 sc f",
       "/CS0 cs 0.500 0.500 0.9804 rg f /CS0 cs 0 0 0 sc f"},
      {"separations are left as they are", "/Sep cs 0.5 sc f", std::nullopt},
      {"strings and comments are not read", "(0.5 g) Tj % 0.5 g\n[(a) 0.5 (b)] TJ", std::nullopt},
      {"an inline image is marked", "q 9 0 0 9 0 0 cm BI /W 1 /H 1 /BPC 8 /CS /G ID \x80 EI Q",
       "q 9 0 0 9 0 0 cm BI /W 1 /H 1 /BPC 8 /CS /G ID \x80 EI\n<marks>\n Q"},
      {"a stencil mask is not", "BI /W 1 /H 1 /IM true ID \x80 EI", std::nullopt},
      {"image data that looks like colour", "BI /W 2 /H 1 /BPC 8 /CS /G ID 5 g EI 0 g f",
       "BI /W 2 /H 1 /BPC 8 /CS /G ID 5 g EI\n<marks>\n 0 g f"},
  };
  // A case with no expected stream requires an empty optional, not a result equal to the input.
  for (const Case& c : cases) {
    auto marked = mark_content(c.content, spaces, "<marks>");
    if (!c.marked) {
      EXPECT_FALSE(marked.has_value()) << c.name;
      continue;
    }
    // ASSERT returns from the whole test, so the cases after the first missing result are not run.
    ASSERT_TRUE(marked.has_value()) << c.name;
    EXPECT_EQ(marked->content, *c.marked) << c.name;
  }
}

}  // namespace
}  // namespace quillo
