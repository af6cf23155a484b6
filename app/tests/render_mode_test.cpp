/*
 * Tests how QuilloBar picks its launch mode, where it finds its install prefix, and its headless
 * render mode. The render tests run the real binary through the RenderModeProcess fixture. Its
 * run() builds the command line and a stripped environment whose HOME is the fixture's temporary
 * folder, and request() builds the JSON sent on standard input. Each test then checks the exit
 * status, the exact standard output and error, and the PNG left on disk.
 */
#include "render_mode.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "bundle_prefix.hpp"
#include "kit/display_model.hpp"
#include "kit/tests/frame_reader.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/pdf_builder.hpp"
#include "tests/support/process.hpp"

namespace quillo {
namespace {

// kRendered is the exact standard output of every successful render. kInvalid is the single
// standard-error line shared by most of the rejected requests below.
constexpr const char* kRendered = "Rendered local 1-bit front-page image. No upload or print.\n";
constexpr const char* kInvalid = "Could not render display frame: The issue must contain portrait US Letter pages.\n";

// From these cases, render beats configure in either order, configure beats help, and help beats
// settings.
TEST(LaunchMode, ChosenByExactMembershipAndRenderWins) {
  EXPECT_EQ(launchModeFor({"--render-display-stdin"}), LaunchMode::renderDisplay);
  EXPECT_EQ(launchModeFor({"--configure-stdin", "--render-display-stdin"}), LaunchMode::renderDisplay);
  EXPECT_EQ(launchModeFor({"--show-settings", "--configure-stdin"}), LaunchMode::configure);
  EXPECT_EQ(launchModeFor({}), LaunchMode::application);
  EXPECT_EQ(launchModeFor({"--show-settings", "--help"}), LaunchMode::help);
  EXPECT_EQ(launchModeFor({"--help", "--configure-stdin"}), LaunchMode::configure);
  // None of these match, because of the letter case, the "=1" suffix and the trailing space, so
  // only exact flags count and the result falls back to the application.
  EXPECT_EQ(launchModeFor({"--Render-Display-Stdin", "--render-display-stdin=1", "--configure-stdin "}),
            LaunchMode::application);
}

TEST(BundlePrefix, TheLauncherAndTheApplicationFindTheSamePrefix) {
  // bin and libexec/quillo are each stripped to reach the prefix, while any other folder holding
  // the executable is dropped alone: "/srv/quillo/QuilloBar" gives "/srv".
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/QuilloBar", "/usr"},
      {"/usr/libexec/quillo/QuilloBar", "/usr"},
      {"/opt/quillo/stage/bin/QuilloBar", "/opt/quillo/stage"},
      {"/opt/quillo/stage/libexec/quillo/QuilloBar", "/opt/quillo/stage"},
      // Only libexec/quillo is the application's folder: another "quillo" folder is not skipped.
      {"/home/q/quillo/bin/QuilloBar", "/home/q/quillo"},
      {"/srv/quillo/QuilloBar", "/srv"},
  };
  for (const auto& [executable, prefix] : cases) {
    // Streaming the executable makes a failing case name itself.
    EXPECT_EQ(bundle::prefixOf(executable), std::filesystem::path(prefix)) << executable;
  }
  EXPECT_EQ(bundle::application("/usr"), std::filesystem::path("/usr/libexec/quillo/QuilloBar"));
}

// The render mode through the real QuilloBar, with no window system, session bus or Qt platform.
class RenderModeProcess : public ::testing::Test {
 protected:
  // With no extra flags the request goes to --render-display-stdin. Any extra flags replace that
  // default instead of adding to it.
  test::ProcessResult run(const std::string& input, std::vector<std::string> extra = {},
                          std::optional<std::string> cwd = std::nullopt) {
    std::vector<std::string> argv{test::quillobar_bin};
    if (extra.empty()) extra.push_back("--render-display-stdin");
    argv.insert(argv.end(), extra.begin(), extra.end());
    test::ProcessOptions options;
    options.input = input;
    options.cwd = cwd;
    // The display, Wayland, session bus, runtime folder and Qt platform variables are given no
    // value. HOME points into the temporary folder, so a render that needed a desktop would fail
    // here.
    options.env = {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                   {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt},
                   {"HOME", dir.path()}};
    return test::run_process(argv, options);
  }

  // These three fields make a minimal valid request. The optional photos and layout fields are
  // added by callers that need them.
  std::string request(const std::string& pdf, const std::string& output, const std::string& model) {
    return nlohmann::json{{"pdf", pdf}, {"output", output}, {"model", model}}.dump();
  }

