#!/usr/bin/env python3
"""Renders the responsive and accessible HTML of mosaicer-cli in a headless browser and checks it,
for JPEG fragments and for WebP ones (--format webp, in a subset of the containers).

Usage: responsive_check.py MOSAICER_CLI WORK_FOLDER [chromium|firefox]

Exits 0 when every check holds, 1 when one fails, 77 (skipped) when the browser, its driver or
cjpeg is missing. Both engines render the same pages and are judged by the same code; the
photos and the accessibility tree are checked in Chromium only.
Chromium is driven over DevTools on a pipe (--remote-debugging-pipe: it reads commands on fd 3
and writes replies on fd 4, each a JSON text ended by a NUL byte). Firefox ESR is driven over
WebDriver BiDi, which it serves itself on a WebSocket (python3-websockets). The pixels are
compared in a page of the same browser (canvas), which is fast where plain Python would not be.
"""

import asyncio
import base64
import importlib.util
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import time

SKIP = 77
W, H = 811, 523  # odd sides, so no container width divides the cells evenly
CHUNKS = 64
ALT = 'Harbour at "dusk" & <night>'
BACKGROUND = (255, 0, 255)  # loud; the picture below never comes near it (green >= 64)
VIEWPORT = (2000, 1200)
# (name, container style, viewport width): fixed, the picture's own width, fractional ones.
CONTAINERS = [
    ("320", "width:320px", 2000), ("414", "width:414px", 2000), ("768", "width:768px", 2000),
    ("1024", "width:1024px", 2000), ("W", "width:%dpx" % W, 2000), ("1920", "width:1920px", 2000),
    ("777.5", "width:777.5px", 2000), ("61.8%", "width:61.8%", 1024),
]
FACTORS = [1, 2, 3]
FIREFOX_FACTORS = [1, 2]
# The WebP page is the same markup over other files: the containers that once found seams.
WEBP_CONTAINERS = ["320", "W", "777.5", "61.8%"]


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def make_picture(folder):
    """A smooth but busy picture: waves of a few pixels, so a shifted or missing column shows."""
    rows = bytearray()
    for y in range(H):
        for x in range(W):
            r = 128 + int(100 * math.sin(x / 5.0) * math.cos(y / 9.0))
            g = 64 + ((x * 3 + y * 2) % 160)
            b = 120 + int(90 * math.sin((x + 2 * y) / 13.0))
            rows += bytes((r, g, b))
    ppm = os.path.join(folder, "picture.ppm")
    with open(ppm, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (W, H) + bytes(rows))
    jpg = os.path.join(folder, "harbour.jpg")
    subprocess.run(["cjpeg", "-quality", "95", "-outfile", jpg, ppm], check=True)
    return jpg


class Browser:
    """Chromium over DevTools."""
    name = "chromium"

    def __init__(self, extra_args, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def wire():
            # Moved out of the way first, so neither lands on the other's place.
            reading, writing = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(reading, 3)
            os.dup2(writing, 4)

        args = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                "--remote-debugging-pipe", "--force-color-profile=srgb", "--no-first-run",
                "--disable-lcd-text", "--allow-file-access-from-files", "--window-size=%d,%d" % VIEWPORT,
                "--user-data-dir=" + profile] + extra_args  # a profile of its own, inside the work folder
        # Nothing of the browser's lands outside the work folder.
        env = dict(os.environ, XDG_CONFIG_HOME=profile, XDG_CACHE_HOME=profile, HOME=profile)
        self.process = subprocess.Popen(args, env=env, pass_fds=(3, 4, to_browser_r, from_browser_w), preexec_fn=wire,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.call("Page.enable", session=True)

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)

    def read_message(self):
        while b"\0" not in self.buffer:
            block = os.read(self.from_browser, 1 << 20)
            if not block:
                raise RuntimeError("Chromium closed its DevTools pipe")
            self.buffer += block
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=False):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        while True:
            reply = self.read_message()
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply["result"]
            self.events.append(reply)

    def open(self, url):
        self.events = []
        self.call("Page.navigate", {"url": url}, session=True)
        deadline = time.time() + 30
        while not any(e.get("method") == "Page.loadEventFired" for e in self.events):
            if time.time() > deadline:
                raise RuntimeError("page did not load: " + url)
            self.events.append(self.read_message())

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True}, session=True)
        if "exceptionDetails" in result:
            raise RuntimeError("script failed: " + json.dumps(result["exceptionDetails"]))
        return result["result"].get("value")

    def set_viewport(self, width, factor, emulate):
        self.call("Emulation.setDeviceMetricsOverride", {"width": width, "height": VIEWPORT[1],
                                                         "deviceScaleFactor": factor if emulate else 0,
                                                         "mobile": False}, session=True)

    def screenshot(self, x, y, width, height):
        """The page's rectangle in CSS pixels, as PNG bytes of its device pixels."""
        return base64.b64decode(self.call("Page.captureScreenshot", {
            "format": "png", "optimizeForSpeed": True,
            "clip": {"x": x, "y": y, "width": width, "height": height, "scale": 1}}, session=True)["data"])


