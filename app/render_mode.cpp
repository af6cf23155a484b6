/*
 * Answers the render mode: parses a JSON request, checks its members, and has the sandboxed
 * renderer beside the executable draw the frame. The result comes back as an exit status plus
 * lines for standard output or standard error. renderDisplayRequest does the work on a string.
 * runRenderDisplayMode wraps it for a process's streams.
 */
#include "render_mode.hpp"

#include <filesystem>
#include <istream>
#include <iterator>
#include <ostream>

#include <nlohmann/json.hpp>

#include "bundle_prefix.hpp"
#include "kit/render_sandbox.hpp"

namespace quillo {

namespace {

constexpr std::string_view kRendered = "Rendered local 1-bit front-page image. No upload or print.";
constexpr std::string_view kFailurePrefix = "Could not render display frame: ";

// Every failure exits with status 1 and writes one line, such as "Could not render display frame:
// " followed by the description, to standard error.
RenderModeOutcome failure(std::string_view description) {
  RenderModeOutcome outcome;
  outcome.status = 1;
  outcome.err.append(kFailurePrefix).append(description).append("\n");
  return outcome;
}

}  // namespace

RenderModeOutcome renderDisplayRequest(std::string_view request) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(request);
  } catch (const nlohmann::json::parse_error& error) {
    // Malformed JSON is reported with the parser's own message.
    return failure(error.what());
  }

  // Gives null when the document is not an object, or when the member is missing or not a string.
  const auto text_member = [&](const char* key) -> const std::string* {
    if (!document.is_object()) return nullptr;
    auto it = document.find(key);
    if (it == document.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
  };
  const std::string* pdf = text_member("pdf");
  const std::string* output = text_member("output");
  const std::string* model_text = text_member("model");
  // A model name that fromRawValue does not know leaves `model` empty, which fails below.
  std::optional<DisplayModel> model = model_text ? DisplayModel::fromRawValue(*model_text) : std::nullopt;
  // "photos" is optional; when present it must name a choice.
  std::optional<DisplayPhotos> photos = DisplayPhotos::threshold;
  // An absent "photos" keeps the threshold default. A present one that is not a string, or is
  // unknown, empties `photos` and fails the request.
  if (document.is_object() && document.contains("photos")) {
    const std::string* photos_text = text_member("photos");
    photos = photos_text ? DisplayPhotos::fromRawValue(*photos_text) : std::nullopt;
  }
  // "layout" likewise.
  std::optional<DisplayLayout> layout = DisplayLayout::whole;
  if (document.is_object() && document.contains("layout")) {
    const std::string* layout_text = text_member("layout");
    layout = layout_text ? DisplayLayout::fromRawValue(*layout_text) : std::nullopt;
  }
  // Any missing or unusable member is reported with the same invalid-PDF description, whichever
  // one it was.
  if (!pdf || !output || !model || !photos || !layout) {
    return failure(DisplayError(DisplayError::invalidPDF).errorDescription());
  }

  // The PDF is drawn by the sandboxed renderer beside the companion in this bundle.
  const std::filesystem::path renderer = bundle::rendererPath(bundle::executablePrefix());
  auto rendered = renderSandboxed(renderer, std::filesystem::path(*pdf), std::filesystem::path(*output), *model,
                                  *photos, *layout);
  // The renderer's error is passed on with the common prefix.
  if (!rendered) return failure(rendered.error().errorDescription());

  RenderModeOutcome outcome;
  outcome.status = 0;
  outcome.out.append(kRendered).append("\n");
  return outcome;
}

int runRenderDisplayMode(std::istream& in, std::ostream& out, std::ostream& err) {
  // The whole of standard input is one request; reading ends at end of file.
  std::string request((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  RenderModeOutcome outcome = renderDisplayRequest(request);
  // Both streams are flushed, so the text is out before the caller exits with the returned status.
  out << outcome.out << std::flush;
  err << outcome.err << std::flush;
  return outcome.status;
}

}  // namespace quillo
