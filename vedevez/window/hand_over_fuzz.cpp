// Fuzz target: the hand-over record a second start of the finance window
// sends to the running one (tag and bytes, as the listener hands them on),
// and the form each link opens. Input: the tag (4 bytes, little endian),
// then the record's bytes. One window on the recording backend serves every
// input; each form opened is closed again, and what the backend recorded
// of the input's dialogs is dropped, so memory stays flat over a long run.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "platform/ui/qt_backend.h"
#include "platform/ui/recording_ui.h"
#include "tests/support/fuzz_scratch.h"
#include "vedevez/test_support/test_node.h"
#include "vedevez/window/gui.h"
#include "vedevez/window/gui_text.h"

namespace {

struct Window {
  Window() {
    const auto home = testing_support::fuzz_scratch_folder() / "home";
    std::filesystem::create_directories(home);
    platform::ui::pin_test_environment(home);
    std::ofstream(node.path() / vedevez::kLanguageFile) << "en";
    vedevez::GuiOptions options;
    options.node_directory = node.path();
    options.rerur_program = node.path() / "no-such-rerur";
    options.clock = [] { return std::int64_t{1700000000}; };
    gui = std::make_unique<vedevez::Gui>(ui, options);
    gui->open("");
    if (gui->engine() == nullptr) throw std::runtime_error("the fuzz window has no engine");
  }

  vedevez::test_support::TestNode node;
  platform::ui::RecordingBackend ui;
  std::unique_ptr<vedevez::Gui> gui;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Window window;
  if (size < 4) return 0;
  const std::uint32_t tag = std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 |
                            std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24;
  const std::string_view record(reinterpret_cast<const char*>(data + 4), size - 4);
  (void)window.gui->queue_copydata_request(tag, record);
  window.ui.run_posted();
  for (int i = 0; i < 4 && window.gui->active_popup() != nullptr; ++i) {
    if (auto* popup = dynamic_cast<platform::ui::RecordingWindow*>(window.gui->active_popup())) {
      popup->request_close();
    }
    window.ui.run_posted();
  }
  window.ui.message_boxes.clear();
  window.ui.prompts.clear();
  window.ui.file_dialogs.clear();
  return 0;
}
