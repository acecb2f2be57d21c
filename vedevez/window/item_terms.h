#pragma once
// The captions of an item's three word sets (payment units, product type,
// fulfilment), in the order of the stored words. Shared inside
// vedevez/window only.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vedevez {

struct TermCaption {
  const char* russian;
  const char* english;
};

// As the product editor shows them.
inline constexpr std::array<TermCaption, 4> kPaymentModeCaptions = {{
    {"Только своими единицами", "Own units only"},
    {"Свои и иностранные по курсу", "Own and foreign at rate"},
    {"Только иностранные по курсу", "Foreign units only at rate"},
    {"Любые иностранные, фиксированный курс", "Any foreign, fixed rate"},
}};
inline constexpr std::array<TermCaption, 7> kProductTypeCaptions = {{
    {"Физический товар", "Physical product"},
    {"Файл", "File"},
    {"Онлайн-услуга", "Online service"},
    {"Офлайн-услуга", "Offline service"},
    {"Запуск программы на сервере", "Server program execution"},
    {"Финансовый депозит", "Financial deposit"},
    {"Открытый тип", "Open type"},
}};
inline constexpr std::array<TermCaption, 7> kFulfillmentTypeCaptions = {{
    {"Доставка на физический адрес", "Delivery to physical address"},
    {"Ссылка для скачивания", "Download link"},
    {"Запуск сервиса", "Launch service"},
    {"Зачисление на счёт услуги", "Service account deposit"},
    {"Время онлайн-консультации", "Online consultation time"},
    {"Вызов сотрудника", "Staff visit"},
    {"Открытый способ", "Open fulfilment"},
}};

template <std::size_t N>
std::vector<std::string> captions_of(const std::array<TermCaption, N>& table, bool english) {
  std::vector<std::string> out;
  for (const TermCaption& caption : table) out.emplace_back(english ? caption.english : caption.russian);
  return out;
}

template <std::size_t N>
std::vector<std::string> words_of(const std::array<std::string_view, N>& words) {
  return {words.begin(), words.end()};
}

}  // namespace vedevez
