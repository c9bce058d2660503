#!/usr/bin/python3
"""Drives the real launcher's page in headless Chromium through the whole flow, as a person would.

The world is the demo's (scripts/demo_world.sh through launcher_world.sh): the
launcher program with -no-browser against devserver and a published demo
release whose game is the stand-in game, all in a fresh folder under --out with
HOME and the per-user data folder inside it. The steps: the page asks to
confirm the install folder; a post from another origin is refused; confirm,
and the page reloads itself until the client is ready (devserver holds the
first chunk back 3 s, so the reload is seen) (screenshot); register a
new account (with the one-time invite when --invite has devserver require
one; without, where the page then shows no invite field); a wrong password is
refused; sign in: the stand-in game runs and the page says "遊戲連線已開啟。"
(screenshot), also on the next view. Closing the world's input interrupts the
launcher: it must exit 0 and end the game, and devserver is stopped.
"""

import argparse
import json
import os
import secrets
import shutil
import sys
import tempfile
import time

from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from web_page_browser import (
    TITLE,
    Failure,
    browser,
    check,
    confirm_until_ready,
    refuse_foreign_post,
    release_buttons,
    screenshot,
    start_page,
    stop_page,
)

REGISTERED = "帳號註冊成功，請登入。"
STARTED = "登入驗證成功，遊戲已啟動，正在載入。關閉遊戲後可切換帳號。"
RUNNING = "遊戲連線已開啟。"


def panel(driver, action):
    """The form whose submit button carries this action."""
    for form in driver.find_elements(By.CSS_SELECTOR, "form.panel"):
        if form.find_elements(By.CSS_SELECTOR, f"button[value={action}]"):
            return form
    raise Failure(f"no form with the action {action}:\n{driver.page_source}")


def messages(driver):
    return [p.text for p in driver.find_elements(By.CSS_SELECTOR, "p.message")]


def submit(driver, action, fields):
    """Fills the form of this action as typed by hand, presses its button, waits for the answer."""
    form = panel(driver, action)
    for name, value in fields.items():
        field = form.find_element(By.NAME, name)
        field.clear()
        field.send_keys(value)
    form.find_element(By.CSS_SELECTOR, f"button[value={action}]").click()
    try:
        WebDriverWait(driver, 60).until(lambda d: d.title == TITLE and messages(d))
    except TimeoutException:
        raise Failure(f"{action} showed no message:\n{driver.page_source}")
    return messages(driver)


def game_report(work):
    """The stand-in game's report lines as a dict (the first of each key), once it has written them."""
    path = os.path.join(work, "game", "report.txt")
    for _ in range(100):
        if os.path.exists(path):
            lines = open(path, encoding="utf-8", errors="replace").read().splitlines()
            report = {}
            for line in lines:
                key, _, value = line.partition("=")
                report.setdefault(key, value)
            if "pid" in report:
                return report
        time.sleep(0.1)
    raise Failure(f"the stand-in game wrote no report at {path}")


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def run(driver, url, out, work, invite):
    suffix = "_invite" if invite else ""

    # The page as it opens: the install folder waits for confirmation, and
    # the invite field is there exactly when devserver requires one.
    driver.get(url)
    check(driver.title == TITLE, f"title {driver.title!r}")
    check(release_buttons(driver) == ["確認安裝"], f"buttons {release_buttons(driver)}")
    check(os.path.join(work, "install") in driver.page_source, "the page does not name the install folder")
    has_invite = bool(panel(driver, "register").find_elements(By.NAME, "invite"))
    check(has_invite == bool(invite), f"the invite field shown: {has_invite}")

    refuse_foreign_post(driver, url)
    confirm_until_ready(driver, url, see_reload=True)
    screenshot(driver, out, f"launcher_flow_ready{suffix}.png")

    # Register a new account; the one-time invite or the taken name makes
    # the second attempt a refusal from the test server.
    user, password = "p" + secrets.token_hex(3), "secret42"
    fields = {"username": user, "password": password}
    if invite:
        fields["invite"] = invite
    shown = submit(driver, "register", fields)
    check(shown == [REGISTERED], f"registering showed {shown}")
    again = dict(fields, username="q" + secrets.token_hex(3)) if invite else fields
    shown = submit(driver, "register", again)
    check(shown and shown != [REGISTERED], f"registering again showed {shown}")

    # A wrong password is refused and starts nothing.
    shown = submit(driver, "login", {"username": user, "password": "wrong99"})
    check(RUNNING not in shown and STARTED not in shown, f"a wrong password showed {shown}")
    check(not os.path.exists(os.path.join(work, "game", "report.txt")), "a wrong password started the game")

    # Sign in: the game starts and stays connected.
    shown = submit(driver, "login", {"username": user, "password": password})
    check(shown == [STARTED, RUNNING], f"signing in showed {shown}")
    screenshot(driver, out, f"launcher_flow_signed_in{suffix}.png")
    report = game_report(work)
    pid = int(report["pid"])
    check(alive(pid), "the stand-in game is not running after sign-in")
    driver.get(url)
    check(messages(driver) == [RUNNING], f"the next view showed {messages(driver)}")
    login = panel(driver, "login")
    button = login.find_element(By.CSS_SELECTOR, "button[value=login]")
    check(button.get_attribute("disabled") is not None, "the sign-in button is enabled while the game runs")
    account = login.find_element(By.NAME, "username").get_attribute("value")
    check(account == user, f"the recent account shown is {account!r}")
    return pid


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--world", required=True, help="launcher_world.sh")
    for name in ("publish", "devserver", "fakegame", "launcher"):
        parser.add_argument(f"--{name}", required=True, help=f"the {name} program")
    parser.add_argument("--invite", action="store_true", help="devserver requires a one-time invite")
    parser.add_argument("--out", required=True, help="folder for the screenshots and the world")
    args = parser.parse_args()

    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="launcher-flow-", dir=args.out)
    invite = secrets.token_hex(32).upper() if args.invite else ""
    command = [args.world, "--work", work, "--publish", args.publish, "--devserver", args.devserver,
               "--fakegame", args.fakegame, "--launcher", args.launcher]
    if invite:
        command += ["--invite", invite]
    # The install stays busy long enough for the page to reload itself.
    script = work + ".script.json"
    with open(script, "w", encoding="utf-8") as f:
        json.dump({"rules": [{"server": "content", "prefix": "/webroot/chunks/", "delayMs": 3000, "times": 1}]}, f)
    command += ["--devserver-script", script]

    proc, url = start_page(command)
    pid = None
    try:
        with tempfile.TemporaryDirectory(prefix="dg-chromium-") as profile:
            driver = browser(profile)
            try:
                pid = run(driver, url, args.out, work, invite)
            finally:
                driver.quit()
    except Failure as failure:
        stop_page(proc)
        print(f"FAILED: {failure} (the world is kept in {work})", file=sys.stderr)
        return 1
    except BaseException:
        stop_page(proc)
        raise
    code = stop_page(proc)
    if code != 0:
        print(f"FAILED: the launcher exited with {code} (the world is kept in {work})", file=sys.stderr)
        return 1
    # The launcher ends the game it started before it exits.
    for _ in range(50):
        if not alive(pid):
            break
        time.sleep(0.1)
    if alive(pid):
        print(f"FAILED: the stand-in game (pid {pid}) outlived the launcher", file=sys.stderr)
        return 1
    shutil.rmtree(work)
    os.remove(script)
    print("the launcher's whole flow passed in the browser")
    return 0


if __name__ == "__main__":
    sys.exit(main())