# Firefox's preferences: file pages may read each other into a canvas (as Chromium's
# --allow-file-access-from-files), scrollbars take no room (as --hide-scrollbars).
FIREFOX_PREFS = {"security.fileuri.strict_origin_policy": False, "ui.useOverlayScrollbars": 1}


class Firefox:
    """Firefox ESR over WebDriver BiDi, with the Chromium class's renderer methods. One start serves
    every ratio: browsingContext.setViewport sets the device pixel ratio, and the page is laid out
    at it as on such a screen, edges snapped to device pixels."""
    name = "firefox"

    def __init__(self, profile):
        os.makedirs(profile)
        with open(os.path.join(profile, "user.js"), "w") as f:
            f.writelines("user_pref(%s, %s);\n" % (json.dumps(k), json.dumps(v)) for k, v in FIREFOX_PREFS.items())
        log = os.path.join(profile, "firefox.log")
        # Headless without a display, as root, with nothing written outside the work folder.
        env = dict(os.environ, MOZ_HEADLESS="1", MOZ_CRASHREPORTER_DISABLE="1", HOME=profile,
                   XDG_CONFIG_HOME=profile, XDG_CACHE_HOME=profile)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        with open(log, "wb") as out:
            self.process = subprocess.Popen(
                ["firefox-esr", "--headless", "--no-remote", "--profile", profile, "--remote-debugging-port=0",
                 "--window-size=%d,%d" % VIEWPORT, "about:blank"],
                env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        try:
            self.connect(log)
        except BaseException:
            self.process.kill()
            self.process.wait()
            raise

    def connect(self, log):
        import websockets
        url, deadline = None, time.time() + 60
        while not url:
            with open(log, "rb") as f:
                found = re.search(rb"WebDriver BiDi listening on (ws://\S+)", f.read())
            if found:
                url = found.group(1).decode()
            elif self.process.poll() is not None or time.time() > deadline:
                raise RuntimeError("Firefox did not offer WebDriver BiDi; its output is in " + log)
            else:
                time.sleep(0.1)
        self.loop = asyncio.new_event_loop()
        # The connection is only served while a command waits, so no keep-alive pings.
        async def connect():  # inside the loop, which websockets 10 binds at the call
            return await websockets.connect(url + "/session", max_size=None, ping_interval=None)
        self.socket = self.loop.run_until_complete(connect())
        self.next_id = 0
        self.call("session.new", {"capabilities": {}})
        self.context = self.call("browsingContext.getTree", {"maxDepth": 0})["contexts"][0]["context"]
        self.width, self.factor = VIEWPORT[0], 1

    def call(self, method, params):
        self.next_id += 1
        ask = self.next_id

        async def exchange():
            await self.socket.send(json.dumps({"id": ask, "method": method, "params": params}))
            while True:
                reply = json.loads(await self.socket.recv())
                if reply.get("id") == ask:
                    return reply

        # A generous bound, so that a browser that hangs ends the run rather than holding it.
        reply = self.loop.run_until_complete(asyncio.wait_for(exchange(), 120))
        if reply.get("type") != "success":
            raise RuntimeError("%s: %s %s" % (method, reply.get("error"), reply.get("message")))
        return reply["result"]

    def close(self):
        try:
            self.call("browser.close", {})
            self.loop.run_until_complete(self.socket.close())
        except Exception:
            pass
        self.loop.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def open(self, url):
        self.call("browsingContext.navigate", {"context": self.context, "url": url, "wait": "complete"})

    def evaluate(self, expression):
        # Handed back as JSON text, which saves reading BiDi's typed values.
        result = self.call("script.evaluate", {
            "expression": "(async () => JSON.stringify(await (%s)))()" % expression,
            "target": {"context": self.context}, "awaitPromise": True})
        if result["type"] != "success":
            raise RuntimeError("script failed: " + json.dumps(result.get("exceptionDetails")))
        return json.loads(result["result"]["value"])

    def set_viewport(self, width, factor, emulate):
        """Firefox lays out at the ratio as a real screen would; it has no emulated mode."""
        if (width, factor) != (self.width, self.factor):
            self.call("browsingContext.setViewport", {"context": self.context, "devicePixelRatio": factor,
                                                      "viewport": {"width": width, "height": VIEWPORT[1]}})
            self.width, self.factor = width, factor

    def screenshot(self, x, y, width, height):
        return base64.b64decode(self.call("browsingContext.captureScreenshot", {
            "context": self.context, "origin": "document",
            "clip": {"type": "box", "x": x, "y": y, "width": width, "height": height}})["data"])


# Rules that frameworks, themes and Markdown templates set on bare elements, in colours that count
# as background below: none of them may show inside the picture, move it or change its box.
HOSTILE_RULES = """
*,*::before,*::after{box-sizing:border-box}
body{font:17px/1.7 Georgia,serif;color:#222}
main{padding:13.3px 16px}
p{margin:0 0 1.1em;text-align:justify}
tbody{border-top:3px solid #f0f;border-bottom:3px solid #f0f}
tr{border-top:1px solid #f0f}
tr:nth-child(odd){background:#e010e0}
td{padding:6px 13px;border:1px solid #f0f;border-bottom:2px solid #f0f;vertical-align:top}
img{max-width:100%;height:auto;border-radius:5px;margin-bottom:25px;vertical-align:middle;box-shadow:0 2px 8px #f0f;
padding:3px;border:1px solid #f0f;background:#f0f}
"""
# Cell borders both ways: a Markdown template's scrolling block table, a theme's spaced one, the
# latter in a right-to-left page (where the picture sits at the column's right).
HOSTILE_TABLES = [
    ("collapsed", "table{display:block;width:100%;border-collapse:collapse;margin:1em 0;overflow-x:auto}", "ltr"),
    ("separate, right to left",
     "table{width:100%;border-collapse:separate;border-spacing:2px;margin:1em 0;border:1px solid #f0f}", "rtl"),
]
TEXT = "<p>The harbour at dusk, seen from the old pier. The picture below scales with the column.</p>"


def write_page(path, snippet, container, standards, hostile=None):
    """The snippet in #c and, below it in #e, once more without its images, for the box before they load."""
    doctype = "<!DOCTYPE html>\n" if standards else ""
    style = "<style>%s%s</style>" % (HOSTILE_RULES, hostile[1]) if hostile else ""
    pictures = '<div id="c" style="%s">%s</div><div id="e" style="%s">%s</div>' % (
        container, snippet, container, snippet.replace(" src=", " data-src="))
    if hostile:
        pictures = '<main><article dir="%s"><h2>Evening</h2>%s%s%s</article></main>' % (hostile[2], TEXT, pictures, TEXT)
    page = (doctype + '<html><head><meta charset="utf-8">%s</head>' % style +
            '<body style="margin:0;background:rgb(%d,%d,%d)">' % BACKGROUND + pictures + '</body></html>\n')
    with open(path, "w") as f:
        f.write(page)


# Compares a screenshot with the fragments pasted (join's PNG), resized by the same browser to the
# screenshot's size. Returns the figures the checks need. Both are read as files, which pages may
# draw into a canvas and read back (--allow-file-access-from-files): far cheaper than handing a
# screenshot of several megabytes back as a data URL inside the script.
ANALYSE = r"""
(async () => {
  const load = src => new Promise((ok, bad) => { const i = new Image(); i.onload = () => ok(i); i.onerror = bad; i.src = src; });
  const shot = await load(@SHOT@), ref = await load(@REF@);
  const w = shot.width, h = shot.height;
  const pixels = (image, sw, sh) => {
    const c = document.createElement('canvas'); c.width = sw; c.height = sh;
    const g = c.getContext('2d', {willReadFrequently: true}); g.imageSmoothingQuality = 'high'; g.drawImage(image, 0, 0, sw, sh);
    return g.getImageData(0, 0, sw, sh).data;
  };
  const a = pixels(shot, w, h), b = pixels(ref, w, h);
  const exact = ref.width === w && ref.height === h;
  let background = 0, firstBackground = null, differing = 0;
  const rows = new Float64Array(h), cols = new Float64Array(w);
  for (let y = 0; y < h; ++y) for (let x = 0; x < w; ++x) {
    const i = 4 * (y * w + x);
    if (a[i] > 200 && a[i + 1] < 40 && a[i + 2] > 200) { ++background; if (!firstBackground) firstBackground = [x, y]; }
    const d = Math.abs(a[i] - b[i]) + Math.abs(a[i + 1] - b[i + 1]) + Math.abs(a[i + 2] - b[i + 2]);
    if (d) ++differing;
    rows[y] += d / w; cols[x] += d / h;
  }
  const median = v => { const s = Array.from(v).sort((p, q) => p - q); return s[s.length >> 1]; };
  const worst = v => { let m = 0, at = 0; v.forEach((d, k) => { if (d > m) { m = d; at = k; } }); return [m, at]; };
  return {w, h, exact, background, firstBackground, differing,
          rowMedian: median(rows), colMedian: median(cols), worstRow: worst(rows), worstCol: worst(cols)};
})()
"""

# The picture's box and its container's, with and without its images, once every image is
# decoded and painted: the load event may come while images that an earlier page held are still
# being taken from the cache.
BOXES = """
(async () => {
  await Promise.all(Array.from(document.querySelectorAll('#c img'), i => i.decode()));
  await new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done)));
  return ['c', 'e'].flatMap(id => {
    const c = document.getElementById(id), r = c.firstElementChild.getBoundingClientRect(), o = c.getBoundingClientRect();
    return [[r.left, r.top, r.width, r.height], [o.left, o.top, o.width]];
  });
})()
"""


def data_url(png_bytes):
    return "data:image/png;base64," + base64.b64encode(png_bytes).decode()


def check_render(browser, folder, snippet, reference, label, container, viewport_width, factor, emulate, hostile):
    problems = []
    browser.set_viewport(viewport_width, factor, emulate)
    for standards, host in ((True, None), (True, hostile), (False, None), (False, hostile)):
        name = "%s %s at %s, %s, %s%s" % (browser.name, label, factor, "emulated" if emulate else "screen",
                                       "standards" if standards else "quirks", ", hostile " + host[0] if host else "")
        # A page of its own each time: navigating to the page already shown may keep its old paint.
        page = os.path.join(folder, "page-%d.html" % len(RESULTS))
        write_page(page, snippet, container, standards, host)
        browser.open("file://" + page)
        box, outer, before, before_outer = browser.evaluate(BOXES)
        left, top, width, height = box
        # The same size and place in #e, to well under a layout unit (1/64 px in Chromium, 1/60 in
        # Firefox, whose two boxes may come back a float's rounding apart).
        moved = [before[2] - width, before[3] - height, before[0] - before_outer[0] - (left - outer[0])]
        if max(map(abs, moved)) > 0.01:
            problems.append("%s: the box is %s before the images load and %s after" % (name, before, box))
        start = [left + width - outer[0] - outer[2] if host and host[2] == "rtl" else left - outer[0], top - outer[1]]
        if max(map(abs, start)) > 0.01:
            problems.append("%s: the box is %s off its container's starting corner" % (name, start))
        expected = min(outer[2], W)
        if abs(width - expected) > 0.01:
            problems.append("%s: %.3f px wide, not %.3f" % (name, width, expected))
        if abs(height - width * H / W) > 1:
            problems.append("%s: %.3f px high for %.3f px wide, not %.3f" % (name, height, width, width * H / W))
        # The device pixels inside the box. An emulated ratio lays out and snaps edges in CSS
        # pixels and only then scales up, so there every edge, a plain <img>'s too, sits on the
        # nearest CSS pixel; a real high-density screen snaps to device pixels.
        dpr = factor
        if emulate:
            snap = lambda v: math.floor(v + 0.5)  # half up, as the browser rounds
            x0, y0 = snap(left) * dpr, snap(top) * dpr
            x1, y1 = snap(left + width) * dpr, snap(top + height) * dpr
        else:
            x0, y0 = math.ceil(left * dpr), math.ceil(top * dpr)
            x1, y1 = math.floor((left + width) * dpr), math.floor((top + height) * dpr)
        clip_w, clip_h = x1 - x0, y1 - y0
        shot = browser.screenshot(x0 / dpr, y0 / dpr, clip_w / dpr, clip_h / dpr)
        shot_file = os.path.join(folder, "shot-%d.png" % len(RESULTS))
        with open(shot_file, "wb") as f:
            f.write(shot)
        stats = browser.evaluate(ANALYSE.replace("@SHOT@", json.dumps("file://" + shot_file))
                                 .replace("@REF@", json.dumps("file://" + reference)))
        os.remove(shot_file)
        if stats["w"] != clip_w or stats["h"] != clip_h:
            problems.append("%s: screenshot %dx%d, not %dx%d" % (name, stats["w"], stats["h"], clip_w, clip_h))
        if stats["background"]:
            problems.append("%s: %d background pixels inside the picture, the first at %s" %
                            (name, stats["background"], stats["firstBackground"]))
        for axis in ("Row", "Col"):
            worst, at = stats["worst" + axis]
            median = stats[axis.lower() + "Median"]
            if worst > 3 * median + 24:
                problems.append("%s: %s %d stands out as a seam (difference %.1f, median %.1f)" %
                                (name, axis.lower(), at, worst, median))
        if stats["exact"] and dpr == 1:
            EXACT.append(name)
            if stats["differing"]:
                problems.append("%s: %d pixels differ from the fragments pasted" % (name, stats["differing"]))
        RESULTS.append((name, width, height, stats["worstRow"][0], stats["worstCol"][0], stats["rowMedian"]))
    return problems


RESULTS = []
EXACT = []  # renders at the picture's own size on a 1x screen, compared pixel for pixel


def check_accessibility(browser, folder, page_html):
    browser.call("Emulation.clearDeviceMetricsOverride", session=True)
    browser.call("Accessibility.enable", session=True)
    browser.open("file://" + page_html)
    nodes = browser.call("Accessibility.getFullAXTree", session=True)["nodes"]
    images = [n for n in nodes if not n.get("ignored") and n.get("role", {}).get("value") in ("image", "img")]
    names = [n.get("name", {}).get("value") for n in images]
    if names != [ALT]:
        return ["the accessibility tree holds images named %s, not exactly one named %r" % (names, ALT)]
    return []


# Photos as phones and cameras write them: the page save writes must show what one <img> of the
# original shows. (name, EXIF orientation or None, profile file or None, CMYK)
# The CMYK row is held to the bound only where Chromium shows the profile's paper (no ink at
# all) as white. Chromium 156 shows it as 188 grey: ghostscript's ps_cmyk.icc is a v4 profile
# whose A2B0 is a lut16Type table into PCS XYZ, which the ICC encodes with 0x8000 as 1.0, and
# Chromium reads it with 0xFFFF as 1.0, so every colour comes out at half its light (no ink
# 188, 25, 50 and 75 % black 165, 137, 99, where the table and LittleCMS give 255, 225, 188,
# 137). The row is still measured and printed, and is held once a Chromium reads it right.
ICC = "/usr/share/color/icc/"
PHOTOS = [("orientation-%d" % o, o, None, False) for o in range(1, 9)] + [
    ("adobe-rgb", None, ICC + "compatibleWithAdobeRGB1998.icc", False),  # icc-profiles-free
    ("prophoto", None, ICC + "ghostscript/rommrgb.icc", False),  # ghostscript's ROMM RGB, libgs-common
    ("display-p3", None, "display-p3.icc", False),  # no Debian package has one: display_p3_profile writes it
    ("cmyk-press", None, ICC + "ghostscript/ps_cmyk.icc", True),
]
PHOTO_W, PHOTO_H = 161, 97


def display_p3_profile():
    """A Display P3 ICC v4 matrix/TRC profile: the P3 primaries, D65 white, the sRGB curve."""
    def xyz(x, y):
        return [x / y, 1.0, (1 - x - y) / y]
    def mul(a, b):
        return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]
    def inv(m):
        (a, b, c), (d, e, f), (g, h, i) = m
        det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)
        return [[(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det],
                [(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det],
                [(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det]]
    def col(m, v):
        return [sum(m[i][k] * v[k] for k in range(3)) for i in range(3)]
    white, d50 = xyz(0.3127, 0.3290), [0.9642, 1.0, 0.8249]
    prim = [xyz(0.680, 0.320), xyz(0.265, 0.690), xyz(0.150, 0.060)]
    p = [[prim[j][i] for j in range(3)] for i in range(3)]  # columns are the primaries
    s = col(inv(p), white)
    rgb_to_xyz = [[p[i][j] * s[j] for j in range(3)] for i in range(3)]
    bradford = [[0.8951, 0.2664, -0.1614], [-0.7502, 1.7135, 0.0367], [0.0389, -0.0685, 1.0296]]
    cw, cd = col(bradford, white), col(bradford, d50)
    adapt = mul(inv(bradford), mul([[cd[i] / cw[i] if i == j else 0 for j in range(3)] for i in range(3)], bradford))
    d50_matrix = mul(adapt, rgb_to_xyz)
    fixed = lambda v: struct.pack(">i", int(round(v * 65536)))
    xyz_tag = lambda v: b"XYZ \0\0\0\0" + b"".join(map(fixed, v))
    def mluc(text):
        t = text.encode("utf-16-be")
        return b"mluc\0\0\0\0" + struct.pack(">II2s2sII", 1, 12, b"en", b"US", len(t), 28) + t
    curve = b"para\0\0\0\0" + struct.pack(">HH", 3, 0) + b"".join(
        map(fixed, (2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045)))
    tags = [(b"desc", mluc("Display P3")), (b"cprt", mluc("No copyright, use freely")),
            (b"wtpt", xyz_tag(d50)), (b"chad", b"sf32\0\0\0\0" + b"".join(fixed(v) for r in adapt for v in r)),
            (b"rXYZ", xyz_tag([d50_matrix[i][0] for i in range(3)])),
            (b"gXYZ", xyz_tag([d50_matrix[i][1] for i in range(3)])),
            (b"bXYZ", xyz_tag([d50_matrix[i][2] for i in range(3)])),
            (b"rTRC", curve), (b"gTRC", curve), (b"bTRC", curve)]
    offset = 128 + 4 + 12 * len(tags)
    table, data = struct.pack(">I", len(tags)), b""
    for sig, body in tags:
        body += b"\0" * (-len(body) % 4)
        table += sig + struct.pack(">II", offset + len(data), len(body))
        data += body
    size = offset + len(data)
    header = (struct.pack(">I4sI4s4s4s", size, b"\0" * 4, 0x04300000, b"mntr", b"RGB ", b"XYZ ") +
              struct.pack(">6H", 2026, 1, 1, 0, 0, 0) + b"acsp" + b"\0" * 24 + struct.pack(">I", 0) +
              b"".join(map(fixed, d50)) + b"\0" * 48)
    assert len(header) == 128
    return header + table + data

MEANS = r"""
(async () => {
  const load = src => new Promise((ok, bad) => { const i = new Image(); i.onload = () => ok(i); i.onerror = bad; i.src = src; });
  const a = await load(@A@), b = await load(@B@);
  if (a.width !== b.width || a.height !== b.height) return {size: [a.width, a.height, b.width, b.height]};
  const pixels = image => { const c = document.createElement('canvas'); c.width = image.width; c.height = image.height;
    const g = c.getContext('2d'); g.drawImage(image, 0, 0); return g.getImageData(0, 0, c.width, c.height).data; };
  const p = pixels(a), q = pixels(b), sum = [0, 0, 0];
  for (let i = 0; i < p.length; i += 4) for (let c = 0; c < 3; ++c) sum[c] += Math.abs(p[i + c] - q[i + c]);
  return {mean: sum.map(v => v / (p.length / 4))};
})()
"""


def exif_segment(orientation):
    tiff = b"MM\0\x2a\0\0\0\x08" + b"\0\x01" + b"\x01\x12\0\x03\0\0\0\x01" + bytes((0, orientation, 0, 0)) + b"\0" * 4
    payload = b"Exif\0\0" + tiff
    return b"\xff\xe1" + (len(payload) + 2).to_bytes(2, "big") + payload


def icc_segments(icc):
    chunks = [icc[i:i + 60000] for i in range(0, len(icc), 60000)]
    out = b""
    for n, chunk in enumerate(chunks, 1):
        payload = b"ICC_PROFILE\0" + bytes((n, len(chunks))) + chunk
        out += b"\xff\xe2" + (len(payload) + 2).to_bytes(2, "big") + payload
    return out


def make_photo(folder, name, orientation, profile, cmyk):
    rows = bytearray()
    for y in range(PHOTO_H):
        for x in range(PHOTO_W):
            rows += bytes((40 + (x * 200) // PHOTO_W, 30 + int(90 + 80 * math.sin(x / 4.0 + y / 7.0)),
                           20 + (y * 210) // PHOTO_H))
    ppm = os.path.join(folder, name + ".ppm")
    with open(ppm, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (PHOTO_W, PHOTO_H) + bytes(rows))
    plain = os.path.join(folder, name + "-plain.jpg")
    if cmyk:
        subprocess.run(["convert", ppm, "-colorspace", "CMYK", "-quality", "95", plain], check=True)
    else:
        subprocess.run(["cjpeg", "-quality", "95", "-outfile", plain, ppm], check=True)
    with open(plain, "rb") as f:
        data = f.read()
    if profile:
        with open(os.path.join(folder, profile), "rb") as f:  # a name alone is a profile in the work folder
            icc = f.read()
    markers = (exif_segment(orientation) if orientation else b"") + (icc_segments(icc) if profile else b"")
    photo = os.path.join(folder, name + ".jpg")
    with open(photo, "wb") as f:
        f.write(data[:2] + markers + data[2:])
    return photo


def shoot(browser, folder, html, name):
    """The page's first element at 1x, as PNG bytes."""
    page = os.path.join(folder, name + ".html")
    with open(page, "w") as f:
        f.write('<!DOCTYPE html><html><body style="margin:0">%s</body></html>\n' % html)
    browser.open("file://" + page)
    w, h = browser.evaluate("(() => { const r = document.body.firstElementChild.getBoundingClientRect();"
                            " return [r.width, r.height]; })()")
    shot = browser.call("Page.captureScreenshot", {"format": "png", "clip": {"x": 0, "y": 0, "width": w, "height": h,
                                                                            "scale": 1}}, session=True)["data"]
    return (w, h), base64.b64decode(shot)


def saved_page(cli, folder, photo, name):
    out = subprocess.run([cli, "save", photo, "--chunks", "16", "--seed", "5", "--quality", "95", "--out",
                          os.path.join(folder, name), "--prefix", name + "/"], check=True, capture_output=True,
                         text=True).stdout
    return out.strip()


def paper_white(browser, folder, profile):
    """What Chromium shows for no ink at all under this CMYK profile, 0 to 255."""
    plain = os.path.join(folder, "paper-plain.jpg")
    subprocess.run(["convert", "-size", "16x16", "xc:white", "-colorspace", "CMYK", "-quality", "95", plain], check=True)
    with open(plain, "rb") as f:
        data = f.read()
    with open(os.path.join(folder, profile), "rb") as f:
        icc = f.read()
    with open(os.path.join(folder, "paper.jpg"), "wb") as f:
        f.write(data[:2] + icc_segments(icc) + data[2:])
    _, shot = shoot(browser, folder, '<img src="paper.jpg">', "paper")
    png = os.path.join(folder, "paper.png")
    with open(png, "wb") as f:
        f.write(shot)
    return float(subprocess.run(["convert", png, "-format", "%[fx:255*mean]", "info:"], check=True,
                                capture_output=True, text=True).stdout)


def check_photos(browser, cli, folder):
    """Each photo's page against one <img> of it, allowing 1.0 a channel above what the page of the
    same picture, already upright and in sRGB, gets (the fragments are lossy)."""
    browser.call("Emulation.setDeviceMetricsOverride", {"width": VIEWPORT[0], "height": VIEWPORT[1],
                                                       "deviceScaleFactor": 1, "mobile": False}, session=True)
    problems, lines = [], []
    with open(os.path.join(folder, "display-p3.icc"), "wb") as f:
        f.write(display_p3_profile())
    for name, orientation, profile, cmyk in PHOTOS:
        photo = make_photo(folder, name, orientation, profile, cmyk)
        size, original = shoot(browser, folder, '<img src="%s">' % os.path.basename(photo), name + "-img")
        page_size, page = shoot(browser, folder, saved_page(cli, folder, photo, name + "-f"), name + "-page")
        # The same picture as shown, untagged: what a correct page of it costs.
        shown_png = os.path.join(folder, name + "-shown.png")
        with open(shown_png, "wb") as f:
            f.write(original)
        shown = os.path.join(folder, name + "-shown.jpg")
        subprocess.run(["convert", shown_png, "-strip", "-quality", "95", shown], check=True)
        _, baseline = shoot(browser, folder, saved_page(cli, folder, shown, name + "-g"), name + "-base")
        means = lambda a, b: browser.evaluate(MEANS.replace("@A@", json.dumps(data_url(a)))
                                              .replace("@B@", json.dumps(data_url(b))))
        got, base = means(original, page), means(original, baseline)
        if page_size != size:
            problems.append("%s: the page is %sx%s, the original %sx%s" % (name, page_size[0], page_size[1], size[0], size[1]))
            continue
        if "size" in got or "size" in base:
            problems.append("%s: screenshots of different sizes %s %s" % (name, got, base))
            continue
        white = paper_white(browser, folder, profile) if cmyk else 255
        held = white >= 250
        lines.append("%s %dx%d: page %s, upright sRGB page %s%s" % (
            name, size[0], size[1], "/".join("%.2f" % v for v in got["mean"]), "/".join("%.2f" % v for v in base["mean"]),
            "" if held else " (not held: this Chromium shows the profile's paper as %.0f, not 255)" % white))
        for c, channel in enumerate("RGB"):
            if held and got["mean"][c] > base["mean"][c] + 1.0:
                problems.append("%s: %s differs by %.2f on average, %.2f more than an upright sRGB page" %
                                (name, channel, got["mean"][c], got["mean"][c] - base["mean"][c]))
    return problems, lines


def main():
    if len(sys.argv) < 3 or sys.argv[3:] not in ([], ["chromium"], ["firefox"]):
        print(__doc__)
        return 2
    cli, folder = sys.argv[1], sys.argv[2]
    engine = (sys.argv[3:] or ["chromium"])[0]
    tools = (("chromium", "chromium"), ("convert", "imagemagick")) if engine == "chromium" else (
        ("firefox-esr", "firefox-esr"),)
    for tool, package in tools + (("cjpeg", "libjpeg-turbo-progs"),):
        if not shutil.which(tool):
            print("SKIP: %s is not installed (Debian: %s)" % (tool, package))
            return SKIP
    if engine == "firefox" and not importlib.util.find_spec("websockets"):
        print("SKIP: %s has no websockets module (Debian: python3-websockets)" % sys.executable)
        return SKIP
    started = time.time()
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    picture = make_picture(folder)
    snippet_file = os.path.join(folder, "snippet.html")
    index = os.path.join(folder, "index.html")
    subprocess.run([cli, "save", picture, "--chunks", str(CHUNKS), "--seed", "11", "--out",
                    os.path.join(folder, "f"), "--prefix", "f/", "--responsive", "--alt", ALT, "--lazy",
                    "--page", index, "--html", snippet_file], check=True)
    with open(snippet_file) as f:
        lazy_snippet = f.read().strip()
    # The renders load every fragment at once; lazy loading is checked for its box and its tree.
    snippet = lazy_snippet.replace(' loading="lazy" decoding="async"', "")
    reference = os.path.join(folder, "joined.png")
    subprocess.run([cli, "join", snippet_file, "--out", reference], check=True, stdout=subprocess.DEVNULL)

    # The default markup with --alt is one image as well.
    plain_index = os.path.join(folder, "plain.html")
    subprocess.run([cli, "save", picture, "--chunks", str(CHUNKS), "--seed", "12", "--out",
                    os.path.join(folder, "g"), "--prefix", "g/", "--alt", ALT, "--page", plain_index],
                   check=True, stdout=subprocess.DEVNULL)

    # The same page over lossy WebP fragments, judged the same way against its own join.
    webp_snippet_file = os.path.join(folder, "webp.html")
    subprocess.run([cli, "save", picture, "--chunks", str(CHUNKS), "--seed", "13", "--out",
                    os.path.join(folder, "w"), "--prefix", "w/", "--responsive", "--format", "webp",
                    "--html", webp_snippet_file], check=True)
    with open(webp_snippet_file) as f:
        webp_snippet = f.read().strip()
    webp_joined = os.path.join(folder, "webp-joined.png")
    subprocess.run([cli, "join", webp_snippet_file, "--out", webp_joined], check=True, stdout=subprocess.DEVNULL)
    webp_reference = webp_joined
    webp_rows = [c for c in CONTAINERS if c[0] in WEBP_CONTAINERS]

    def renders(browser, factor, emulate):
        found = []
        for index, (label, container, viewport_width) in enumerate(CONTAINERS):
            found += check_render(browser, folder, snippet, reference, label, container, viewport_width,
                                  factor, emulate, HOSTILE_TABLES[index % 2])
        for index, (label, container, viewport_width) in enumerate(webp_rows):
            found += check_render(browser, folder, webp_snippet, webp_reference, "webp " + label, container,
                                  viewport_width, factor, emulate, HOSTILE_TABLES[index % 2])
        return found

    if engine == "firefox":
        problems = []
        firefox = Firefox(os.path.join(folder, "profile-firefox"))  # one start serves both ratios
        try:
            for factor in FIREFOX_FACTORS:
                problems += renders(firefox, factor, False)
        finally:
            firefox.close()
        return report(problems, [], started)

    problems = []
    emulating = Browser([], os.path.join(folder, "profile-emulating"))
    try:
        photo_problems, photo_lines = check_photos(emulating, cli, folder)
        problems += photo_problems
        problems += check_accessibility(emulating, folder, index)
        problems += check_accessibility(emulating, folder, plain_index)
        for factor in FACTORS:
            problems += renders(emulating, factor, True)
    finally:
        emulating.close()
    for factor in FACTORS:
        screen = Browser(["--force-device-scale-factor=%d" % factor], os.path.join(folder, "profile-%d" % factor))
        try:
            problems += renders(screen, factor, False)
        finally:
            screen.close()
    return report(problems, photo_lines, started)


def report(problems, photo_lines, started):
    worst_row = max(RESULTS, key=lambda r: r[3])
    worst_col = max(RESULTS, key=lambda r: r[4])
    print("%d renders in %.1f s, %d of them compared pixel for pixel; worst row difference %.1f (%s), "
          "worst column %.1f (%s)" % (len(RESULTS), time.time() - started, len(EXACT), worst_row[3], worst_row[0],
                                      worst_col[4], worst_col[0]))
    for line in photo_lines:
        print(line)
    for problem in problems:
        print("FAIL: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
