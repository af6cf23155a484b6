#pragma once
// The bytes of a QByteArray as a std::string_view, for the rules and names shared with the
// companion (common/, kit/), which take UTF-8 bytes. The view lives as long as the array.

#include <QByteArray>
#include <cstddef>
#include <string_view>

namespace quillo {

inline std::string_view byteView(const QByteArray& bytes) {
  return std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace quillo
