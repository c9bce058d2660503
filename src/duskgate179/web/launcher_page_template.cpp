// The local web page. Mustache, every tag double-braced (escaped); the names
// are those of page_template.cpp's values. No script: the reload while work
// runs is a refresh instruction, the clear-account button posts the hidden
// form through its form attribute.
//
// The answers' Referrer-Policy "no-referrer" alone would make the browser send
// "Origin: null" with every form post (the Fetch rules tie the two), and the
// handler would refuse the page's own buttons; the page's own policy
// "same-origin" keeps the origin on its posts and still sends nothing to any
// other site.
#include "duskgate179/web/page_template.h"

namespace duskgate {

// Each form posts to Path, and the "action" value tells the handler which button was pressed. The
// clear-account button has no name; its hidden form supplies the action, and because it submits
// that form, the sign-in form's required fields do not block it. While Release.Busy is set, the
// page reloads every 2 seconds and the route controls are disabled. A known percentage fills the
// bar; ShowBusyBar adds one without a value, which browsers draw as indeterminate. Length and
// pattern limits, such as 64 hex digits for the invite, act only in the browser. The text must not
// contain the raw string's closing delimiter.
const std::string_view kLauncherPageTemplate = R"page(<!doctype html>
<html lang="zh-TW">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="same-origin">
<title>QJ 測試區 · 登入器</title>
{{#Release.Busy}}
<meta http-equiv="refresh" content="2;url={{Path}}">
{{/Release.Busy}}
<style>
:root { color-scheme: dark; }
* { box-sizing: border-box; }
body { margin: 0; background: #11141a; color: #e3e6eb; font: 15px/1.6 "Noto Sans CJK TC", "Noto Sans TC", "PingFang TC", "Microsoft JhengHei", sans-serif; }
header, main { max-width: 46rem; margin: 0 auto; padding: 0 1.25rem; }
header { padding-top: 2rem; padding-bottom: 1rem; }
.tag { display: inline-block; padding: 0.05rem 0.55rem; border: 1px solid #c99a3c; border-radius: 999px; color: #e8b95a; font-size: 0.75rem; letter-spacing: 0.08em; }
h1 { margin: 0.4rem 0 0.1rem; font-size: 1.9rem; font-weight: 600; }
h2 { margin: 0 0 0.8rem; font-size: 1.1rem; font-weight: 600; }
.server { margin: 0; color: #8d96a5; }
.message { margin: 0 0 1rem; padding: 0.7rem 0.9rem; border-left: 3px solid #4f8cff; background: #18202e; white-space: pre-line; }
.running { border-left-color: #3fbf7f; background: #142820; }
.panel { margin: 0 0 1.25rem; padding: 1.1rem 1.25rem; background: #181c24; border: 1px solid #262c38; border-radius: 10px; }
.root { margin: 0 0 0.5rem; word-break: break-all; }
.label { color: #8d96a5; margin-right: 0.4rem; }
.notice { margin: 0 0 0.6rem; padding: 0.5rem 0.7rem; background: #2a2415; color: #f0d48a; border-radius: 6px; white-space: pre-line; }
.status { margin: 0.2rem 0 0.6rem; white-space: pre-line; }
.status.ready { color: #5fd39a; }
.progress-line { margin: 0 0 0.3rem; color: #b9c0cc; }
progress { width: 100%; height: 0.7rem; margin: 0 0 0.8rem; accent-color: #4f8cff; }
.route { display: flex; flex-wrap: wrap; gap: 0.5rem; align-items: center; margin: 0 0 0.8rem; }
.actions { display: flex; flex-wrap: wrap; gap: 0.5rem; margin-top: 0.4rem; }
label.field { display: block; margin: 0 0 0.6rem; color: #b9c0cc; }
label.field input { display: block; width: 100%; margin-top: 0.2rem; }
input, select { padding: 0.45rem 0.6rem; background: #0e1116; color: #e3e6eb; border: 1px solid #343b49; border-radius: 6px; font: inherit; }
button { padding: 0.45rem 1rem; background: #262d3a; color: #e3e6eb; border: 1px solid #3a4354; border-radius: 6px; font: inherit; cursor: pointer; }
button.primary { background: #2f6fe0; border-color: #2f6fe0; color: #fff; }
button:disabled { opacity: 0.45; cursor: not-allowed; }
.foot { color: #7d8695; font-size: 0.85rem; margin: 0 0 2rem; }
</style>
</head>
<body>
<header>
<span class="tag">邀請測試</span>
<h1>QJ 測試區</h1>
<p class="server">測試服 {{Server}}</p>
</header>
<main>
{{#HasMessage}}
<p class="message" role="status">{{Message}}</p>
{{/HasMessage}}
{{#Running}}
<p class="message running" role="status">遊戲連線已開啟。</p>
{{/Running}}
<form class="panel" method="post" action="{{Path}}">
<h2>安裝與更新{{#Release.HasVersion}} · {{Release.Version}}{{/Release.HasVersion}}</h2>
<p class="root"><span class="label">安裝位置</span>{{InstallRoot}}</p>
{{#Release.HasNotice}}
<p class="notice">{{Release.Notice}}</p>
{{/Release.HasNotice}}
<p class="status{{#Release.Ready}} ready{{/Release.Ready}}">{{#Release.Ready}}✓ {{/Release.Ready}}{{Release.Message}}</p>
{{#Release.ProgressKnown}}
<p class="progress-line">{{Release.ProgressPercent}}%{{#Release.HasProgress}} · {{Release.Progress}}{{/Release.HasProgress}}</p>
<progress max="100" value="{{Release.ProgressPercent}}" aria-label="客戶端下載進度"></progress>
{{/Release.ProgressKnown}}
{{^Release.ProgressKnown}}
{{#Release.HasProgress}}
<p class="progress-line">{{Release.Progress}}</p>
{{/Release.HasProgress}}
{{/Release.ProgressKnown}}
{{#ShowBusyBar}}
<progress aria-label="客戶端正在處理"></progress>
{{/ShowBusyBar}}
{{#HasDownloadOptions}}
<div class="route">
<label for="mirror">下載線路</label>
<select id="mirror" name="mirror"{{#Release.Busy}} disabled{{/Release.Busy}}>
{{#DownloadOptions}}
<option value="{{Value}}"{{#Selected}} selected{{/Selected}}>{{Label}}</option>
{{/DownloadOptions}}
</select>
<button type="submit" name="action" value="route"{{#Release.Busy}} disabled{{/Release.Busy}}>儲存線路</button>
</div>
{{/HasDownloadOptions}}
<div class="actions">
{{#ShowConfirm}}
<button type="submit" name="action" value="confirm" class="primary">確認安裝</button>
{{/ShowConfirm}}
{{#ShowPause}}
<button type="submit" name="action" value="pause">暫停</button>
{{/ShowPause}}
{{#ShowWork}}
<button type="submit" name="action" value="refresh">重新整理狀態</button>
{{#ShowResume}}
<button type="submit" name="action" value="resume" class="primary"{{#WorkDisabled}} disabled{{/WorkDisabled}}>繼續下載</button>
{{/ShowResume}}
<button type="submit" name="action" value="install"{{#WorkDisabled}} disabled{{/WorkDisabled}}>修復／完整校驗</button>
{{/ShowWork}}
</div>
</form>
<form id="clear-account" method="post" action="{{Path}}" hidden>
<input type="hidden" name="action" value="clear-account">
</form>
<form class="panel" method="post" action="{{Path}}">
<h2>登入並啟動遊戲</h2>
<label class="field">帳號<input name="username" value="{{RecentAccount}}" minlength="3" required autocomplete="username"></label>
<label class="field">密碼<input type="password" name="password" minlength="3" required autocomplete="off"></label>
<div class="actions">
<button type="submit" name="action" value="login" class="primary"{{#LoginDisabled}} disabled{{/LoginDisabled}}>登入並啟動</button>
{{#HasRecentAccount}}
<button type="submit" form="clear-account">清除帳號記錄</button>
{{/HasRecentAccount}}
</div>
</form>
<form class="panel" method="post" action="{{Path}}">
<h2>註冊測試帳號</h2>
<label class="field">帳號<input name="username" minlength="3" required autocomplete="off"></label>
<label class="field">密碼<input type="password" name="password" minlength="3" required autocomplete="new-password"></label>
{{#RequireInvite}}
<label class="field">一次性邀請碼<input name="invite" required minlength="64" maxlength="64" pattern="[0-9A-Fa-f]{64}" autocomplete="off" spellcheck="false"></label>
{{/RequireInvite}}
<div class="actions">
<button type="submit" name="action" value="register">建立測試帳號</button>
</div>
</form>
<p class="foot">帳號和密碼至少 3 個字元。登入後請保持登入器執行。</p>
</main>
</body>
</html>
)page";

}  // namespace duskgate
