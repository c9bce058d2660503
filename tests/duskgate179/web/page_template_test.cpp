// The page as rendered from page models: which buttons and fields show and
// which are disabled, texts, the reload while work runs, and escaping.
#include "duskgate179/web/page_template.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace duskgate {
namespace {

// A parse failure is recorded as a test failure here and comes back as null, so each caller stops
// at ASSERT_TRUE(t) before it renders through the pointer.
std::shared_ptr<const PageTemplate> launcherTemplate() {
  auto t = PageTemplate::parse("launcher", kLauncherPageTemplate);
  EXPECT_TRUE(t) << t.error().message();
  return t ? *t : nullptr;
}

// "<text>" for each button in order, "<text> (disabled)" when disabled.
std::vector<std::string> buttons(const std::string& html) {
  std::vector<std::string> out;
  // The text group stops at the first "<", so a button with markup inside its label would not
  // match and would be missing from the list instead of failing on its own.
  static const std::regex button("<button([^>]*)>([^<]*)</button>");
  for (std::sregex_iterator it(html.begin(), html.end(), button), end; it != end; ++it) {
    std::string b = (*it)[2].str();
    // The leading space ties the match to an attribute of its own; a name such as "aria-disabled"
    // does not count.
    if ((*it)[1].str().find(" disabled") != std::string::npos) b += " (disabled)";
    out.push_back(b);
  }
  return out;
}

bool has(const std::string& html, const std::string& part) {
  return html.find(part) != std::string::npos;
}

// The starting point of the cases: root confirmed, downloads open, no work running, client not
// ready, no recent account. Each case changes just the fields it is about, so a change here shifts
// the expected buttons of many cases.
launcherPage basePage() {
  launcherPage p;
  p.Path = "/launch/" + std::string(48, 'a');
  p.Server = "realm.example:8443";
  // The non-ASCII character checks that UTF-8 text reaches the page unchanged; the texts test
  // looks for this exact path.
  p.InstallRoot = "/home/p/Veyrholm-QJ版";
  p.InstallConfirmed = true;
  p.Release.PreDownload = true;
  return p;
}

TEST(PageTemplate, ButtonsShowAndAreDisabledByTheModel) {
  auto t = launcherTemplate();
  ASSERT_TRUE(t);
  // Sign-in is enabled in one case below, where Ready, Login and Admission are all set and no game
  // runs. Registering stays enabled in every case.
  const std::vector<std::string> loginOff = {"登入並啟動 (disabled)", "建立測試帳號"};
  struct Case {
    std::string what;
    std::function<void(launcherPage&)> set;
    std::vector<std::string> release;  // the release form's buttons
    std::vector<std::string> rest;     // the sign-in and register panels'
  } cases[] = {
      {"root not confirmed",
       [](launcherPage& p) { p.InstallConfirmed = false; },
       {"確認安裝"},
       loginOff},
      {"root not confirmed while work runs",
       [](launcherPage& p) {
         // An unconfirmed root wins over running work: the confirm button stands alone and no
         // pause button appears, the same as when idle.
         p.InstallConfirmed = false;
         p.Release.Busy = true;
       },
       {"確認安裝"},
       loginOff},
      {"work runs", [](launcherPage& p) { p.Release.Busy = true; }, {"暫停"}, loginOff},
      {"idle, client not ready",
       [](launcherPage&) {},
       {"重新整理狀態", "繼續下載", "修復／完整校驗"},
       loginOff},
      {"downloads closed",
       [](launcherPage& p) { p.Release.PreDownload = false; },
       {"重新整理狀態", "繼續下載 (disabled)", "修復／完整校驗 (disabled)"},
       loginOff},
      {"ready, login and admission open",
       [](launcherPage& p) { p.Release.Ready = p.Release.Login = p.Release.Admission = true; },
       {"重新整理狀態", "修復／完整校驗"},
       {"登入並啟動", "建立測試帳號"}},
      {"ready, admission closed",
       [](launcherPage& p) { p.Release.Ready = p.Release.Login = true; },
       {"重新整理狀態", "修復／完整校驗"},
       loginOff},
      {"ready, login closed",
       [](launcherPage& p) { p.Release.Ready = p.Release.Admission = true; },
       {"重新整理狀態", "修復／完整校驗"},
       loginOff},
      {"open but not ready",
       [](launcherPage& p) { p.Release.Login = p.Release.Admission = true; },
       {"重新整理狀態", "繼續下載", "修復／完整校驗"},
       loginOff},
      {"the game runs",
       [](launcherPage& p) {
         // All three flags are open, so the running game alone is what disables sign-in and the
         // full verification. Refreshing the state stays possible.
         p.Release.Ready = p.Release.Login = p.Release.Admission = true;
         p.Running = true;
       },
       {"重新整理狀態", "修復／完整校驗 (disabled)"},
       loginOff},
      {"a recent account",
       [](launcherPage& p) { p.RecentAccount = "player1"; },
       {"重新整理狀態", "繼續下載", "修復／完整校驗"},
       {"登入並啟動 (disabled)", "清除帳號記錄", "建立測試帳號"}},
      {"route choices, idle",
       [](launcherPage& p) {
         // The fields of an option are its value, its label and whether it is selected. Having
         // options adds the save button in front of the others.
         p.DownloadOptions = {{"auto", "自動", true}, {"0", "線路 1", false}};
       },
       {"儲存線路", "重新整理狀態", "繼續下載", "修復／完整校驗"},
       loginOff},
      {"route choices while work runs",
       [](launcherPage& p) {
         // Running work replaces refresh, resume and repair with pause, while the route's save
         // button stays visible but disabled.
         p.DownloadOptions = {{"auto", "自動", true}};
         p.Release.Busy = true;
       },
       {"儲存線路 (disabled)", "暫停"},
       loginOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    launcherPage p = basePage();
    c.set(p);
    std::vector<std::string> want = c.release;
    // The two lists are joined in page order, so the comparison also fixes the order of the
    // buttons: the recent account case expects three release buttons, then three others.
    want.insert(want.end(), c.rest.begin(), c.rest.end());
    EXPECT_EQ(buttons(t->render(p)), want);
  }
}

// One model goes through four stages: idle, busy with unknown progress, busy with a known
// percentage, and finished. Values set in one stage stay for the next unless they are reset, so
// the order of the blocks matters.
TEST(PageTemplate, TextsFieldsAndTheReloadWhileWorkRuns) {
  auto t = launcherTemplate();
  ASSERT_TRUE(t);
  launcherPage p = basePage();
  std::string html = t->render(p);
  // Fragments are matched as written, attribute order and spacing included. The referrer tag
  // matters beyond its looks: under a no-referrer policy browsers send "Origin: null" with a form
  // post, which the web page refuses.
  for (const std::string& part : std::vector<std::string>{
           "<html lang=\"zh-TW\">", "<meta name=\"referrer\" content=\"same-origin\">",
           "<title>QJ 測試區 · 登入器</title>", "<span class=\"tag\">邀請測試</span>",
           "<h1>QJ 測試區</h1>", "測試服 realm.example:8443", "<h2>安裝與更新</h2>", "安裝位置",
           "/home/p/Veyrholm-QJ版", "<h2>登入並啟動遊戲</h2>", "<h2>註冊測試帳號</h2>",
           "帳號和密碼至少 3 個字元。登入後請保持登入器執行。",
           "<form id=\"clear-account\" method=\"post\" action=\"" + p.Path + "\" hidden>",
           "name=\"action\" value=\"clear-account\"",
           "<input name=\"username\" value=\"\" minlength=\"3\" required",
           "<input type=\"password\" name=\"password\" minlength=\"3\" required "
           "autocomplete=\"off\">",
           "autocomplete=\"new-password\""}) {
    EXPECT_TRUE(has(html, part)) << part;
  }
  // Equal counts of both brackets catch a tag left open. This works because values from the model
  // are escaped and add no brackets of their own.
  EXPECT_EQ(std::count(html.begin(), html.end(), '<') - std::count(html.begin(), html.end(), '>'),
            0);
  // With an idle model and empty fields the optional parts must be absent altogether, not present
  // and empty.
  EXPECT_FALSE(has(html, "http-equiv=\"refresh\""));
  EXPECT_FALSE(has(html, "一次性邀請碼"));
  EXPECT_FALSE(has(html, "role=\"status\""));
  EXPECT_FALSE(has(html, "<progress"));
  EXPECT_FALSE(has(html, "<script"));

  p.Release.Busy = true;
  p.Release.Version = "1.2.0";
  p.Release.Message = "正在讀取版本狀態…";
  p.Release.Progress = "12 / 40 MiB";
  p.Message = "已暫停。";
  p.Running = true;
  p.RequireInvite = true;
  p.RecentAccount = "player1";
  html = t->render(p);
  // The reload comes every two seconds and names the page's own path, so it is a plain GET of that
  // path.
  EXPECT_TRUE(has(html, "<meta http-equiv=\"refresh\" content=\"2;url=" + p.Path + "\">"));
  EXPECT_TRUE(has(html, "<h2>安裝與更新 · 1.2.0</h2>"));
  EXPECT_TRUE(has(html, "<p class=\"status\">正在讀取版本狀態…</p>"));
  EXPECT_TRUE(has(html, "<p class=\"progress-line\">12 / 40 MiB</p>"));
  // Without ProgressKnown the bar has no value attribute, which browsers show as activity of
  // unknown length, even though a progress text is present.
  EXPECT_TRUE(has(html, "<progress aria-label=\"客戶端正在處理\"></progress>"));
  EXPECT_TRUE(has(html, "<p class=\"message\" role=\"status\">已暫停。</p>"));
  EXPECT_TRUE(has(html, "遊戲連線已開啟。"));
  EXPECT_TRUE(has(html, "value=\"player1\""));
  // Equal length limits and the pattern together demand exactly 64 hexadecimal digits.
  EXPECT_TRUE(has(html,
                  "一次性邀請碼<input name=\"invite\" required minlength=\"64\" maxlength=\"64\" "
                  "pattern=\"[0-9A-Fa-f]{64}\" autocomplete=\"off\""));

  // The percentage is taken from its own field and not worked out from the text: 12 of 40 would be
  // 30%, yet the line must read 42%.
  p.Release.ProgressKnown = true;
  p.Release.ProgressPercent = 42;
  p.Release.Notice = "維護公告\n今晚維護";
  html = t->render(p);
  EXPECT_TRUE(has(html, "<p class=\"progress-line\">42% · 12 / 40 MiB</p>"));
  EXPECT_TRUE(
      has(html, "<progress max=\"100\" value=\"42\" aria-label=\"客戶端下載進度\"></progress>"));
  EXPECT_FALSE(has(html, "客戶端正在處理"));
  EXPECT_TRUE(has(html, "<p class=\"notice\">維護公告\n今晚維護</p>"));

  // Once Busy is off, the reload must go as well, or a finished page would keep reloading and
  // could clear what is being typed into its forms.
  p.Release.Busy = false;
  p.Release.Ready = true;
  p.Release.Message = "下載與校驗完成，可以登入並啟動遊戲。";
  html = t->render(p);
  EXPECT_TRUE(has(html, "<p class=\"status ready\">✓ 下載與校驗完成，可以登入並啟動遊戲。</p>"));
  EXPECT_FALSE(has(html, "http-equiv=\"refresh\""));
}

TEST(PageTemplate, RouteChoicesKeepTheirValuesAndSelection) {
  auto t = launcherTemplate();
  ASSERT_TRUE(t);
  launcherPage p = basePage();
  p.DownloadOptions = {{"auto", "自動（預設線路優先）", false},
                       {"1", "線路 2 · https://b.example/r", true}};
  const std::string html = t->render(p);
  EXPECT_TRUE(has(html, "<label for=\"mirror\">下載線路</label>"));
  EXPECT_TRUE(has(html, "<select id=\"mirror\" name=\"mirror\">"));
  EXPECT_TRUE(has(html, "<option value=\"auto\">自動（預設線路優先）</option>"));
  EXPECT_TRUE(has(html, "<option value=\"1\" selected>線路 2 · https://b.example/r</option>"));
}

TEST(PageTemplate, EveryValueIsEscaped) {
  auto t = launcherTemplate();
  ASSERT_TRUE(t);
  // No tag of the template may skip the escaping.
  EXPECT_EQ(kLauncherPageTemplate.find("{{{"), std::string_view::npos);
  EXPECT_EQ(kLauncherPageTemplate.find("{{&"), std::string_view::npos);
  // The text holds all five characters that need escaping in HTML: both angle brackets, both
  // quotes and the ampersand.
  const std::string evil = "<script>'x'&\"y\"</script>";
  const std::string escaped = "&lt;script&gt;&apos;x&apos;&amp;&quot;y&quot;&lt;/script&gt;";
  launcherPage p = basePage();
  p.Server = p.InstallRoot = p.Message = p.RecentAccount = evil;
  p.Release.Version = p.Release.Message = p.Release.Notice = p.Release.Progress = evil;
  p.DownloadOptions = {{evil, evil, true}};
  const std::string html = t->render(p);
  EXPECT_FALSE(has(html, "<script"));
  // Eight fields hold the text, and the one option holds it as value and as label, which makes
  // ten. A field that is dropped, shown twice or escaped differently changes the count.
  size_t count = 0;
  for (size_t at = html.find(escaped); at != std::string::npos; at = html.find(escaped, at + 1))
    ++count;
  EXPECT_EQ(count, 10u);
}

TEST(PageTemplate, ATemplateThatDoesNotParseIsRefused) {
  // The section is opened and not closed. The error comes back as a result, and its prefix carries
  // the name given as the first argument.
  auto t = PageTemplate::parse("launcher", "<p>{{#Release.Busy}}busy</p>");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message().starts_with("page template launcher: ")) << t.error().message();
}

}  // namespace
}  // namespace duskgate
