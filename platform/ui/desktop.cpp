// The desktop opener over the toolkit.

#include "platform/ui/desktop.h"

#include <QDesktopServices>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <algorithm>
#include <cctype>

namespace platform::ui {
namespace {

class QtDesktop final : public Desktop {
 public:
  bool open_url(std::string_view url) override {
    if (!is_openable_address(url)) return false;
    const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())),
                      QUrl::StrictMode);
    return parsed.isValid() && QDesktopServices::openUrl(parsed);
  }

  bool open_folder(const std::string& path) override {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
  }

  bool start_detached(const std::string& program, const std::vector<std::string>& args,
                      const std::string& working_directory = {}) override {
    QStringList list;
    for (const std::string& arg : args) list.push_back(QString::fromStdString(arg));
    return QProcess::startDetached(QString::fromStdString(program), list,
                                   QString::fromStdString(working_directory));
  }
};

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

}  // namespace

Desktop& desktop_opener() {
  static QtDesktop desktop;
  return desktop;
}

bool is_openable_address(std::string_view url) {
  const bool scheme = starts_with_scheme(url, "http://") || starts_with_scheme(url, "https://") ||
                      starts_with_scheme(url, "mailto:");
  return scheme && std::none_of(url.begin(), url.end(), [](char c) {
           return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
         });
}

}  // namespace platform::ui
