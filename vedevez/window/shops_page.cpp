// The Shops page (3) and the Works page (4): the own shops or works and
// their products or requests on the left, and on the right the main form,
// the product properties, the images or the statistics.

#include <algorithm>
#include <array>
#include <stdexcept>

#include "vedevez/commerce/exchange_lots.h"
#include "vedevez/commerce/record_images.h"
#include "vedevez/commerce/shops.h"
#include "vedevez/commerce/works.h"
#include "vedevez/core/amount.h"
#include "vedevez/core/sqlite.h"
#include "vedevez/core/vedevez_engine.h"
#include "vedevez/window/contacts_cache.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_internal.h"
#include "vedevez/window/item_terms.h"

namespace vedevez {
namespace {

namespace ui = platform::ui;

constexpr std::string_view kShopsQuery =
    "SELECT shop_id,name,description,active,created_at,updated_at FROM shops WHERE "
    "shop_id<>'Exchange' ORDER BY updated_at DESC,shop_id;";
constexpr std::string_view kWorksQuery =
    "SELECT work_id,name,description,active,created_at,updated_at FROM works ORDER BY "
    "updated_at DESC,work_id;";
constexpr std::string_view kProductsQuery =
    "SELECT item_id,shop_id,name,description,price_minor,quantity_on_hand,quantity_reserved,"
    "payment_mode,product_type,fulfillment_type,fulfillment_details,original_image_path,"
    "thumbnail_image_path,active FROM shop_items WHERE shop_id<>'Exchange' ORDER BY updated_at "
    "DESC,shop_id,item_id;";
constexpr std::string_view kRequestsQuery =
    "SELECT w.request_id,w.name,CASE WHEN EXISTS(SELECT 1 FROM ic_work_public p WHERE "
    "p.request_id=w.request_id AND p.published=1) THEN 'published' ELSE 'draft/closed' END AS "
    "publication,w.item_id,w.work_id,w.description,w.price_minor,w.price_issuer_node_id,"
    "w.quantity_wanted,w.payment_mode,w.product_type,w.fulfillment_type,w.fulfillment_details,"
    "w.original_image_path,w.thumbnail_image_path,w.active FROM work_items w WHERE w.active=1 "
    "ORDER BY w.updated_at DESC,w.work_id,w.created_at;";
constexpr std::string_view kOwnProducts =
    "SELECT item_id FROM shop_items WHERE active=1 AND shop_id<>'Exchange' ORDER BY "
    "shop_id,item_id;";

// The Properties view words its payment units and one fulfilment in its own way.
constexpr std::array<TermCaption, 4> kPropertiesPaymentCaptions = {{
    {"Только своими единицами", "Own units only"},
    {"Свои и иностранные по курсу", "Own and foreign units at rate"},
    {"Только иностранные по курсу", "Foreign units only at rate"},
    {"Любые иностранные по фиксированному курсу", "Any foreign units at fixed rate"},
}};
constexpr TermCaption kPropertiesStaffVisit = {"Вызов сотрудника: адрес и время",
                                               "Staff visit: address and time"};

}  // namespace

void Gui::build_works_page(bool works) {
  const auto tr = [this](const char* russian, const char* english) {
    return tr_string(russian, english);
  };
  const int width = client_width();
  const int c = std::max(610, static_cast<int>(0.56 * width));
  const int d = c + 48;
  const int w = std::max(430, width - d - 24);
  const int half = w / 2;
  const auto label = [this](const std::string& text, int x, int y, int label_width) {
    add_label(text, x, y, label_width);
  };
  const auto edit = [this](int id, ui::Rect rect, const std::string& cue,
                           const std::string& tooltip, const std::string& text = {}) {
    ui::ControlSpec spec = spec_of(ui::ControlKind::edit, id, text, rect);
    spec.tab_stop = true;
    spec.placeholder = cue;
    spec.tooltip = tooltip;
    return add(spec);
  };
  const auto heading = [this](const std::string& text, int x, int y, int heading_width) {
    ui::ControlSpec spec = spec_of(ui::ControlKind::label, 0, text, {x, y, heading_width, 26});
    spec.font = small_bold_font_;
    add(spec);
  };
  const auto combo = [this](int id, int x, int y, int combo_width,
                            const std::vector<std::string>& values, std::string_view placeholder,
                            const std::string& tooltip) {
    return placeholder.empty()
               ? add_combo(id, x, y, combo_width, values, tooltip)
               : add_combo_or_placeholder(id, x, y, combo_width, values, placeholder, tooltip);
  };

  // Selectors 318 to 320, details 321 (`details_height` high) and "Save
  // properties" (322), from `top` down.
  const auto property_form = [&](int top, int details_height) {
    std::vector<std::string> fulfilment = captions_of(kFulfillmentTypeCaptions, english_);
    fulfilment[5] = tr(kPropertiesStaffVisit.russian, kPropertiesStaffVisit.english);
    label(tr("Какими единицами платить", "Accepted payment units"), d, top, w);
    combo(318, d, top + 26, w, captions_of(kPropertiesPaymentCaptions, english_), {},
          tr("Определяет, какими способами можно оплатить этот товар.",
             "Defines the payment methods accepted for this product."));
    label(tr("Тип товара или услуги", "Product or service type"), d, top + 70, w);
    combo(319, d, top + 96, w, captions_of(kProductTypeCaptions, english_), {},
          tr("Тип определяет, как ожидается получение товара.",
             "The type determines how the product is expected to be received."));
    label(tr("Исполнение заказа", "Order fulfilment"), d, top + 140, w);
    combo(320, d, top + 166, w, fulfilment, {},
          tr("Действие продавца после подтверждения оплаты.",
             "Action performed by the seller after payment confirmation."));
    label(tr("Подробности исполнения", "Fulfilment details"), d, top + 210, w);
    ui::ControlSpec details =
        spec_of(ui::ControlKind::multi_line_edit, 321, "", {d, top + 236, w, details_height});
    details.tab_stop = true;
    details.tooltip =
        tr("Например: формат адреса, срок выдачи ссылки, часы консультаций или "
           "правила депозита.",
           "For example: address format, download-link delivery time, consultation "
           "hours or deposit rules.");
    add(details);
    add_button(tr("Сохранить свойства", "Save properties"), 322, d, top + details_height + 252,
               190);
  };

  add_page_title(works ? tr("Работа: что необходимо ноде", "Works: what the Node needs")
                       : tr("Магазины и товары", "Shops and products"),
                 174);
  if (works) {
    add_button(tr("Поиск работы", "Find work"), 1510, 24, 140, 200);
    add_button(tr("Публикация заявок", "Publish requests"), 1511, 235, 140, 250);
  }
  label(works ? tr("Существующие работы", "Existing works")
              : tr("Существующие магазины", "Existing shops"),
        24, works ? 181 : 137, 300);
  if (works) {
    build_table_view(kWorksQuery, 24, 208, c, 136, 0);
  } else {
    build_table_view(kShopsQuery, 24, 164, c, 180, 1900);
  }
  label(works ? tr("Запросы товаров и работ", "Product and work requests") : tr("Товары", "Products"),
        24, 356, 300);
  build_table_view(works ? kRequestsQuery : kProductsQuery, 24, 383, c,
                   std::max(250, client_height() - 408), works ? 1950 : 1901);

  ui::ControlSpec statistics =
      spec_of(ui::ControlKind::owner_drawn_button, 303, tr("Статистика", "Statistics"),
              {std::max(24, width - 174), 98, 150, 32});
  statistics.tab_stop = true;
  statistics.tooltip =
      works ? tr("Сводка по проектам, потребностям и откликам. Кнопка W возвращает к основной "
                 "форме.",
                 "Show a summary of projects, needs and responses. Use the W navigation button "
                 "to return to the main form.")
            : tr("Сводка по магазинам, товарам и заказам. Кнопка S возвращает к основной форме.",
                 "Show a summary of shops, products and orders. Use the S navigation button to "
                 "return to the main form.");
  add(statistics);
  const bool main_form = shop_view_ == 0;
  add_button(tr("Свойства", "Properties"), 304, main_form ? d + w - 265 : d,
             main_form ? 340 : 140, 130);
  add_button(tr("Изображения", "Images"), 305, main_form ? d + w - 130 : d + 135,
             main_form ? 340 : 140, 130);

  if (shop_view_ == 0) {
    if (!works) add_button("Exchange", 313, c + 258, 186, 150);
    heading(works ? tr("РАБОТА", "WORK") : tr("МАГАЗИН", "SHOP"), d, 190, w);
    label(works ? tr("Идентификатор работы *", "Work identifier *")
                : tr("Идентификатор магазина *", "Shop identifier *"),
          d, 222, half - 10);
    label(works ? tr("Название работы *", "Work name *") : tr("Название магазина *", "Shop name *"),
          d + half, 222, half);
    edit(300, {d, 248, half - 10, 32}, works ? tr("например development", "e.g. development")
                                             : tr("например infoshop", "e.g. infoshop"),
         tr("Постоянный технический идентификатор магазина: латинские буквы, цифры, дефисы или "
            "подчёркивания. Регистр важен: Infoshop и infoshop — разные.",
            "Permanent technical shop identifier. Use Latin letters, digits, hyphens or "
            "underscores. Case matters: Infoshop and infoshop are different."));
    edit(301, {d + half, 248, half, 32},
         works ? tr("например Разработка", "e.g. Development")
               : tr("например Информационный магазин", "e.g. Information shop"),
         works ? tr("Понятное название этой области потребностей ноды.",
                    "Human-readable name of this Node demand area.")
               : tr("Название для покупателей. Допустимы пробелы и любой язык.",
                    "Human-readable name shown to buyers. Spaces and any language are allowed."));
    add_button(works ? tr("Создать / переименовать работу", "Create / rename work")
                     : tr("Создать / переименовать магазин", "Create / rename shop"),
               302, d, 290, std::min(290, w));
    heading(works ? tr("НОВЫЙ ЗАПРОС", "NEW REQUEST") : tr("НОВЫЙ ТОВАР", "NEW PRODUCT"), d, 348,
            w);
    label(works ? tr("Работа *", "Work *") : tr("Магазин *", "Shop *"), d, 380, w);
    combo(306, d, 406, w,
          query_text_column(node_directory_,
                            works ? "SELECT work_id FROM works WHERE active=1 ORDER BY work_id;"
                                  : "SELECT shop_id FROM shops WHERE active=1 AND "
                                    "shop_id<>'Exchange' ORDER BY shop_id;"),
          works ? tr("Сначала создайте работу", "Create a work first")
                : tr("Сначала создайте магазин", "Create a shop first"),
          tr("Выберите существующий магазин: так не будет ошибок регистра и внешних ключей.",
             "Select an existing shop. This prevents letter-case mistakes and foreign-key "
             "errors."));
    label(works ? tr("Чужой ITEM_ID (необязательно)", "Foreign ITEM_ID (optional)")
                : tr("ITEM_ID — код товара *", "ITEM_ID — product code *"),
          d, 446, half - 10);
    label(works ? tr("Что необходимо *", "What is needed *")
                : tr("Название для покупателей *", "Buyer-facing name *"),
          d + half, 446, half);
    const std::string item_tooltip =
        tr("Уникальный постоянный код товара: латинские буквы, цифры, дефисы или подчёркивания. "
           "Не меняйте его после публикации.",
           "Unique permanent product code. Use Latin letters, digits, hyphens or underscores. "
           "Avoid changing it after publication.");
    edit(307, {d, 472, half - 10, 32},
         works ? tr("пусто или чужой ITEM_ID", "blank or foreign ITEM_ID") : std::string(),
         item_tooltip, !works && engine_ ? next_shop_item_id(*engine_) : std::string());
    edit(310, {d + half, 472, half, 32},
         works ? tr("например Перевод текста", "e.g. Text translation")
               : tr("например Почтовая марка", "e.g. Postage stamp"),
         tr("Полное понятное название товара или услуги.",
            "Full human-readable product or service name."));
    label(works ? tr("Предлагаемая цена *", "Offered price *")
                : tr("Цена в своих единицах *", "Price in own units *"),
          d, 512, half - 10);
    label(works ? tr("Нужное количество *", "Quantity wanted *") : tr("Количество *", "Quantity *"),
          d + half, 512, half);
    edit(308, {d, 538, half - 10, 32}, tr("например 2.00000000", "e.g. 2.00000000"),
         tr("Цена за единицу. Допустимо до 8 знаков после точки, например 2 или 2.50000000.",
            "Price per item. Up to 8 decimal places are allowed, e.g. 2 or 2.50000000."),
         "0.00000000");
    edit(309, {d + half, 538, half, 32}, tr("например 100", "e.g. 100"),
         tr("Доступное целое количество. Для неограниченной услуги пока укажите достаточно "
            "большое число.",
            "Available whole-number quantity. For an unlimited service, enter a sufficiently "
            "large number for now."),
         "1");
    label(tr("Описание", "Description"), d, 578, w);
    ui::ControlSpec description = spec_of(ui::ControlKind::multi_line_edit, 311, "", {d, 604, w, 72});
    description.vertical_scroll_bar = true;
    description.tab_stop = true;
    description.tooltip = tr("Точно опишите, что получает покупатель, и условия исполнения.",
                             "Describe exactly what the buyer receives and the fulfilment terms.");
    add(description);
    add_button(works ? tr("Добавить запрос", "Add request") : tr("Добавить товар", "Add product"),
               312, d, 690, 180);
    label(tr("* — обязательное поле", "* — required field"), d + 195, 696, w - 195);
  } else if (shop_view_ == 1 && works) {
    label(tr("Выберите заявку", "Select request"), d, 230, w);
    combo(317, d, 260, w,
          query_text_column(node_directory_,
                            "SELECT request_id FROM work_items WHERE active=1 ORDER BY "
                            "updated_at DESC;"),
          tr("Сначала создайте заявку", "Create a request first"), {});
    add_button(tr("Открыть редактор заявки", "Edit request"), 1512, d, 310, 300);
    label(tr("Название, описание, цена, количество, оплата, публикация и удаление.",
             "Name, description, price, quantity, payment, publication and deletion."),
          d, 360, w);
    label(tr("Или дважды щёлкните заявку в таблице правой кнопкой.",
             "Or double-right-click a request in the table."),
          d, 410, w);
    // The terms alone, as "Save properties" stores them for the request.
    property_form(450, 50);
  } else if (shop_view_ == 1) {
    heading(tr("СВОЙСТВА ТОВАРА", "PRODUCT PROPERTIES"), d, 194, w);
    label(tr("Выберите товар *", "Select product *"), d, 230, w);
    combo(317, d, 256, w, query_text_column(node_directory_, kOwnProducts),
          tr("Сначала добавьте товар", "Add a product first"),
          tr("Свойства сохранятся для выбранной записи.",
             "Properties will be saved for the selected record."));
    property_form(300, 110);
  } else if (shop_view_ == 2) {
    heading(works ? tr("ИЗОБРАЖЕНИЯ ЗАПРОСА", "REQUEST IMAGES")
                  : tr("ИЗОБРАЖЕНИЯ ТОВАРА", "PRODUCT IMAGES"),
            d, 194, w);
    label(works ? tr("Выберите запрос *", "Select request *")
                : tr("Выберите товар *", "Select product *"),
          d, 230, w);
    combo(323, d, 256, w,
          query_text_column(node_directory_,
                            works ? "SELECT request_id FROM work_items WHERE active=1 ORDER BY "
                                    "work_id,created_at;"
                                  : kOwnProducts),
          works ? tr("Сначала добавьте запрос", "Add a request first")
                : tr("Сначала добавьте товар", "Add a product first"),
          tr("Изображения будут привязаны к выбранной записи.",
             "Images will be linked to the selected record."));
    const int path_width = w - 118;
    const auto browse = [&](int id, int y, const std::string& tooltip) {
      ui::ControlSpec spec = spec_of(ui::ControlKind::push_button, id, tr("Обзор…", "Browse…"),
                                     {d + path_width + 8, y, 110, 32});
      spec.tab_stop = true;
      spec.tooltip = tooltip;
      add(spec);
    };
    label(tr("Крупное исходное изображение", "Large source image"), d, 306, w);
    edit(324, {d, 332, path_width, 32}, "/home/user/images/product-large.jpg",
         tr("Полный путь к качественному изображению. Оно откроется по щелчку на миниатюре.",
            "Full path to a high-quality image. Later it will open when the thumbnail is "
            "clicked."));
    browse(325, 332, tr("Выбрать крупное изображение.", "Choose the large image."));
    label(tr("Малая картинка 240 × 360", "Small image 240 × 360"), d, 380, w);
    edit(326, {d, 406, path_width, 32}, "/home/user/images/product-240x360.jpg",
         tr("Готовая вертикальная миниатюра каталога, ровно 240 × 360 пикселей.",
            "Prepared vertical catalogue thumbnail, exactly 240 × 360 pixels."));
    browse(327, 406, tr("Выбрать миниатюру.", "Choose the thumbnail."));
    add_button(tr("Сохранить изображения", "Save images"), 328, d, 458, 210);
    add_button(tr("Удалить картинки", "Delete images"), 329, d + 220, 458, 190);
    label(tr("Корень коротких путей: ", "Short-path root: ") + node_directory_.string(), d, 508,
          w);
  } else {
    heading(works ? tr("СТАТИСТИКА РАБОТ", "WORK STATISTICS")
                  : tr("СТАТИСТИКА МАГАЗИНОВ", "SHOP STATISTICS"),
            d, 194, 360);
    const std::string join =
        works ? " FROM orders o JOIN works w ON w.work_id=o.shop_id AND "
                "w.owner_node_id=o.seller_node_id WHERE o.status"
              : " FROM orders o JOIN shops s ON s.shop_id=o.shop_id AND "
                "s.owner_node_id=o.seller_node_id WHERE o.status";
    const std::array<std::pair<std::string, std::string>, 6> cards = {{
        {works ? tr("Рабочие проекты", "Work projects") : tr("Магазины", "Shops"),
         works ? "SELECT count(*) FROM works WHERE active=1;"
               : "SELECT count(*) FROM shops WHERE active=1;"},
        {works ? tr("Потребности", "Needs") : tr("Товары", "Products"),
         works ? "SELECT count(*) FROM work_items WHERE active=1;"
               : "SELECT count(*) FROM shop_items WHERE active=1;"},
        {works ? tr("Отклики", "Work responses") : tr("Заказы магазинов", "Shop orders"),
         "SELECT count(*)" + join +
             " IN('sent','awaiting_payment','payment_confirmed','paid','complete');"},
        {tr("Оплачено", "Paid"), "SELECT count(*)" + join + "='paid';"},
        {tr("Выполнено", "Completed"), "SELECT count(*)" + join + "='complete';"},
        {tr("Ожидают", "Pending"),
         "SELECT count(*)" + join + " IN('sent','awaiting_payment','payment_confirmed');"},
    }};
    const int k = std::max(190, (w - 18) / 2);
    for (std::size_t i = 0; i < cards.size(); ++i) {
      const int x = i % 2 == 0 ? d : d + 18 + k;
      const int y = 234 + 92 * static_cast<int>(i / 2);
      ui::ControlSpec caption = spec_of(ui::ControlKind::label, 0, cards[i].first, {x, y, k, 26});
      caption.centered = true;
      add(caption);
      ui::ControlSpec value =
          spec_of(ui::ControlKind::label, 0,
                  std::to_string(query_scalar(node_directory_, cards[i].second)),
                  {x, y + 28, k, 48});
      value.centered = true;
      value.sunken = true;
      value.font = title_font_;
      add(value);
    }
    add_button(tr("Обновить статистику", "Refresh statistics"), 303, d, 522, 210);
  }
}

int Gui::run_commerce_command(int id) {
  const bool works = page_ == 4;
  if ((page_ != 3 && page_ != 4) || (show_currency_lots_ && id != 314 && id != 316)) return 0;
  const auto no_engine = [this] {
    if (!engine_) {
      throw std::runtime_error(
          tr_string("ядро Vedevez не запущено", "Vedevez core is not running"));
    }
  };
  switch (id) {
    case 303:
      shop_view_ = 3;
      return 1;
    case 304:
      shop_view_ = 1;
      return 1;
    case 305:
      shop_view_ = 2;
      return 1;
    case 313:
      if (works) return 0;
      show_currency_lots_ = true;
      return 1;
    case 314:
      show_currency_lots_ = false;
      return 1;
    case 325:
    case 327: {
      const std::string path = choose_file(false, true);
      if (!path.empty()) window_->set_text(window_->find(id == 325 ? 324 : 326), path);
      return 2;
    }
    default:
      break;
  }
  if (id == 316 && show_currency_lots_) {
    no_engine();
    const std::int64_t quantity = to_exact_whole_number(
        read_required_field(309, "Количество валюты", "Currency quantity"));
    const std::int64_t rate = read_decimal_field(308, "Курс", "Rate");
    const std::string currency = read_required_field(315, "Валюта", "Currency");
    const std::string item_id = read_required_field(307, "item_id", "item_id");
    const std::string listed = save_exchange_lot(*engine_, item_id, currency, rate, quantity);
    show_message(tr_string("Лот выставлен: ", "Lot listed: ") + listed,
                 ui::MessageIcon::information);
    return 1;
  }
  if (id == 302) {
    no_engine();
    const std::string name =
        works ? read_required_field(301, "Название работы", "Work name")
              : read_required_field(301, "Название магазина", "Shop name");
    const std::string shop_id =
        works ? read_required_field(300, "Идентификатор работы", "Work identifier")
              : read_required_field(300, "Идентификатор магазина", "Shop identifier");
    if (works) {
      save_work(*engine_, shop_id, name);
    } else {
      save_shop(*engine_, shop_id, name);
    }
    show_message(works ? tr_string("Работа сохранена.", "Work saved.")
                       : tr_string("Магазин сохранён.", "Shop saved."),
                 ui::MessageIcon::information);
    return 1;
  }
  if (id == 312) {
    no_engine();
    std::int64_t quantity = 0;
    try {
      quantity = to_exact_whole_number(read_required_field(309, "Количество", "Quantity"));
    } catch (const std::exception&) {
      throw std::runtime_error(
          tr_string("Поле «Количество» должно быть целым неотрицательным числом, например 100.",
                    "The “Quantity” field must be a non-negative whole number, e.g. 100."));
    }
    const std::string description = read_control_text(311);
    if (works) {
      const std::int64_t price = read_decimal_field(308, "Предлагаемая цена", "Offered price");
      const std::string name = read_required_field(310, "Что необходимо", "What is needed");
      const std::string item_id = read_control_text(307);
      const std::string work = read_required_field(306, "В какой работе", "Work");
      const std::string request =
          save_work_item(*engine_, work, item_id, name, price, quantity, description);
      show_message(
          tr_string("Черновик заявки добавлен: ", "Request draft added: ") + request +
              tr_string("\nОткройте Свойства, заполните условия и включите публикацию для поиска.",
                        "\nOpen Properties, complete the terms and enable publication for "
                        "search."),
          ui::MessageIcon::information);
      return 1;
    }
    const std::int64_t price = read_decimal_field(308, "Цена", "Price");
    const std::string name = read_required_field(310, "Название для покупателей", "Buyer-facing name");
    const std::string item_id = read_required_field(307, "ITEM_ID", "ITEM_ID");
    const std::string shop = read_required_field(306, "В каком магазине", "Shop");
    const std::string saved =
        save_shop_item(*engine_, shop, item_id, name, price, quantity, description);
    show_message(tr_string("Товар добавлен: ", "Product added: ") + saved,
                 ui::MessageIcon::information);
    return 1;
  }
  if (id == 322) {
    no_engine();
    const std::string record = works ? read_required_field(317, "Запрос", "Request")
                                     : read_required_field(317, "Товар", "Product");
    const std::string mode = selected_combo_value(318, words_of(kPaymentModeWords));
    const std::string type = selected_combo_value(319, words_of(kProductTypeWords));
    const std::string fulfilment = selected_combo_value(320, words_of(kFulfillmentTypeWords));
    const std::string details = read_control_text(321);
    if (works) {
      update_work_item_properties(*engine_, record, mode, type, fulfilment, details);
    } else {
      set_shop_item_properties(*engine_, record, mode, type, fulfilment, details);
    }
    return 1;
  }
  if (id == 328 || id == 329) {
    no_engine();
    const std::string record = works ? read_required_field(323, "Запрос", "Request")
                                     : read_required_field(323, "Товар", "Product");
    if (id == 329) {
      delete_record_images(window_.get(), record, works);
      return 1;
    }
    const auto [large, thumbnail] = import_item_images(record, read_control_text(324),
                                                       read_control_text(326), window_.get());
    window_->set_text(window_->find(324), large);
    window_->set_text(window_->find(326), thumbnail);
    if (works) {
      update_work_item_images(*engine_, record, large, thumbnail);
    } else {
      set_shop_item_images(*engine_, record, large, thumbnail);
    }
    return 1;
  }
  return 0;
}

}  // namespace vedevez
