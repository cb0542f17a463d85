#!/usr/bin/python3
"""Opens a page in headless Chromium, saves a screenshot, clicks an element as a person does (the
mouse pressed and released at its centre), waits for the page that follows, saves a second
screenshot and prints that page's HTML.

    page_in_chromium.py URL SELECTOR BEFORE.png AFTER.png

Chromium is driven through its remote debugging protocol on 127.0.0.1, in a profile of its own that
is removed at the end; the whole run is bounded in time. Exit status 0 when the click led to a new
page, 1 otherwise (the reason on stderr).
"""
import asyncio
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

import websockets

LIMIT_SECONDS = 90


def chromium_command(profile):
    exe = os.environ.get("AVISORA_CHROMIUM") or shutil.which("chromium")
    if not exe:
        raise RuntimeError("chromium is not on PATH (scripts/install-deps installs it)")
    command = [exe, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--no-default-browser-check",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--hide-scrollbars", "--window-size=720,520", "--remote-debugging-port=0",
               "--user-data-dir=" + profile, "about:blank"]
    # Chromium refuses to start as root with its sandbox; users of the program are never root.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        command.insert(1, "--no-sandbox")
    return command


def debugging_port(profile, browser):
    active = os.path.join(profile, "DevToolsActivePort")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if browser.poll() is not None:
            raise RuntimeError("chromium ended at start, status %d" % browser.returncode)
        try:
            with open(active) as f:
                first = f.readline().strip()
            if first:
                return int(first)
        except (FileNotFoundError, ValueError):
            pass
        time.sleep(0.05)
    raise RuntimeError("chromium did not open its debugging port")


class Page:
    """One page target: calls wait for their own answer; events are kept until asked for."""

    def __init__(self, socket):
        self.socket = socket
        self.last_id = 0
        self.events = []

    async def call(self, method, **params):
        self.last_id += 1
        await self.socket.send(json.dumps({"id": self.last_id, "method": method, "params": params}))
        while True:
            message = json.loads(await self.socket.recv())
            if message.get("id") == self.last_id:
                if "error" in message:
                    raise RuntimeError("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            self.events.append(message)

    async def event(self, method):
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == method:
                    return self.events.pop(i)
            self.events.append(json.loads(await self.socket.recv()))

    async def screenshot(self, path):
        shot = await self.call("Page.captureScreenshot", format="png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    async def centre_of(self, selector):
        root = (await self.call("DOM.getDocument"))["root"]["nodeId"]
        node = (await self.call("DOM.querySelector", nodeId=root, selector=selector))["nodeId"]
        if not node:
            raise RuntimeError("the page has no " + selector)
        quad = (await self.call("DOM.getBoxModel", nodeId=node))["model"]["content"]
        return sum(quad[0::2]) / 4, sum(quad[1::2]) / 4

    async def html(self):
        root = (await self.call("DOM.getDocument"))["root"]["nodeId"]
        return (await self.call("DOM.getOuterHTML", nodeId=root))["outerHTML"]


async def drive(port, url, selector, before, after):
    with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=10) as answer:
        targets = json.load(answer)
    target = next(t for t in targets if t.get("type") == "page")
    async with websockets.connect(target["webSocketDebuggerUrl"], max_size=None, open_timeout=10) as socket:
        page = Page(socket)
        await page.call("Page.enable")
        navigated = await page.call("Page.navigate", url=url)
        if navigated.get("errorText"):
            raise RuntimeError("%s: %s" % (url, navigated["errorText"]))
        await page.event("Page.loadEventFired")
        await page.screenshot(before)
        x, y = await page.centre_of(selector)
        page.events.clear()
        for kind in ("mousePressed", "mouseReleased"):
            await page.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)
        await page.event("Page.loadEventFired")
        await page.screenshot(after)
        return await page.html()


def stop(browser):
    # The browser's own group: its renderer and helper processes end with it.
    try:
        os.killpg(browser.pid, signal.SIGTERM)
        browser.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(browser.pid, signal.SIGKILL)
        browser.wait()
    except ProcessLookupError:
        pass


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    url, selector, before, after = sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="avisora-chromium-") as profile:
        log = open(os.path.join(profile, "chromium.log"), "w+")
        browser = subprocess.Popen(chromium_command(profile), stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        try:
            port = debugging_port(profile, browser)
            html = asyncio.run(asyncio.wait_for(drive(port, url, selector, before, after), LIMIT_SECONDS))
        except (Exception, asyncio.TimeoutError) as e:
            log.seek(0)
            print("page_in_chromium: %s: %s\n%s" % (type(e).__name__, e, log.read()[-4000:]), file=sys.stderr)
            return 1
        finally:
            stop(browser)
            log.close()
    sys.stdout.write(html)
    return 0


if __name__ == "__main__":
    sys.exit(main())
