#!/usr/bin/env python3
"""The operators' pages in a real browser.

Debian's headless Chromium, driven through chromium-driver by
python3-selenium (all three Debian packages, so the suite needs nothing from
the network), against browser_fixture: an operator signs in, finds a
message by its recipient, sees the failed delivery with its errcode
explained, retries it, and after the next run (asked of the fixture, not
waited for on the clock) sees the retry succeed. Every page is checked at
375 px and 1280 px widths and saved as a screenshot.

Usage: browser_test.py FIXTURE SCREENSHOT_DIR. Exit status 77: skipped.
"""
import json
import os
import subprocess
import sys
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.support.ui import WebDriverWait

SKIP = 77
TOKEN = "browser-admin-token"
WIDTHS = (1280, 375)


def replaced(old):
    """A wait condition: the page that held element old is gone. Chromium
    says so as a stale element, or, when the check meets the page being
    replaced, as a node that no longer belongs to the document."""
    def gone(_driver):
        try:
            old.is_enabled()
            return False
        except StaleElementReferenceException:
            return True
        except WebDriverException as e:
            if "does not belong to the document" in str(e):
                return True
            raise
    return gone


class Fixture:
    def __init__(self, program):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if not line:
            sys.exit(SKIP if self.proc.wait() == SKIP else "the fixture did not start")
        assert line[0] == "ready", line
        self.base = "http://127.0.0.1:" + line[1]
        self.sim = "http://127.0.0.1:" + line[2]

    def run(self):
        """One reminder run, now."""
        self.proc.stdin.write("run\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "ran"

    def access_tokens(self):
        """The access tokens the platform handed out, as the sends carried them."""
        with urllib.request.urlopen(self.sim + "/_sim/requests?path=/cgi-bin/message/template/send") as r:
            return {req["params"].get("access_token", "") for req in json.load(r)} - {""}

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-proxy-server", "--lang=en-US", "--hide-scrollbars"):
        options.add_argument(arg)
    options.add_experimental_option("prefs", {"intl.accept_languages": "en-US,en"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class Check:
    def __init__(self, driver, fixture, out):
        self.driver, self.fixture, self.out = driver, fixture, out
        self.secrets = {TOKEN}

    def width(self, px, height=900):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": px, "height": height, "deviceScaleFactor": 1, "mobile": px < 600})

    def open(self, path):
        self.driver.get(self.fixture.base + path)

    def click(self, element):
        """Clicks element and waits for the page it leads to."""
        old = self.driver.find_element(By.TAG_NAME, "html")
        element.click()
        WebDriverWait(self.driver, 10).until(replaced(old))

    def text(self):
        return self.driver.find_element(By.TAG_NAME, "body").text

    def page_checks(self, name):
        """At each width: no sideways scrolling of the page, no secret, a
        heading; a screenshot of the whole page."""
        source = self.driver.page_source
        for secret in self.secrets:
            assert secret not in source, f"{name}: a secret is on the page"
        assert self.driver.find_elements(By.TAG_NAME, "h1"), f"{name}: no heading"
        for px in WIDTHS:
            self.width(px)
            overflow = self.driver.execute_script(
                "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
            assert overflow <= 0, f"{name} at {px} px is {overflow} px wider than the screen"
            height = self.driver.execute_script("return document.documentElement.scrollHeight")
            self.width(px, min(max(height, 600), 4000))
            self.driver.save_screenshot(os.path.join(self.out, f"{name}-{px}.png"))
        self.width(1280)

    def labelled_fields(self):
        """Every visible form field has a label."""
        for field in self.driver.find_elements(By.CSS_SELECTOR, "input:not([type=hidden]), select"):
            fid = field.get_attribute("id")
            assert fid and self.driver.find_elements(By.CSS_SELECTOR, f"label[for='{fid}']"), f"field {fid} has no label"


def main():
    fixture_program, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    fixture = Fixture(fixture_program)
    driver = browser()
    try:
        c = Check(driver, fixture, out)
        c.secrets |= fixture.access_tokens()
        assert c.secrets - {TOKEN}, "the platform handed out an access token"

        c.open("/admin/")
        assert driver.current_url.endswith("/admin/login"), driver.current_url
        c.labelled_fields()
        c.page_checks("login")
        driver.find_element(By.NAME, "token").send_keys("a wrong guess")
        c.click(driver.find_element(By.CSS_SELECTOR, "form button[type=submit]"))
        assert "That token is not right." in c.text()
        driver.find_element(By.NAME, "token").send_keys(TOKEN)
        c.click(driver.find_element(By.CSS_SELECTOR, "form button[type=submit]"))
        assert driver.current_url.endswith("/admin/"), driver.current_url
        cookie = driver.get_cookie("wxnotice_admin")
        assert cookie and cookie["httpOnly"] and cookie["sameSite"] == "Strict", cookie

        body = c.text()
        for words in ("Due now", "Pending", "Latest runs", "Sends per hour over the last 24 hours",
                      "the user does not follow the account"):
            assert words in body, words
        assert driver.find_elements(By.CSS_SELECTOR, "svg.chart rect"), "no bars"
        c.page_checks("overview")

        c.click(driver.find_element(By.LINK_TEXT, "Message types"))
        body = c.text()
        for rule in ("at once", "30 minutes after posting, then every 10 minutes, at most 3 times",
                     "every Monday at 09:00", "days 1 to 5 of each month at 08:30"):
            assert rule in body, rule
        c.page_checks("types")

        c.click(driver.find_element(By.LINK_TEXT, "Messages"))
        c.labelled_fields()
        driver.find_element(By.ID, "f-recipient").send_keys("oFarmerBob")
        c.click(driver.find_element(By.CSS_SELECTOR, "form.search button"))
        assert "recipient=oFarmerBob" in driver.current_url
        rows = driver.find_elements(By.CSS_SELECTOR, "main table tbody tr")
        assert len(rows) == 1, [r.text for r in rows]
        c.page_checks("messages")
        c.click(rows[0].find_element(By.TAG_NAME, "a"))

        body = c.text()
        for words in ("Cow 1024 needs its vaccination", "FMD booster", "Please confirm in the app.",
                      "43004 the user does not follow the account", "oFarmerAlice"):
            assert words in body, words
        fields = [dt.text for dt in driver.find_elements(By.CSS_SELECTOR, ".card dl.kv dt")]
        assert fields[:4] == ["first", "keyword1", "keyword2", "remark"], fields
        c.page_checks("message-failed")

        retry = driver.find_element(By.CSS_SELECTOR, "button[aria-label='Retry the send to oFarmerAlice (push 1)']")
        c.click(retry)
        assert "Retry requested: the next run sends it." in c.text()
        assert driver.find_elements(By.CSS_SELECTOR, "button[aria-label^='Retry']") == [], "one retry at a time"
        assert "retry waits for the next run" in c.text()

        fixture.run()
        c.secrets |= fixture.access_tokens()
        c.open(driver.current_url.split(fixture.base)[1].split("?")[0])
        row = driver.find_element(By.XPATH, "//table[caption='Delivery records']//tr[td[1]='oFarmerAlice']")
        cells = [td.text for td in row.find_elements(By.TAG_NAME, "td")]
        assert cells[2] == "sent" and cells[3] == "2", cells
        action = driver.find_element(By.XPATH, "//table[caption=\"Operators' actions\"]//tbody/tr")
        assert "retry of oFarmerAlice (push 1)" in action.text and "sent" in action.text, action.text
        c.page_checks("message")

        c.click(driver.find_element(By.LINK_TEXT, "Runs"))
        runs = driver.find_elements(By.CSS_SELECTOR, "main table tbody tr")
        assert len(runs) == 2, [r.text for r in runs]
        assert "browser-test-1" in runs[0].text
        c.page_checks("runs")

        # The chart counts the sends of this hour: the seven deliveries and the retry.
        c.open("/admin/")
        bars = [b.get_attribute("height") for b in driver.find_elements(By.CSS_SELECTOR, "svg.chart rect")]
        assert len(bars) == 24 and int(bars[-1]) > 0, bars
        c.page_checks("overview")
        print("screenshots in", out)
    finally:
        driver.quit()
        fixture.stop()


if __name__ == "__main__":
    main()