  test::TempDir dir;
};

TEST_F(RenderModeProcess, RendersTheFrontPageHeadless) {
  // A two-page Letter PDF whose first page has a filled black rectangle, so the frame must contain
  // black pixels.
  test::write_file(dir / "issue.pdf", test::letter_pdf(2, "0 g 100 100 412 592 re f"));
  // Both models render into the same frame.png, so each pass reads the file its own run just
  // wrote.
  for (const char* model : {"og", "x"}) {
    auto result = run(request(dir / "issue.pdf", dir / "frame.png", model));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, kRendered);
    EXPECT_EQ(result.err, "");
    test::FrameFile frame = test::read_frame(test::read_file(dir / "frame.png"));
    // The expected frame size comes from the same model table the renderer uses, so the test needs
    // no fixed pixel counts.
    auto size = DisplayModel::fromRawValue(model);
    EXPECT_EQ(frame.width, static_cast<std::uint32_t>(size->width()));
    EXPECT_EQ(frame.height, static_cast<std::uint32_t>(size->height()));
    // In PNG, a bit depth of 1 with colour type 0 is one-bit greyscale.
    EXPECT_EQ(frame.bit_depth, 1);
    EXPECT_EQ(frame.colour_type, 0);
    EXPECT_GT(frame.black_count(), 0u);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "frame.png").c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits, so this checks that the frame is readable and
    // writable by its owner only.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(RenderModeProcess, HelpListsEveryOptionAndExitsWithoutAWindow) {
  // No display and no Qt platform here: starting the application instead would fail.
  auto result = run("", {"--help"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out.rfind("Usage: QuilloBar", 0), 0u) << result.out;
  // Two spaces before and one space after each option keep one option from matching inside
  // another, and "--snapshot PATH" checks its argument name too.
  for (const char* option : {"--show-settings", "--preview-settings", "--snapshot PATH", "--render-display-stdin",
                             "--configure-stdin", "--help"})
    EXPECT_NE(result.out.find(std::string("  ") + option + " "), std::string::npos) << option;
}

TEST_F(RenderModeProcess, PhotosAreThresholdedUnlessDitheringIsAsked) {
  // A grey picture, black under the threshold, beside a black bar.
  test::write_file(dir / "issue.pdf",
                   test::letter_pdf(1, "0 g 60 600 200 40 re f q 300 0 0 200 250 300 cm "
                                       "BI /W 2 /H 2 /BPC 8 /CS /G /F /AHx ID 80808080> EI Q"));
  // Each call renders the same page with the given options plus pdf, output and model, and returns
  // the raw PNG bytes for comparison.
  const auto frame_for = [&](nlohmann::json request) {
    request["pdf"] = dir / "issue.pdf";
    request["output"] = dir / "frame.png";
    request["model"] = "og";
    auto result = run(request.dump());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, kRendered);
    return test::read_file(dir / "frame.png");
  };
  const std::string plain = frame_for(nlohmann::json::object());
  // Leaving photos out gives exactly the same bytes as "threshold".
  EXPECT_EQ(frame_for({{"photos", "threshold"}}), plain);
  const std::string dithered = frame_for({{"photos", "dithered"}});
  EXPECT_NE(dithered, plain);
  // Thresholding turns the grey picture fully black, while dithering leaves some of it white, so
  // the dithered frame has fewer black pixels.
  EXPECT_LT(test::read_frame(dithered).black_count(), test::read_frame(plain).black_count());

  // The page's top at full width, with either photo choice.
  EXPECT_EQ(frame_for({{"layout", "whole"}}), plain);
  const std::string top = frame_for({{"layout", "top"}});
  EXPECT_NE(top, plain);
  const std::string top_dithered = frame_for({{"layout", "top"}, {"photos", "dithered"}});
  EXPECT_NE(top_dithered, top);
  // The top layout with dithering must differ from both the plain top frame and the dithered whole
  // page, so the two options combine.
  EXPECT_NE(top_dithered, dithered);
}

// bin/QuilloBar alone, in a prefix without the application: what needs no desktop is still
// answered (a frame too, by the renderer copied beside it), and anything else names what is missing.
TEST_F(RenderModeProcess, TheLauncherAnswersAloneAndNamesAMissingApplication) {
  // The prefix gets the launcher and the renderer, but no libexec/quillo/QuilloBar.
  const std::filesystem::path prefix = dir / "bundle";
  std::filesystem::create_directories(prefix / "bin");
  std::filesystem::create_directories(prefix / "libexec/quillo");
  std::filesystem::copy_file(test::quillobar_bin, prefix / "bin/QuilloBar");
  std::filesystem::copy_file(QUILLO_RENDER_BIN, prefix / "libexec/quillo/quillo-render");
  const std::string launcher = prefix / "bin/QuilloBar";

  test::ProcessOptions options;
  // Only HOME is set here; the environment is not stripped as it is in run().
  options.env = {{"HOME", dir.path()}};
  auto version = test::run_process({launcher, "--version"}, options);
  EXPECT_EQ(version.status, 0) << version.err;
  // QUILLO_VERSION joins the literals at compile time.
  EXPECT_EQ(version.out, "QuilloBar " QUILLO_VERSION "\n");

  test::write_file(dir / "issue.pdf", test::letter_pdf(1));
  options.input = request(dir / "issue.pdf", dir / "frame.png", "og");
  auto frame = test::run_process({launcher, "--render-display-stdin"}, options);
  EXPECT_EQ(frame.status, 0) << frame.err;
  EXPECT_EQ(frame.out, kRendered);

  // The settings run gets empty input. The expected error names the application path under the
  // copied prefix, followed by the system's message for a missing file.
  options.input.clear();
  auto app = test::run_process({launcher, "--show-settings"}, options);
  EXPECT_EQ(app.status, 1);
  EXPECT_EQ(app.err, "QuilloBar could not start " + (prefix / "libexec/quillo/QuilloBar").string() +
                         ": No such file or directory\n");
}

