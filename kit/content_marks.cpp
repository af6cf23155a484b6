#include "kit/content_marks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cctype>
#include <charconv>
#include <cstring>
#include <vector>

namespace quillo {

namespace {

// Character classes of PDF content, looked up rather than compared.
constexpr std::uint8_t kSpace = 1, kDelimiter = 2;
constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (unsigned char c : {0, 9, 10, 12, 13, 32}) classes[c] = kSpace;
  for (unsigned char c : std::string_view("()<>[]{}/%")) classes[c] = kDelimiter;
  return classes;
}();
bool is_white_space(unsigned char c) { return kClasses[c] == kSpace; }
bool is_delimiter(unsigned char c) { return kClasses[c] == kDelimiter; }

// A number as PDF content writes it ("+.5", "-3", "2."); none for anything else.
std::optional<double> number_of(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A grey level 0..1 written with three decimals, whatever the C locale says about the point.
std::string level_text(double level) {
  const int thousandths = static_cast<int>(std::clamp(level, 0.0, 1.0) * 1000.0 + 0.5);
  if (thousandths >= 1000) return "1";
  std::string text = "0.";
  text += static_cast<char>('0' + thousandths / 100);
  text += static_cast<char>('0' + thousandths / 10 % 10);
  text += static_cast<char>('0' + thousandths % 10);
  return text;
}

// The grey of a colour of 1 (grey), 3 (RGB) or 4 (CMYK) components, by the weights the renderer
// turns pixels grey with.
std::optional<double> grey_of_colour(const std::vector<double>& c) {
  const auto rgb = [](double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; };
  if (c.size() == 1) return c[0];
  if (c.size() == 3) return rgb(c[0], c[1], c[2]);
  if (c.size() == 4) return rgb((1 - c[0]) * (1 - c[3]), (1 - c[1]) * (1 - c[3]), (1 - c[2]) * (1 - c[3]));
  return std::nullopt;
}

bool is_tint(double grey) { return grey > kTintDarkest && grey < kTintLightest; }

// The fill or the stroke colour, as the content set it and as the drawing will see it.
struct Paint {
  std::string original;         // the operators that set it in the content ("" for the initial black)
  std::string space;            // the cs/CS operator of its space, "" for a device operator
  int components = 1;           // of that space; 0 when its colours cannot be read as grey
  std::optional<double> tint;   // its grey, when a tint
  bool substituted = false;     // the drawing paints with the marked tint instead
};

struct GraphicsState {
  Paint fill, stroke;
};

struct Token {
  std::size_t begin, end;
};

}  // namespace

std::optional<MarkedContent> mark_content(std::string_view content, const ColourSpaceLookup& spaces,
                                          std::string_view inline_marks) {
  MarkedContent result;
  std::string& out = result.content;
  out.reserve(content.size() + content.size() / 4);
  std::size_t copied = 0;  // content before this offset is in `out`
  const auto copy_to = [&](std::size_t at) {
    out.append(content.substr(copied, at - copied));
    copied = at;
  };
  std::vector<GraphicsState> stack(1);
  std::vector<Token> operands;
  std::vector<double> values;
  operands.reserve(16);
  values.reserve(8);
  bool in_text = false, in_image_dict = false, stencil = false;
  const auto text_of = [&](const Token& t) { return content.substr(t.begin, t.end - t.begin); };
  const auto tint_operator = [](double grey, bool fill) {
    const std::string level = level_text(fill ? grey : grey * kStrokeDarkening);
    return level + " " + level + (fill ? " 0.9804 rg" : " 0.9804 RG");
  };

  const std::size_t n = content.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(content[i]);
    if (is_white_space(c)) {
      ++i;
      continue;
    }
    if (c == '%') {
      while (i < n && content[i] != '\n' && content[i] != '\r') ++i;
      continue;
    }
    const std::size_t start = i;
    if (c == '(') {  // a string, with nested parentheses and escapes
      int depth = 0;
      for (; i < n; ++i) {
        if (content[i] == '\\') {
          ++i;
        } else if (content[i] == '(') {
          ++depth;
        } else if (content[i] == ')' && --depth == 0) {
          ++i;
          break;
        }
      }
      operands.push_back({start, std::min(i, n)});
      continue;
    }
    if (c == '<' || c == '>') {
      if (i + 1 < n && content[i + 1] == c) {
        i += 2;  // a dictionary's brackets
      } else if (c == '<') {
        while (i < n && content[i] != '>') ++i;  // a hexadecimal string
        i = std::min(i + 1, n);
      } else {
        ++i;
      }
      operands.push_back({start, i});
      continue;
    }
    if (c == '[' || c == ']' || c == '{' || c == '}') {
      operands.push_back({start, ++i});
      continue;
    }
    ++i;
    while (i < n && kClasses[static_cast<unsigned char>(content[i])] == 0) ++i;
    const std::string_view word = content.substr(start, i - start);
    const bool operand = c == '/' || std::isdigit(c) || c == '+' || c == '-' || c == '.' || word == "true" ||
                         word == "false" || word == "null";
    if (operand) {
      if (in_image_dict) {
        if (word == "true" && !operands.empty()) {
          const std::string_view key = text_of(operands.back());
          stencil = stencil || key == "/IM" || key == "/ImageMask";
        }
      }
      operands.push_back({start, i});
      continue;
    }

    // An operator, with `operands` before it. Only a few matter here, all of one to three
    // letters among b, c, e, g, i, k, q, r, s, t (either case).
    const unsigned char first = static_cast<unsigned char>(word.front() | 0x20);
    if (word.size() > 3 || !std::strchr("bcegikqrs", first)) {
      operands.clear();
      continue;
    }
    const std::size_t from = operands.empty() ? start : operands.front().begin;
    GraphicsState& state = stack.back();
    if (word == "BI") {
      in_image_dict = true;
      stencil = false;
    } else if (word == "ID" && in_image_dict) {
      in_image_dict = false;
      // The image's data runs from after one white-space byte to an EI standing on its own.
      std::size_t at = i + 1;
      while (at + 1 < n) {
        const std::size_t found = content.find("EI", at);
        if (found == std::string_view::npos) {
          at = n;
          break;
        }
        const bool starts = found > 0 && is_white_space(static_cast<unsigned char>(content[found - 1]));
        const bool ends = found + 2 >= n || is_white_space(static_cast<unsigned char>(content[found + 2])) ||
                          is_delimiter(static_cast<unsigned char>(content[found + 2]));
        if (starts && ends) {
          at = found + 2;
          break;
        }
        at = found + 1;
      }
      i = std::min(at, n);
      if (!stencil && i >= 2 && content.substr(i - 2, 2) == "EI") {
        copy_to(i);
        out += '\n';
        out += inline_marks;
        out += '\n';
        ++result.inline_images;
      }
    } else if (word == "q") {
      stack.push_back(state);
    } else if (word == "Q") {
      if (stack.size() > 1) stack.pop_back();
    } else if (word == "BT") {
      in_text = true;
      // Text keeps the colours the content gave it.
      for (Paint* paint : {&state.fill, &state.stroke}) {
        if (!paint->substituted) continue;
        copy_to(from);
        out += paint->original.empty() ? (paint == &state.fill ? "0 g" : "0 G") : paint->original;
        out += '\n';
        paint->substituted = false;
      }
    } else if (word == "ET") {
      in_text = false;
      for (Paint* paint : {&state.fill, &state.stroke}) {
        if (!paint->tint || paint->substituted) continue;
        copy_to(i);
        out += '\n' + tint_operator(*paint->tint, paint == &state.fill) + '\n';
        paint->substituted = true;
        ++result.tints;
      }
    } else if (word == "cs" || word == "CS") {
      Paint& paint = word == "cs" ? state.fill : state.stroke;
      paint = Paint{};
      paint.space = std::string(content.substr(from, i - from));
      paint.original = paint.space;
      paint.components = 0;
      if (operands.size() == 1) paint.components = spaces(text_of(operands.front())).value_or(0);
    } else if (word == "g" || word == "G" || word == "rg" || word == "RG" || word == "k" || word == "K" ||
               word == "sc" || word == "SC" || word == "scn" || word == "SCN") {
      const bool fill = std::islower(static_cast<unsigned char>(word.front())) != 0;
      Paint& paint = fill ? state.fill : state.stroke;
      const bool device = word.size() <= 2 && word.front() != 's' && word.front() != 'S';
      const int components = device ? (word.front() == 'g' || word.front() == 'G' ? 1 : word.size() == 2 ? 3 : 4)
                                    : paint.components;
      values.clear();
      for (const Token& t : operands) {
        if (auto v = number_of(text_of(t))) values.push_back(*v);
      }
      std::optional<double> grey;
      if (components > 0 && values.size() == operands.size() && values.size() == static_cast<std::size_t>(components)) {
        grey = grey_of_colour(values);
      }
      const std::string written(content.substr(from, i - from));
      const bool was_substituted = paint.substituted;
      if (device) {
        paint.space.clear();
        paint.components = components;
        paint.original = written;
      } else {
        paint.original = paint.space.empty() ? written : paint.space + " " + written;
      }
      paint.tint = grey && is_tint(*grey) ? grey : std::nullopt;
      if (paint.tint && !in_text) {
        copy_to(from);
        out += tint_operator(*paint.tint, fill);
        copied = i;
        paint.substituted = true;
        ++result.tints;
      } else {
        paint.substituted = false;
        if (was_substituted && !device && !paint.space.empty()) {
          // The drawing's space is DeviceRGB since the tint; the content's own comes back first.
          copy_to(from);
          out += paint.space + " ";
        }
      }
    }
    operands.clear();
  }
  if (result.tints == 0 && result.inline_images == 0) return std::nullopt;
  copy_to(n);
  return result;
}

}  // namespace quillo
