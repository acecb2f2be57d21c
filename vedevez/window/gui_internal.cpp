#include "vedevez/window/gui_internal.h"

#include <stdexcept>

namespace vedevez {

std::int64_t to_whole_number(const std::string& text) {
  try {
    return std::stoll(text, nullptr, 10);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error("invalid stoll argument");
  } catch (const std::out_of_range&) {
    throw std::runtime_error("stoll argument out of range");
  }
}

std::int64_t to_exact_whole_number(const std::string& text) {
  std::size_t used = 0;
  std::int64_t value = 0;
  try {
    value = std::stoll(text, &used, 10);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error("invalid stoll argument");
  } catch (const std::out_of_range&) {
    throw std::runtime_error("stoll argument out of range");
  }
  if (used != text.size()) throw std::runtime_error("partial quantity");
  return value;
}

}  // namespace vedevez