TEST_F(RenderModeProcess, RenderWinsOverConfigureAndPathsAreRelativeToTheWorkingFolder) {
  test::write_file(dir / "issue.pdf", test::letter_pdf(1));
  // The paths are relative and the child runs in dir, so the frame is written to dir /
  // "frame.png".
  auto result = run(request("issue.pdf", "frame.png", "og"), {"--configure-stdin", "--render-display-stdin"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, kRendered);
  EXPECT_TRUE(std::filesystem::exists(dir / "frame.png"));
}

TEST_F(RenderModeProcess, FailuresAreOneLineOnStandardError) {
  test::write_file(dir / "issue.pdf", test::letter_pdf(1));
  test::write_file(dir / "notes.txt", "not a PDF\n");
  const std::string pdf = dir / "issue.pdf", out = dir / "frame.png";

  // Parsing the same truncated text with the same library here makes the expected message follow
  // whatever that library reports.
  std::string parser_message;
  nlohmann::json ignored;
  try {
    ignored = nlohmann::json::parse("{\"pdf\": ");
  } catch (const nlohmann::json::parse_error& error) {
    parser_message = error.what();
  }

  struct Case {
    const char* name;
    std::string input;
    std::string err;
  };
  // Every case must exit with 1, print nothing on standard output, write exactly its error line,
  // and leave no frame behind.
  const Case cases[] = {
      {"not JSON", "{\"pdf\": ", "Could not render display frame: " + parser_message + "\n"},
      {"upper-case model", request(pdf, out, "X"), kInvalid},
      {"unknown model", request(pdf, out, "trmnl"), kInvalid},
      {"array", "[\"" + pdf + "\"]", kInvalid},
      {"missing output", nlohmann::json{{"pdf", pdf}, {"model", "og"}}.dump(), kInvalid},
      {"number model", nlohmann::json{{"pdf", pdf}, {"output", out}, {"model", 1}}.dump(), kInvalid},
      {"unknown photos", nlohmann::json{{"pdf", pdf}, {"output", out}, {"model", "og"}, {"photos", "halftone"}}.dump(),
       kInvalid},
      {"upper-case photos", nlohmann::json{{"pdf", pdf}, {"output", out}, {"model", "og"}, {"photos", "Dithered"}}.dump(),
       kInvalid},
      {"empty photos", nlohmann::json{{"pdf", pdf}, {"output", out}, {"model", "og"}, {"photos", ""}}.dump(), kInvalid},
      {"true photos", nlohmann::json{{"pdf", pdf}, {"output", out}, {"model", "og"}, {"photos", true}}.dump(), kInvalid},
      {"null photos", nlohmann::json{{"pdf", pdf}, {"output", out}, {"model", "og"}, {"photos", nullptr}}.dump(), kInvalid},
      {"unknown layout", nlohmann::json{{"pdf", pdf}, {"output", out}, {"model", "og"}, {"layout", "full"}}.dump(), kInvalid},
      {"upper-case layout", nlohmann::json{{"pdf", pdf}, {"output", out}, {"model", "og"}, {"layout", "Top"}}.dump(),
       kInvalid},
      {"null layout", nlohmann::json{{"pdf", pdf}, {"output", out}, {"model", "og"}, {"layout", nullptr}}.dump(), kInvalid},
      {"text file", request(dir / "notes.txt", out, "og"), kInvalid},
      {"five pages", "", kInvalid},
      {"missing folder", request(pdf, dir / "missing/frame.png", "x"),
       "Could not render display frame: Could not render this display frame.\n"},
  };
  // The "five pages" case has empty input, which the loop replaces with a request for this
  // five-page PDF.
  test::write_file(dir / "five.pdf", test::letter_pdf(5));
  for (const Case& c : cases) {
    std::string input = c.input.empty() ? request(dir / "five.pdf", out, "og") : c.input;
    auto result = run(input);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
    // No case may create out. A stray file from one case would also fail every case after it.
    EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
  }
}

}  // namespace
}  // namespace quillo
