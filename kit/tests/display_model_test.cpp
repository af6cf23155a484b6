/*
 * Pins the fixed enums for display models, delivery destinations and display errors. It checks
 * their order in allCases, their raw values, names, pixel sizes and user-facing texts.
 * fromRawValue must accept only the exact raw strings: changed case, added spaces, the empty
 * string and display names or titles all give an empty optional. The destination table ties each
 * case to whether it prints and whether it displays, and both does both.
 */
#include "kit/display_model.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillo {
namespace {

TEST(DisplayModel, CasesCarryTheirRawValuesNamesAndSizes) {
  // The count is asserted first so that the indexed reads below stay in range.
  ASSERT_EQ(DisplayModel::allCases().size(), 2u);
  DisplayModel og = DisplayModel::allCases()[0], x = DisplayModel::allCases()[1];
  EXPECT_EQ(og, DisplayModel::og);
  EXPECT_EQ(x, DisplayModel::x);

  EXPECT_EQ(og.rawValue(), "og");
  EXPECT_EQ(og.name(), "TRMNL OG \xC2\xB7 800 \xC3\x97 480");
  // size() counts bytes, so it checks that the escaped multibyte sequences appear exactly as
  // written.
  EXPECT_EQ(og.name().size(), 22u);
  EXPECT_EQ(og.width(), 800);
  EXPECT_EQ(og.height(), 480);

  EXPECT_EQ(x.rawValue(), "x");
  EXPECT_EQ(x.name(), "TRMNL X \xC2\xB7 1872 \xC3\x97 1404");
  EXPECT_EQ(x.name().size(), 23u);
  EXPECT_EQ(x.width(), 1872);
  EXPECT_EQ(x.height(), 1404);
}

TEST(DisplayModel, ConstructionFromRawValueIsExact) {
  EXPECT_EQ(DisplayModel::fromRawValue("og"), DisplayModel::og);
  EXPECT_EQ(DisplayModel::fromRawValue("x"), DisplayModel::x);
  // The full display name is rejected as well; only raw values convert back to cases.
  for (const char* text : {"OG", "X", "og ", " x", "", "TRMNL OG \xC2\xB7 800 \xC3\x97 480"}) {
    EXPECT_FALSE(DisplayModel::fromRawValue(text).has_value()) << text;
  }
}

TEST(DeliveryDestination, CasesCarryTheirRawValuesTitlesAndParts) {
  struct Row {
    DeliveryDestination destination;
    const char* raw;
    const char* title;
    bool prints;
    bool displays;
  };
  const Row rows[] = {{DeliveryDestination::printer, "printer", "Printer", true, false},
                      {DeliveryDestination::display, "display", "E-ink display", false, true},
                      {DeliveryDestination::both, "both", "Both", true, true}};
  ASSERT_EQ(DeliveryDestination::allCases().size(), 3u);
  // The rows are in allCases order, so index i checks both the order and each case's properties,
  // and that its raw value converts back to it.
  for (std::size_t i = 0; i < 3; ++i) {
    const Row& row = rows[i];
    EXPECT_EQ(DeliveryDestination::allCases()[i], row.destination);
    EXPECT_EQ(row.destination.rawValue(), row.raw);
    EXPECT_EQ(row.destination.title(), row.title);
    EXPECT_EQ(row.destination.prints(), row.prints) << row.raw;
    EXPECT_EQ(row.destination.displays(), row.displays) << row.raw;
    EXPECT_EQ(DeliveryDestination::fromRawValue(row.raw), row.destination);
  }
  // Titles are not raw values, so "Printer" fails where "printer" succeeds.
  for (const char* text : {"Both", "Printer", "E-ink display", "BOTH", "both ", ""}) {
    EXPECT_FALSE(DeliveryDestination::fromRawValue(text).has_value()) << text;
  }
}

TEST(DisplayError, DescriptionsAreTheUserFacingTexts) {
  // The renderer tests below expect this same text for every PDF they reject, from an empty file
  // to a landscape page.
  EXPECT_EQ(DisplayError(DisplayError::invalidPDF).errorDescription(), "The issue must contain portrait US Letter pages.");
  EXPECT_EQ(DisplayError(DisplayError::render).errorDescription(), "Could not render this display frame.");
  EXPECT_EQ(DisplayError(DisplayError::save).errorDescription(), "Could not save the monochrome display frame.");
  EXPECT_EQ(DisplayError(DisplayError::tooComplex).errorDescription(),
            "The issue's PDF is too complex to draw safely; no display frame was made.");
}

}  // namespace
}  // namespace quillo
