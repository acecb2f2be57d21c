#include "vedevez/window/gui_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vedevez/core/sqlite.h"
#include "vedevez/core/transport.h"
#include "vedevez/window/gui_test_support.h"

namespace vedevez {
namespace {

bool refused(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return std::string(e.what()) == kInvalidLinkText;
  }
  return false;
}

TEST(GuiText, CommandLineTakesAtMostOneKivLink) {
  EXPECT_EQ(check_gui_arguments({}), "");
  EXPECT_EQ(check_gui_arguments({""}), "");
  EXPECT_EQ(check_gui_arguments({"kiv://"}), "kiv://");
  EXPECT_EQ(check_gui_arguments({"kiv://buy?x=1"}), "kiv://buy?x=1");
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"KIV://x"}, {"http://x"}, {"kiv:/"}, {"a", "b"}, {"kiv://x", ""}}) {
    EXPECT_TRUE(refused([&] { (void)check_gui_arguments(arguments); })) << arguments[0];
  }
}

TEST(GuiText, PositiveCountsFitASigned64BitValue) {
  EXPECT_EQ(parse_positive_count("1"), 1);
  EXPECT_EQ(parse_positive_count("9223372036854775807"), 9223372036854775807LL);
  for (const char* text : {"0", "", "-1", "5x", "+5", "9223372036854775808", "12345678901234567890",
                           "00000000000000000000"}) {
    EXPECT_TRUE(refused([&] { (void)parse_positive_count(text); })) << text;
  }
}

TEST(GuiText, WebAddressesGetHttpsAndAPlainHost) {
  EXPECT_EQ(normalize_web_address("example.org/a"), "https://example.org/a");
  EXPECT_EQ(normalize_web_address("http://example.org"), "http://example.org");
  EXPECT_EQ(normalize_web_address("ab"), "https://ab");
  EXPECT_EQ(normalize_web_address(std::string(2048, 'a')), "https://" + std::string(2048, 'a'));
  for (const std::string& address :
       {std::string("ftp://example.org"), std::string("https://user@example.org"),
        std::string("https://ex%41mple.org"), std::string("https:///path"),
        std::string("https://a b"), std::string("https://a\"b"), std::string("a\\b"),
        std::string(2049, 'a'), std::string(""), std::string("https://\xC3")}) {
    EXPECT_TRUE(refused([&] { (void)normalize_web_address(address); })) << address;
  }
}

TEST(GuiText, LabelsAreShortPrintableUtf8) {
  EXPECT_EQ(validate_label_text(std::string(240, 'x')), std::string(240, 'x'));
  EXPECT_EQ(validate_label_text("Сценарий"), "Сценарий");
  for (const std::string& text : {std::string(241, 'x'), std::string("a\tb"), std::string(""),
                                  std::string("a\x7F"), std::string("\xC0\xAF")}) {
    EXPECT_TRUE(refused([&] { (void)validate_label_text(text); }));
  }
}

TEST(GuiText, LanguageFileBeginningWithEnMeansEnglish) {
  testing::ScratchFolder folder;
  EXPECT_FALSE(load_language(folder.path()));  // missing
  const std::vector<std::pair<std::string, bool>> cases = {
      {"en", true}, {"en\n", true}, {"english", true}, {"EN", false},
      {"e", false}, {"", false},    {"ru\n", false}};
  for (const auto& [text, english] : cases) {
    testing::write_file(folder.path() / kLanguageFile, text);
    EXPECT_EQ(load_language(folder.path()), english) << text;
  }
  save_language(folder.path(), true);
  EXPECT_EQ(testing::read_file(folder.path() / kLanguageFile), "en\n");
  save_language(folder.path(), false);
  EXPECT_EQ(testing::read_file(folder.path() / kLanguageFile), "ru\n");
}

TEST(GuiText, ErrorLogLinesAreAppendedWithCrLf) {
  testing::ScratchFolder folder;
  append_error_log(folder.path(), 1700000000, "first");
  append_error_log(folder.path(), 1700000001, "second");
  EXPECT_EQ(testing::read_file(folder.path() / kErrorLogFile),
            "1700000000 first\r\n1700000001 second\r\n");
}

