#!/usr/bin/python3
"""Drives the launcher's local web page in headless Chromium, as a person would.

The page comes from a program that prints the page's two address lines on
standard output and serves until its standard input closes: by default the
web_page_fixture test program (a launcher whose realm and route are a loopback
server with a small published release). The steps: view the page, have a page
of another origin post to it (refused, nothing changes), press 確認安裝 (a 303
back to the page, which then shows the install), wait while the page reloads
itself until the client is ready, and save a screenshot of the ready page.

--page-command runs any other program that prints the same two lines and
serves until its standard input closes (tests/browser/launcher_world.sh: the
real launcher on the demo world). The whole flow on that world, registering
and signing in included, is launcher_flow_browser.py, built on these steps.
"""

import argparse
import http.server
import os
import shlex
import subprocess
import sys
import tempfile
import threading

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

TITLE = "QJ 測試區 · 登入器"
READY_TEXT = "下載與校驗完成"


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def start_page(command):
    """Starts the page program and returns it with the page's address."""
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    first = proc.stdout.readline()
    second = proc.stdout.readline().strip()
    if first.strip() != "QJ 測試區登入器" or not second.startswith("http://127.0.0.1:"):
        # Its interrupt, not a kill: a program that started others stops them.
        stop_page(proc)
        raise Failure(f"the page program printed {first!r} {second!r}")
    return proc, second


def stop_page(proc):
    """Closes the program's standard input (its interrupt); its exit code."""
    proc.stdin.close()
    try:
        return proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise Failure("the page program did not end after its interrupt")


class ForeignSite:
    """A page on another origin (another port) whose form posts to the launcher's page."""

    def __init__(self, target):
        body = (
            "<!doctype html><meta charset=utf-8><title>elsewhere</title>"
            f'<form method=post action="{target}">'
            "<input type=hidden name=action value=confirm>"
            "<button id=go type=submit>go</button></form>"
        ).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def browser(profile):
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for flag in (
        "--headless=new",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-dev-shm-usage",
        "--window-size=1100,1500",
        f"--user-data-dir={profile}",
    ):
        options.add_argument(flag)
    # The sandbox cannot start as root; a normal user keeps it.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    # A page that never loads fails the test here, not at the test's own time limit.
    driver.set_page_load_timeout(60)
    return driver


def release_buttons(driver):
    actions = driver.find_element(By.CSS_SELECTOR, "form.panel .actions")
    return [b.text for b in actions.find_elements(By.TAG_NAME, "button")]


def refuse_foreign_post(driver, url):
    """Has a page of another origin post "confirm" to the page: refused, nothing changes."""
    foreign = ForeignSite(url)
    try:
        driver.get(foreign.url)
        driver.find_element(By.ID, "go").click()
        WebDriverWait(driver, 20).until(lambda d: "invalid origin" in d.find_element(By.TAG_NAME, "body").text)
    finally:
        foreign.close()
    driver.get(url)
    check(release_buttons(driver) == ["確認安裝"], "the foreign post changed the page")


def confirm_until_ready(driver, url, see_reload=False):
    """Presses 確認安裝 and waits while the page reloads itself until the client is ready.

    see_reload: the install is slow enough (over 2 s) that the page must be
    seen to replace itself while busy.
    """
    # Confirm: a 303 back to the page, which now shows the install.
    driver.find_element(By.CSS_SELECTOR, "button[value=confirm]").click()
    try:
        WebDriverWait(driver, 20).until(lambda d: d.title == TITLE and "確認安裝" not in release_buttons(d))
    except TimeoutException:
        raise Failure("confirm did not take:\n" + driver.page_source)
    navigation = driver.execute_script(
        "const n = performance.getEntriesByType('navigation')[0];"
        "return [n.redirectCount, location.href];"
    )
    check(navigation[1] == url, f"after confirm the page is {navigation[1]}")
    check(navigation[0] == 1, f"confirm answered with {navigation[0]} redirects, not one")
    if see_reload:
        # A mark on this document goes when the page reloads itself.
        check(driver.find_elements(By.CSS_SELECTOR, "meta[http-equiv=refresh]"), "the busy page does not reload itself")
        driver.execute_script("document.documentElement.dataset.seen = 'busy'")
        try:
            WebDriverWait(driver, 10, poll_frequency=0.2).until(
                lambda d: d.execute_script("return document.documentElement.dataset.seen") is None
            )
        except TimeoutException:
            raise Failure("the busy page did not reload itself within 10 s:\n" + driver.page_source)

    # The page reloads itself while the install runs, until the client is ready.
    try:
        WebDriverWait(driver, 90, poll_frequency=0.5).until(
            lambda d: d.find_elements(By.CSS_SELECTOR, "p.status.ready")
        )
    except TimeoutException:
        raise Failure("the page never showed the ready client:\n" + driver.page_source)
    status = driver.find_element(By.CSS_SELECTOR, "p.status.ready").text
    check(READY_TEXT in status, f"ready status {status!r}")
    check(release_buttons(driver) == ["重新整理狀態", "修復／完整校驗"], f"ready buttons {release_buttons(driver)}")
    check(not driver.find_elements(By.CSS_SELECTOR, "meta[http-equiv=refresh]"), "a ready page still reloads")


def screenshot(driver, out, name):
    os.makedirs(out, exist_ok=True)
    shot = os.path.join(out, name)
    check(driver.save_screenshot(shot), "no screenshot")
    print(f"screenshot: {shot}")


def run(driver, url, out):
    # The page as it opens: the install folder waits for confirmation.
    driver.get(url)
    check(driver.title == TITLE, f"title {driver.title!r}")
    check(release_buttons(driver) == ["確認安裝"], f"buttons {release_buttons(driver)}")
    check("請確認安裝目錄" in driver.page_source, "the confirmation request is not shown")

    refuse_foreign_post(driver, url)
    confirm_until_ready(driver, url)
    screenshot(driver, out, "web_page_ready.png")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fixture", help="the web_page_fixture program")
    parser.add_argument("--page-command", help="another program printing the page's address lines")
    parser.add_argument("--out", required=True, help="folder for the screenshot")
    args = parser.parse_args()
    if args.page_command:
        command = shlex.split(args.page_command)
    elif args.fixture:
        command = [args.fixture]
    else:
        parser.error("give --fixture or --page-command")

    proc, url = start_page(command)
    try:
        with tempfile.TemporaryDirectory(prefix="dg-chromium-") as profile:
            driver = browser(profile)
            try:
                run(driver, url, args.out)
            finally:
                driver.quit()
    except Failure as failure:
        stop_page(proc)
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    except BaseException:
        stop_page(proc)
        raise
    code = stop_page(proc)
    if code != 0:
        print(f"FAILED: the page program exited with {code}", file=sys.stderr)
        return 1
    print("the web page passed in the browser")
    return 0


if __name__ == "__main__":
    sys.exit(main())
