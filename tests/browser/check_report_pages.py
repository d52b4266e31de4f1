"""Opens report pages in headless Chromium over its DevTools protocol and
checks what a player relies on.

usage: check_report_pages.py CHROMIUM SHOTS_DIR PAGE_DIR BATCH_DIR

PAGE_DIR holds one conversion's report (index.html, fidelity.json, audio,
plots); BATCH_DIR a batch's reports (index.html and a folder per model).
Each page must load from file:// with no console error and no request for
anything outside the filesystem; on the conversion page every audio track
loads with the held-out material's duration, plays, and the A/B switch keeps
the position; every plot has a size; the table's values are fidelity.json's.
The batch index's links must resolve to pages that load cleanly. A 1280x800
screenshot of each page goes to SHOTS_DIR.
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

import websocket


class Browser:
    def __init__(self, chromium):
        self.profile = tempfile.mkdtemp(prefix="tonelink-chromium-")
        self.process = subprocess.Popen(
            [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--mute-audio",
             "--autoplay-policy=no-user-gesture-required", "--remote-debugging-port=0",
             "--user-data-dir=" + self.profile, "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.time() + 30
        while not os.path.exists(port_file) or len(open(port_file).read().split()) < 2:
            if time.time() > deadline or self.process.poll() is not None:
                raise RuntimeError("Chromium did not open its DevTools port")
            time.sleep(0.1)
        port, path = open(port_file).read().split()[:2]
        self.ws = websocket.create_connection(f"ws://127.0.0.1:{port}{path}", timeout=30)
        self.next_id = 0
        self.events = []
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.call(domain + ".enable", session=True)
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False}, session=True)

    def call(self, method, params=None, session=False):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        self.ws.send(json.dumps(message))
        while True:
            reply = json.loads(self.ws.recv())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            self.events.append(reply)

    def wait_for(self, method, seconds=30):
        deadline = time.time() + seconds
        while time.time() < deadline:
            for i, e in enumerate(self.events):
                if e.get("method") == method:
                    del self.events[i]
                    return e
            self.ws.settimeout(max(0.1, deadline - time.time()))
            self.events.append(json.loads(self.ws.recv()))
        raise RuntimeError(f"no {method} within {seconds} s")

    def open(self, path):
        self.events.clear()
        self.call("Page.navigate", {"url": "file://" + urllib.parse.quote(os.path.abspath(path))}, session=True)
        self.wait_for("Page.loadEventFired")

    def evaluate(self, script):
        result = self.call("Runtime.evaluate", {"expression": script, "awaitPromise": True, "returnByValue": True},
                           session=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"script failed: {result['exceptionDetails']}")
        return json.loads(result["result"]["value"])

    def problems(self):
        """Console errors, uncaught exceptions and requests outside the filesystem seen so far."""
        self.call("Runtime.evaluate", {"expression": "0"}, session=True)  # drain what is queued
        found = []
        for e in self.events:
            m, p = e.get("method"), e.get("params", {})
            if m == "Runtime.exceptionThrown":
                found.append("exception: " + json.dumps(p["exceptionDetails"])[:300])
            elif m == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
                found.append("console error: " + json.dumps(p.get("args"))[:300])
            elif m == "Log.entryAdded" and p["entry"].get("level") == "error":
                found.append("log error: " + p["entry"].get("text", "")[:300])
            elif m == "Network.requestWillBeSent" and not p["request"]["url"].startswith(("file://", "data:", "blob:")):
                found.append("network request: " + p["request"]["url"])
        return found

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"}, session=True)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        self.process.wait(timeout=10)
        shutil.rmtree(self.profile, ignore_errors=True)


PAGE_CHECKS = r"""(async () => {
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  const r = {};
  const tracks = Array.from(document.querySelectorAll('audio.track'));
  await Promise.all(tracks.map(a => a.readyState >= 1 ? null : new Promise((ok, no) => {
    a.addEventListener('loadedmetadata', ok);
    a.addEventListener('error', () => no(new Error(a.id + ' did not load')));
  })));
  r.durations = tracks.map(a => [a.id, a.duration]);
  r.played = [];
  for (const a of tracks) {
    a.currentTime = 1.0;
    await a.play();
    await sleep(400);
    r.played.push([a.id, a.currentTime - 1.0]);
    a.pause();
  }
  // The A/B switch: from the first track mid-way to the last, same position.
  const p = window.reportPlayer;
  p.switchTo(tracks[0].id);
  tracks[0].currentTime = 5.0;
  await tracks[0].play();
  await sleep(300);
  const before = tracks[0].currentTime;
  p.switchTo(tracks[tracks.length - 1].id);
  r.switched = [before, p.current().currentTime, p.current().id, tracks[0].paused];
  await sleep(300);
  r.switchedPlays = p.current().currentTime > r.switched[1];
  p.current().pause();
  r.images = Array.from(document.images).map(i => { const b = i.getBoundingClientRect();
    return [i.getAttribute('src'), i.naturalWidth, b.width, b.height]; });
  r.columns = Array.from(document.querySelectorAll('#figures th[data-record]')).map(th => th.dataset.record);
  r.rows = Array.from(document.querySelectorAll('#figures tbody tr')).map(row =>
    [row.dataset.key, Array.from(row.querySelectorAll('td.num')).map(c => c.dataset.value)]);
  return JSON.stringify(r);
})()"""

INDEX_CHECKS = r"""(async () => JSON.stringify({
  links: Array.from(document.querySelectorAll('#models a')).map(a => a.getAttribute('href')),
  rows: document.querySelectorAll('#models tbody tr').length
}))()"""


def check_page(browser, folder, shots, failures):
    name = os.path.basename(os.path.normpath(folder))
    browser.open(os.path.join(folder, "index.html"))
    r = browser.evaluate(PAGE_CHECKS)
    fidelity = json.load(open(os.path.join(folder, "fidelity.json")))
    seconds = fidelity["seconds"]
    for track, duration in r["durations"]:
        if abs(duration - seconds) > 0.1:
            failures.append(f"{name}: {track} lasts {duration} s, the material {seconds} s")
    for track, advanced in r["played"]:
        if not advanced > 0.05:
            failures.append(f"{name}: {track} did not play (advanced {advanced} s)")
    before, after, now, first_paused = r["switched"]
    if abs(after - before) > 0.05 or not first_paused or not r["switchedPlays"]:
        failures.append(f"{name}: the A/B switch went from {before} s to {after} s on {now} (first paused: {first_paused})")
    if len(r["images"]) < 4:
        failures.append(f"{name}: {len(r['images'])} plots")
    for src, natural, width, height in r["images"]:
        if not (natural > 0 and width > 0 and height > 0):
            failures.append(f"{name}: plot {src} has no size ({natural}, {width}x{height})")
    records = fidelity["records"]
    if sorted(r["columns"]) != sorted(records):
        failures.append(f"{name}: table columns {r['columns']}, fidelity.json {list(records)}")
    for key, values in r["rows"]:
        for column, value in zip(r["columns"], values):
            if json.loads(value) != records[column][key]:
                failures.append(f"{name}: {column} {key} reads {value}, fidelity.json {records[column][key]}")
    failures.extend(f"{name}: {p}" for p in browser.problems())
    browser.screenshot(os.path.join(shots, name + ".png"))


def main():
    chromium, shots, page_dir, batch_dir = sys.argv[1:5]
    os.makedirs(shots, exist_ok=True)
    failures = []
    browser = Browser(chromium)
    try:
        check_page(browser, page_dir, shots, failures)
        browser.open(os.path.join(batch_dir, "index.html"))
        index = browser.evaluate(INDEX_CHECKS)
        failures.extend(f"batch index: {p}" for p in browser.problems())
        browser.screenshot(os.path.join(shots, "batch-index.png"))
        if not index["links"]:
            failures.append("batch index: no links")
        for href in index["links"]:
            target = os.path.join(batch_dir, urllib.parse.unquote(href))
            if not os.path.isfile(target):
                failures.append(f"batch index: {href} does not resolve")
                continue
            browser.open(target)
            failures.extend(f"{href}: {p}" for p in browser.problems())
    finally:
        browser.close()
    for f in failures:
        print(f)
    print(f"report pages: {len(failures)} problems; screenshots in {shots}")
    sys.exit(1 if failures else 0)


main()