// Every failure of a rerur start and the box of a start that left no
// credential record, in both languages: the Russian texts hold no English
// word (only the names of files and programs), and a wait that ran out
// names the file that is missing, in either language.
TEST(GuiText, AFailedFirstStartIsToldWhollyInTheWindowsLanguage) {
  const std::string credential = "/nodes/a/local_credential.json";
  const std::string program = "/nodes/a/rerur";
  const std::string database = "/nodes/a/vedevez_v2.sqlite";
  const std::vector<std::string> names = {
      credential, program,  "local_credential.json", "identity.dat", "kiv_vedevez_gui", "peerdesk",
      "rerur",    database, "/nodes/original",       "node.lock"};
  const auto english_left = [&names](std::string text) {
    for (const std::string& name : names) {
      for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name)) {
        text.erase(at, name.size());
      }
    }
    std::string letters;
    for (const char c : text) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letters += c;
    }
    return letters;
  };
  std::vector<std::unique_ptr<std::exception>> failures;
  for (const TransportFailure failure :
       {TransportFailure::not_found, TransportFailure::cannot_start,
        TransportFailure::cannot_unlock, TransportFailure::stopped_during_startup,
        TransportFailure::rejected, TransportFailure::given_up}) {
    failures.push_back(std::make_unique<TransportError>(failure));
  }
  failures.push_back(std::make_unique<TransportError>(TransportFailure::no_identity_in_time,
                                                      "local_credential.json"));
  failures.push_back(
      std::make_unique<NodeDirectoryHeld>(base::NodeDirectoryHolder{4242, "peerdesk", false, ""}));
  for (const std::string& where : {std::string("/nodes/original"), std::string()}) {
    failures.push_back(
        std::make_unique<NodeDirectoryHeld>(base::NodeDirectoryHolder{4242, "rerur", true, where}));
  }
  failures.push_back(std::make_unique<TransportError>(
      TransportFailure::stopped_from_outside_in_first_start, "", 137));
  failures.push_back(
      std::make_unique<TransportError>(TransportFailure::stopped_from_outside, "", 143));
  failures.push_back(
      std::make_unique<TransportError>(TransportFailure::ended_during_startup, "", 1));
  for (const char* ending :
       {" is a symbolic link", " is not a regular file", " belongs to another user"}) {
    failures.push_back(std::make_unique<DatabaseRefused>(database + ending));
  }
  for (const auto& failure : failures) {
    const std::string russian = transport_error_text(*failure, false);
    const std::string english = transport_error_text(*failure, true);
    EXPECT_EQ(english_left(russian), "") << russian;
    EXPECT_NE(english_left(english), "") << english;
    for (const bool is_program_there : {true, false}) {
      const std::string box =
          missing_credential_text(credential, program, is_program_there, russian, false);
      EXPECT_EQ(english_left(box), "") << box;
      EXPECT_EQ(box.rfind("не удаётся прочитать " + credential + ": ", 0), 0u) << box;
    }
  }
  const TransportError ran_out(TransportFailure::no_identity_in_time, "local_credential.json");
  EXPECT_EQ(transport_error_text(ran_out, true),
            "rerur did not create local_credential.json within 15 seconds");
  EXPECT_EQ(transport_error_text(ran_out, false),
            "rerur не создал local_credential.json за 15 секунд");
  EXPECT_EQ(
      missing_credential_text(credential, program, true, transport_error_text(ran_out, true), true),
      "cannot read " + credential + ": rerur (" + program +
          "), which makes the node's local credential, did not make it: rerur did not "
          "create local_credential.json within 15 seconds");
  const TransportError no_identity(TransportFailure::no_identity_in_time, "identity.dat");
  EXPECT_EQ(transport_error_text(no_identity, false), "rerur не создал identity.dat за 15 секунд");
  // The transport's own English text stays what(), for the console and logs.
  EXPECT_STREQ(ran_out.what(), "rerur did not create identity in time");
  // Another error is passed on as it is.
  EXPECT_EQ(transport_error_text(std::runtime_error("disk I/O error"), false), "disk I/O error");
}

