/*
 * Tests the desktop shell: the URL rules for opening links and for recognising embedded pages, the
 * policy tag put into served HTML, version parsing, brotli error checks, and the built app
 * context. The Program class builds one shell App for the whole suite, offscreen, and loads one
 * page at the embedded origin. Later tests send commands through a Bridge bound to that page, load
 * documents at other origins to see which get the bridge, and drive the run, tray and menu
 * handlers. Helpers run a local QEventLoop with a 30 s timer, so a missing signal fails the test
 * rather than hanging it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include "core/app_state.hpp"
#include "main/app_context.hpp"
#include "main/embedded.hpp"
#include "main/program.hpp"
#include "main/shell/assets.hpp"
#include "main/shell/bridge.hpp"
#include "main/shell/opener.hpp"
#include "main/shell/scheme.hpp"

namespace sorvane {
namespace {

// For http and https, a word character must follow the // and at least one more character after
// it. mailto and tel need something after the colon, but tel refuses a leading '+'.
TEST(OpenScope, OnlyWebMailAndPhoneAddressesWithSomethingAfterTheScheme) {
  struct Case {
    const char* url;
    bool open;
  };
  const Case cases[] = {
      {"https://www.analog.com/ltspice", true},
      {"http://ab", true},
      {"https://_x", true},
      {"mailto:me@example.com", true},
      {"tel:12", true},
      {"https://a", false},  // a word character, but nothing after it
      {"https://", false},
      {"https://-example.com", false},
      {"mailto:", false},
      {"tel:+4912345", false},
      {"ftp://example.com/file", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {" https://example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::url_in_open_scope(c.url), c.open) << c.url;
}

// Only the sorvane scheme in // form with host localhost, in any case, and with no port or user
// info counts. The path, query and fragment may be anything.
TEST(EmbeddedUrl, OnlyAddressesBeneathTheEmbeddedOrigin) {
  struct Case {
    const char* url;
    bool embedded;
  };
  const Case cases[] = {
      {"sorvane://localhost/", true},
      {"sorvane://localhost/index.html", true},
      {"sorvane://localhost/a/b?c#d", true},
      {"sorvane://LOCALHOST/index.html", true},  // hosts compare without case
      {"sorvane://localhost:80/index.html", false},
      {"sorvane://user@localhost/index.html", false},
      {"sorvane://localhost.evil.example/", false},
      {"sorvane://other/index.html", false},
      {"sorvane:index.html", false},
      {"http://localhost/index.html", false},
      {"https://localhost/", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"about:srcdoc", false},
      {"data:text/html,<p>x", false},
      {"javascript:alert(1)", false},
      {"view-source:sorvane://localhost/index.html", false},
      {"", false},
  };
  // The text is parsed by QUrl first, so the check works on QUrl's parsed parts.
  for (const auto& c : cases) EXPECT_EQ(shell::is_embedded_url(QUrl(QString::fromUtf8(c.url))), c.embedded) << c.url;
}

// The meta tag goes right after the opening head tag. With no head it goes after the doctype, and
// with neither it goes at the very start.
TEST(ContentSecurityPolicy, ComesFirstInsideTheHead) {
  const std::string meta = R"(<meta http-equiv="Content-Security-Policy" content="default-src 'none'">)";
  struct Case {
    const char* html;
    std::string expected;
  };
  const Case cases[] = {
      {"<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"UTF-8\"><script>x()</script>",
       "<!DOCTYPE html><html lang=\"en\"><head>" + meta + "<meta charset=\"UTF-8\"><script>x()</script>"},
      {"<HTML><HEAD\nlang=en><title>t</title>", "<HTML><HEAD\nlang=en>" + meta + "<title>t</title>"},
      // <header> is not the head: without one the policy follows the doctype.
      {"<!doctype html><header>h</header>", "<!doctype html>" + meta + "<header>h</header>"},
      {"\n <!DOCTYPE html>\n<p>x", "\n <!DOCTYPE html>" + meta + "\n<p>x"},
      {"<p>x", meta + "<p>x"},
      {"", meta},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::with_content_security_policy(c.html, "default-src 'none'"), c.expected) << c.html;
  // Quotes, ampersands and angle brackets in the policy become HTML entities inside the content
  // attribute.
  EXPECT_EQ(shell::with_content_security_policy("<head>", "a\"b&c<d>"),
            R"(<head><meta http-equiv="Content-Security-Policy" content="a&quot;b&amp;c&lt;d&gt;">)");
}

// A version is exactly three dot-separated decimal numbers, with nothing before or after.
TEST(Version, ThreeDecimalNumbersOnly) {
  auto v = shell::parse_version("1.0.0");
  ASSERT_TRUE(v);
  EXPECT_EQ((std::vector<unsigned>{v->major, v->minor, v->patch}), (std::vector<unsigned>{1, 0, 0}));
  EXPECT_TRUE(shell::parse_version("12.345.6"));
  for (const char* bad : {"", "1.0", "1.0.0.0", "1..0", "a.b.c", "1.0.0-beta", "1.0.x", " 1.0.0"})
    EXPECT_FALSE(shell::parse_version(bad)) << bad;
}

// The embedded compressed page decodes. Half of it, the whole page plus one extra byte, and a few
// junk bytes are all errors, so a stream must end exactly where the data ends.
TEST(Brotli, BrokenStreamsAreErrors) {
  std::span<const std::uint8_t> page(sorvane_index_html_br, sorvane_index_html_br_size);
  ASSERT_TRUE(shell::brotli_decompress(page));
  EXPECT_FALSE(shell::brotli_decompress(page.first(page.size() / 2)));
  std::vector<std::uint8_t> trailing(page.begin(), page.end());
  trailing.push_back(0);
  EXPECT_FALSE(shell::brotli_decompress(trailing));
  const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x11};
  EXPECT_FALSE(shell::brotli_decompress(garbage));
}

TEST(AppContext, HoldsTheProgramsConfiguration) {
  auto ctx = build_app_context();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->product_name, "Sorvane Agent");
  EXPECT_EQ((std::vector<unsigned>{ctx->version.major, ctx->version.minor, ctx->version.patch}),
            (std::vector<unsigned>{1, 0, 0}));
  EXPECT_EQ(ctx->package_name, "sorvane-agent");

  ASSERT_EQ(ctx->windows.size(), 1u);
  const auto& w = ctx->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Sorvane Agent");
  EXPECT_EQ(w.width, 400);
  EXPECT_EQ(w.height, 500);
  EXPECT_EQ(w.min_width, 360);
  EXPECT_EQ(w.min_height, 400);
  EXPECT_TRUE(w.center && w.visible && w.focus && w.resizable);
  EXPECT_FALSE(w.max_width || w.max_height);

  ASSERT_TRUE(ctx->tray);
  EXPECT_EQ(ctx->tray->image.width, 512u);
  EXPECT_EQ(ctx->tray->image.height, 512u);
  // 512 × 512 pixels at four bytes each is 1,048,576 bytes.
  EXPECT_EQ(ctx->tray->image.rgba.size(), 1'048'576u);
  EXPECT_TRUE(ctx->tray->icon_as_template);
  EXPECT_FALSE(ctx->tray->id);
  EXPECT_TRUE(ctx->tray->menu_on_left_click);
  EXPECT_FALSE(ctx->tray->tooltip);

  ASSERT_TRUE(ctx->default_window_icon);
  const auto& icon = *ctx->default_window_icon;
  // 4096 bytes is a 32 × 32 RGBA icon.
  EXPECT_EQ(icon.rgba.size(), 4096u);
  // Rounded corner: clear; middle of the green square: opaque.
  EXPECT_EQ(icon.rgba[3], 0);
  // This is the alpha of row 16, column 4: (16 × 32 + 4) × 4 + 3 = 2067.
  EXPECT_EQ(icon.rgba[(16 * 32 + 4) * 4 + 3], 255);

  EXPECT_TRUE(ctx->global_page_interface);
  EXPECT_EQ(ctx->content_security_policy,
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; base-uri 'none'; "
            "form-action 'none'");
  EXPECT_TRUE(ctx->opener_open);
  ASSERT_EQ(ctx->capabilities.size(), 1u);
  EXPECT_EQ(ctx->capabilities[0].windows, std::vector<std::string>{"main"});
  EXPECT_EQ(ctx->capabilities[0].permissions, std::vector<std::string>{"shell:open"});

  // The one embedded page is the status page, byte for byte.
  ASSERT_EQ(ctx->pages.size(), 1u);
  auto page = ctx->pages.find("/index.html");
  ASSERT_NE(page, ctx->pages.end());
  EXPECT_EQ(page->second.mime_type, "text/html");
  // Reads the page source from the tree, relative to the fixtures directory, to compare it with
  // what is served.
  std::ifstream file(SORVANE_TEST_FIXTURES "/../../ui/index.html", std::ios::binary);
  std::string expected((std::istreambuf_iterator<char>(file)), {});
  ASSERT_FALSE(expected.empty());
  auto served = shell::brotli_decompress(page->second.brotli);
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, expected);
  // The compressed page must be under a third of the source size.
  EXPECT_LT(page->second.brotli.size(), expected.size() / 3);
}

// One application for the process, as in the program.
class Program : public ::testing::Test {
 protected:
  // Runs once for all Program tests. The environment is set first because Qt reads these variables
  // when the application is built.
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    state_ = make_app_state();
    // The builder is given the state and the command dispatcher before build, and build takes the
    // context by move.
    auto builder = shell::Builder::create();
    ASSERT_TRUE(builder);
    builder->manage(state_).invoke_handler(dispatch_command);
    auto ctx = build_app_context();
    ASSERT_TRUE(ctx);
    auto app = builder->build(argc_, argv_, std::move(*ctx));
    ASSERT_TRUE(app) << app.error();
    // The App is released from its owner and kept for the whole process; nothing here deletes it.
    app_ = std::move(*app).release();
    // The profile and the page have qApp as parent, so they live as long as the application.
    profile_ = new QWebEngineProfile(qApp);
    embedded_page_ = new QWebEnginePage(profile_, qApp);
    // Every Bridge made in call() is tied to this page at the embedded origin.
    ASSERT_TRUE(load(*embedded_page_, "<p>status</p>", QUrl("sorvane://localhost/index.html")));
  }

  // Shows `html` in the page as the document at `url`.
  static bool load(QWebEnginePage& page, const QString& html, const QUrl& url) {
    QEventLoop loop;
    bool ok = false;
    // The connection is kept so it can be removed before returning, because the lambda refers to
    // locals of this function.
    auto done = QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool finished) {
      ok = finished;
      loop.quit();
    });
    // If no load finishes within 30 s, the loop quits with ok still false.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    page.setHtml(html, url);
    loop.exec();
    QObject::disconnect(done);
    // The page must also have ended up at url and not at some other address.
    return ok && page.url() == url;
  }

  static QVariant evaluate(QWebEnginePage& page, const QString& script) {
    QEventLoop loop;
    QVariant out;
    // The result arrives asynchronously, so the local loop waits for it.
    page.runJavaScript(script, [&](const QVariant& value) {
      out = value;
      loop.quit();
    });
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    return out;
  }

  // Evaluates until the expression gives a text; empty after 30 s.
  static QString wait_for_text(QWebEnginePage& page, const QString& expression) {
    // 600 tries 50 ms apart give the 30 s limit, not counting the time each evaluation takes.
    for (int i = 0; i < 600; ++i) {
      QVariant value = evaluate(page, expression);
      // Only a non-empty string ends the wait; null, undefined or other types keep it going.
      if (value.typeId() == QMetaType::QString && !value.toString().isEmpty()) return value.toString();
      QEventLoop pause;
      QTimer::singleShot(50, &pause, &QEventLoop::quit);
      pause.exec();
    }
    return {};
  }

  struct Answer {
    bool ok;
    std::string payload;
  };

  // Calls through a bridge as a page would and waits for the answer.
  static std::vector<Answer> call(const std::string& window, const QString& key,
                                  const std::vector<std::string>& commands, const QString& args = "{}") {
    // Each call makes a new bridge for the given window label, with "k" as its own key. The key
    // argument is what the call presents, so a different value tests refusal.
    shell::Bridge bridge(*app_, window, QStringLiteral("k"), embedded_page_);
    // Answers are stored by id, which is the command's index, so their order does not depend on
    // when each one arrives.
    std::vector<std::optional<Answer>> answers(commands.size());
    std::size_t pending = commands.size();
    QEventLoop loop;
    QObject::connect(&bridge, &shell::Bridge::answered, [&](int id, bool ok, const QString& payload) {
      answers.at(static_cast<std::size_t>(id)) = Answer{ok, payload.toStdString()};
      if (--pending == 0) loop.quit();
    });
    for (std::size_t i = 0; i < commands.size(); ++i)
      bridge.invoke(key, static_cast<int>(i), QString::fromStdString(commands[i]), args);
    // The loop runs only if some answers are still outstanding after all the invokes.
    if (pending > 0) {
      // loop is the timer's context object, so the timer is dropped together with loop and never
      // fires into a dead frame.
      QTimer::singleShot(30000, &loop, [&] { loop.quit(); });
      loop.exec();
    }
    std::vector<Answer> out;
    // A command that got no answer becomes a failure with the payload "<no answer>".
    for (auto& a : answers) out.push_back(a.value_or(Answer{false, "<no answer>"}));
    return out;
  }

  // Static members let the single App and its pages outlive each test. The argv storage must stay
  // valid for as long as the application exists.
  static inline int argc_ = 1;
  static inline char arg0_[] = "shell_tests";
  static inline char* argv_[] = {arg0_, nullptr};
  static inline SharedAppState state_;
  static inline shell::App* app_ = nullptr;
  static inline QWebEngineProfile* profile_ = nullptr;
  static inline QWebEnginePage* embedded_page_ = nullptr;
};

// Only exit_requested with no code is prevented; a code of any value, or any other kind of event,
// passes.
TEST_F(Program, RunEventsRefuseOnlyAnExitWithoutACode) {
  struct Case {
    shell::RunEvent::Kind kind;
    std::optional<int> code;
    bool prevented;
  };
  const Case cases[] = {
      {shell::RunEvent::Kind::exit_requested, std::nullopt, true},
      {shell::RunEvent::Kind::exit_requested, 0, false},
      {shell::RunEvent::Kind::exit_requested, 3, false},
      {shell::RunEvent::Kind::ready, std::nullopt, false},
      {shell::RunEvent::Kind::exit, 0, false},
  };
  for (const auto& c : cases) {
    shell::ExitRequestApi api;
    shell::RunEvent event{c.kind, c.code, &api};
    on_run_event(*app_, event);
    EXPECT_EQ(api.prevented(), c.prevented);
  }
}

// This is the status of a fresh state, with the keys in this fixed order and no spaces.
constexpr const char* kInitialStatus =
    R"({"ltspice_path":null,"ltspice_available":false,"ngspice_path":null,"ngspice_available":false,)"
    R"("is_simulating":false,"ws_connections":0,"simulation_count":0,"last_simulation_time":null,)"
    R"("ws_port":9347,"version":"1.0.0"})";

// Names must match exactly in case and length. The status command ignores its arguments.
TEST_F(Program, StatusCommandAnswersThroughTheBridgeAndOtherNamesAreNotFound) {
  auto answers = call("main", "k",
                      {"get_agent_status", "GET_AGENT_STATUS", "get_agent_Status", "get_agent_statu",
                       "get_agent_status\n", "", "get_agent_status"},
                      R"({"ignored":[1,2]})");
  ASSERT_EQ(answers.size(), 7u);
  // The first and last commands use the exact name, and both must give the same answer.
  for (std::size_t i : {0u, 6u}) {
    EXPECT_TRUE(answers[i].ok);
    EXPECT_EQ(answers[i].payload, kInitialStatus);
  }
  const char* names[] = {"GET_AGENT_STATUS", "get_agent_Status", "get_agent_statu", "get_agent_status\n", ""};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_FALSE(answers[i + 1].ok);
    EXPECT_EQ(answers[i + 1].payload, shell::command_not_found_error(names[i]));
  }
  EXPECT_EQ(shell::command_not_found_error("x"), "command x not found");
}

// The state is changed before the call and restored right after it, since other tests expect the
// initial status.
TEST_F(Program, StatusCommandReadsTheLiveState) {
  state_->ltspice_path.set(std::string("/opt/a \"quoted\" \\ path/LTspice"));
  state_->ws_connections.set(2);
  auto answers = call("main", "k", {"get_agent_status"});
  state_->ltspice_path.set(std::nullopt);
  state_->ws_connections.set(0);
  ASSERT_TRUE(answers[0].ok);
  // Quotes and backslashes in the path are JSON-escaped, and ltspice_available becomes true once a
  // path is set.
  EXPECT_NE(answers[0].payload.find(R"("ltspice_path":"/opt/a \"quoted\" \\ path/LTspice","ltspice_available":true)"),
            std::string::npos)
      << answers[0].payload;
  EXPECT_NE(answers[0].payload.find(R"("ws_connections":2,)"), std::string::npos);
}

// Covers three separate refusals: the wrong key, a window without the shell:open permission, and
// an address outside the open scope. An unknown command name gives "not found" instead.
TEST_F(Program, ShellOperationsNeedTheKeyThePermissionAndTheScope) {
  auto wrong_key = call("main", "not-the-key", {"get_agent_status"});
  EXPECT_FALSE(wrong_key[0].ok);
  EXPECT_EQ(wrong_key[0].payload, "invalid invoke key");

  auto other_window = call("other", "k", {"shell:open"}, R"({"url":"https://example.com/x"})");
  EXPECT_FALSE(other_window[0].ok);
  EXPECT_NE(other_window[0].payload.find("not allowed"), std::string::npos);

  auto out_of_scope = call("main", "k", {"shell:open"}, R"({"url":"file:///etc/passwd"})");
  EXPECT_FALSE(out_of_scope[0].ok);
  EXPECT_NE(out_of_scope[0].payload.find("not allowed to open"), std::string::npos);

  auto unknown = call("main", "k", {"shell:close"});
  EXPECT_EQ(unknown[0].payload, "command shell:close not found");
}

// What a hostile document would do even if it knew the key: speak the web
// channel's own protocol to the bridge object, skipping the page script.
// Leaves the arguments of the answer to its call in window.__attack.
constexpr const char* kRawBridgeCall = R"JS(
(function () {
  window.__attack = null;
  const transport = typeof qt === "object" && qt.webChannelTransport;
  if (!transport) { window.__attack = "no transport"; return; }
  const send = (message) => transport.send(JSON.stringify(message));
  transport.onmessage = function (event) {
    const message = typeof event.data === "string" ? JSON.parse(event.data) : event.data;
    if (message.type === 10 && message.id === 1) {
      const bridge = message.data.sorvane;
      send({ type: 7, object: "sorvane", signal: bridge.signals.find((s) => s[0] === "answered")[1] });
      send({ type: 6, object: "sorvane", method: bridge.methods.find((m) => m[0] === "invoke")[1],
             args: ["k", 777, "get_agent_status", "{}"], id: 2 });
    } else if (message.type === 1 && message.object === "sorvane" && message.args[0] === 777) {
      window.__attack = JSON.stringify(message.args);
    }
  };
  send({ type: 3, id: 1 });
})();
)JS";

// Each origin gets a new page with install_bridge. Only embedded origins see window.__SORVANE__. A
// raw call over the web channel gets ok and the status only there, and kForeignCallError
// everywhere else.
TEST_F(Program, OnlyTheEmbeddedPagesGetTheBridgeAndOnlyTheirCallsAreAnswered) {
  struct Case {
    const char* url;
    bool embedded;
  };
  const Case cases[] = {
      {"sorvane://localhost/index.html", true}, {"sorvane://localhost/", true},
      {"http://127.0.0.1:3000/", false},        {"https://www.sorvane.com/", false},
      {"sorvane://other/index.html", false},    {"file:///tmp/page.html", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Each page uses the shared profile and is destroyed at the end of its row.
    QWebEnginePage page(profile_);
    shell::install_bridge(page, *app_, "main", QStringLiteral("k"), true, {shell::link_opener_plugin()});
    ASSERT_TRUE(load(page, "<!DOCTYPE html><p>a document</p>", QUrl(c.url)));
    EXPECT_EQ(evaluate(page, "typeof window.__SORVANE__").toString().toStdString(),
              c.embedded ? "object" : "undefined");

    evaluate(page, kRawBridgeCall);
    // wait_for_text polls until the script has stored the answer's arguments.
    auto answer = QJsonDocument::fromJson(wait_for_text(page, "window.__attack").toUtf8()).array();
    ASSERT_EQ(answer.size(), 3);
    // The answered signal carries id, ok and payload, so index 1 is ok.
    EXPECT_EQ(answer[1].toBool(), c.embedded);
    if (c.embedded) {
      auto status = QJsonDocument::fromJson(answer[2].toString().toUtf8()).object();
      EXPECT_EQ(status.value("ws_port").toInt(), 9347);
    } else {
      EXPECT_EQ(answer[2].toString().toStdString(), shell::kForeignCallError);
    }
  }
}

TEST_F(Program, TrayHasTheTwoItemsAndQuitAsksForExitCodeZero) {
  ASSERT_TRUE(build_tray(*app_));
  auto trays = app_->tray_icons();
  ASSERT_EQ(trays.size(), 2u);  // the shell's own from the configuration, and the program's
  // The tray from the configuration has no menu; the program's own tray carries it.
  EXPECT_EQ(trays[0]->contextMenu(), nullptr);
  QMenu* menu = trays[1]->contextMenu();
  ASSERT_NE(menu, nullptr);
  EXPECT_FALSE(trays[1]->icon().isNull());
  EXPECT_TRUE(trays[1]->toolTip().isEmpty());

  auto actions = menu->actions();
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0]->text(), "Status: Ready");
  EXPECT_FALSE(actions[0]->isEnabled());
  EXPECT_EQ(actions[1]->text(), "Quit Sorvane Agent");
  EXPECT_TRUE(actions[1]->isEnabled());
  for (auto* a : actions) {
    EXPECT_FALSE(a->isSeparator());
    EXPECT_TRUE(a->shortcut().isEmpty());
    EXPECT_EQ(a->menu(), nullptr);
  }

  // Any id but "quit" does nothing; "quit" ends the loop with 0.
  auto run_loop_after = [](auto action) {
    QEventLoop loop;
    QTimer::singleShot(1500, &loop, [&] { loop.exit(99); });
    action();
    return loop.exec();
  };
  // Ids are matched exactly, so "Quit" does nothing.
  EXPECT_EQ(run_loop_after([] { on_menu_event(*app_, shell::MenuEvent{"status"}); }), 99);
  EXPECT_EQ(run_loop_after([] { on_menu_event(*app_, shell::MenuEvent{"Quit"}); }), 99);
  EXPECT_EQ(run_loop_after([&] { actions[0]->trigger(); }), 99);  // greyed: Qt does not even deliver it
  // Triggering the enabled item asks for exit with code 0, which ends the running loop.
  EXPECT_EQ(run_loop_after([&] { actions[1]->trigger(); }), 0);
}

}  // namespace
}  // namespace sorvane
