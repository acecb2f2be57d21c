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

}  // namespace vedevez