// Each start-up failure told for its cause, word for word in both
// languages: a start stopped from outside blames no credential, a refused
// database and a lock file shared by a hard-link copy say what they are.
TEST(GuiText, StartFailuresAreToldForTheirCauseInBothLanguages) {
  const std::string database = "/nodes/a/vedevez_v2.sqlite";
  const struct {
    std::shared_ptr<std::exception> error;
    std::string english;
    std::string russian;
  } cases[] = {
      {std::make_shared<TransportError>(TransportFailure::stopped_from_outside_in_first_start, "",
                                        137),
       "rerur was stopped from outside (signal 9) before this node's first start finished; no "
       "credential was at fault, and the next start finishes it",
       "rerur остановлен извне (сигнал 9) до конца первого запуска этого узла; локальный пароль "
       "ни при чём, следующий запуск завершит его"},
      {std::make_shared<TransportError>(TransportFailure::stopped_from_outside, "", 143),
       "rerur was stopped from outside during startup (signal 15)",
       "rerur остановлен извне при запуске (сигнал 15)"},
      {std::make_shared<TransportError>(TransportFailure::ended_during_startup, "", 1),
       "rerur ended during startup (exit code 1)", "rerur завершился при запуске (код выхода 1)"},
      {std::make_shared<TransportError>(TransportFailure::stopped_during_startup),
       "rerur stopped during startup (credential may be wrong)",
       "rerur остановился при запуске (возможно, неверный локальный пароль)"},
      {std::make_shared<DatabaseRefused>(database + " is not a regular file"),
       "cannot open database: " + database + " is not a regular file",
       "не удаётся открыть базу данных: " + database + " — не обычный файл"},
      {std::make_shared<DatabaseRefused>(database + "-wal is a symbolic link"),
       "cannot open database: " + database + "-wal is a symbolic link",
       "не удаётся открыть базу данных: " + database + "-wal — символическая ссылка"},
      {std::make_shared<DatabaseRefused>(database + " belongs to another user"),
       "cannot open database: " + database + " belongs to another user",
       "не удаётся открыть базу данных: " + database + " принадлежит другому пользователю"},
      {std::make_shared<NodeDirectoryHeld>(
           base::NodeDirectoryHolder{4242, "rerur", true, "/nodes/original"}),
       "rerur could not start: this directory's node.lock is a hard link shared with another "
       "directory, /nodes/original, whose node holds it (rerur, process 4242); a node can start "
       "here once that one has stopped",
       "rerur не смог запуститься: node.lock этой папки — жёсткая ссылка, общая с другой "
       "папкой, /nodes/original, где его держит узел (rerur, процесс 4242); узел запустится "
       "здесь, когда тот остановится"},
      {std::make_shared<NodeDirectoryHeld>(base::NodeDirectoryHolder{4242, "rerur", true, ""}),
       "rerur could not start: this directory's node.lock is a hard link shared with another "
       "directory, and a node holds it (rerur, process 4242); a node can start here once that "
       "one has stopped",
       "rerur не смог запуститься: node.lock этой папки — жёсткая ссылка, общая с другой "
       "папкой, и его держит узел (rerur, процесс 4242); узел запустится здесь, когда тот "
       "остановится"},
      {std::make_shared<NodeDirectoryHeld>(base::NodeDirectoryHolder{4242, "peerdesk", false, ""}),
       "rerur could not start: another node is running in this directory (peerdesk, process "
       "4242)",
       "rerur не смог запуститься: в этой папке уже работает другой узел (peerdesk, процесс "
       "4242)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transport_error_text(*c.error, true), c.english);
    EXPECT_EQ(c.error->what(), c.english);
    EXPECT_EQ(transport_error_text(*c.error, false), c.russian);
  }
}

}  // namespace
}  // namespace vedevez
