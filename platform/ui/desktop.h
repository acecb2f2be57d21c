#pragma once
// The desktop's services for a window program: opening an address with the
// desktop opener and starting a program detached. Programs start from an
// argument vector, never through a shell line. Two backends: the desktop
// one (desktop_opener) and a recording one for tests.

#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Hands `url` to the desktop opener; true when it took it.
  virtual bool open_url(std::string_view url) = 0;
  // Shows a local folder in the desktop's file manager.
  virtual bool open_folder(const std::string& path) = 0;
  // Starts `program` with `args` (argv[1..]) detached, in `working_directory`
  // (empty: this process's); true when it started.
  virtual bool start_detached(const std::string& program, const std::vector<std::string>& args,
                              const std::string& working_directory = {}) = 0;
};

// The desktop of the session (xdg-open and the like through the toolkit).
// Needs the toolkit's application object.
Desktop& desktop_opener();

// Keeps every call; answers `accept`.
class RecordingDesktop final : public Desktop {
 public:
  struct Started {
    std::string program;
    std::vector<std::string> args;
    std::string working_directory;
  };

  bool open_url(std::string_view url) override {
    opened.emplace_back(url);
    return accept;
  }
  bool open_folder(const std::string& path) override {
    folders.push_back(path);
    return accept;
  }
  bool start_detached(const std::string& program, const std::vector<std::string>& args,
                      const std::string& working_directory = {}) override {
    started.push_back(Started{program, args, working_directory});
    return accept;
  }

  bool accept = true;
  std::vector<std::string> opened;
  std::vector<std::string> folders;
  std::vector<Started> started;
};

// True for an address the opener may be given: http, https or mailto
// (scheme in either case) with something after the scheme, and no control
// characters or blanks.
bool is_openable_address(std::string_view url);

}  // namespace platform::ui
