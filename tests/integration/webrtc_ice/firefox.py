"""Debian's headless Firefox ESR as an operator's browser in the loopback-only
tests: a fresh profile whose prefs offer loopback ICE host candidates as
they are (no mDNS names) and turn off every network service the browser
would otherwise reach out to, and a page driver that needs no remote
protocol: the page, loaded from the test's own HTTP server on 127.0.0.1,
fetches scripts to run from it and posts their results back."""

import asyncio
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile

FIREFOX = shutil.which("firefox-esr") or shutil.which("firefox")

# Start-up of a fresh profile on a loaded 2-core machine takes seconds to tens of seconds.
START_WAIT = 120

PREFS = {
    # WebRTC on loopback: host candidates on 127.0.0.1, not hidden behind mDNS
    # names; capture allowed without a prompt, from fake devices.
    "media.peerconnection.ice.loopback": True,
    "media.peerconnection.ice.obfuscate_host_addresses": False,
    "media.peerconnection.ice.default_address_only": False,
    "media.peerconnection.ice.no_host": False,
    "media.navigator.permission.disabled": True,
    "media.navigator.streams.fake": True,
    # Timings at full precision (round trips of a fraction of a millisecond).
    "privacy.reduceTimerPrecision": False,
    # Online although the namespace has no route out.
    "network.manage-offline-status": False,
    # A plain first start: no welcome page, default-browser check or session restore.
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.page": 0,
    "browser.startup.homepage": "about:blank",
    "browser.startup.homepage_override.mstone": "ignore",
    "startup.homepage_welcome_url": "",
    "startup.homepage_welcome_url.additional": "",
    "browser.aboutwelcome.enabled": False,
    "browser.sessionstore.resume_from_crash": False,
    "browser.tabs.warnOnClose": False,
    "browser.warnOnQuit": False,
    "datareporting.policy.firstRunURL": "",
    "datareporting.policy.dataSubmissionPolicyBypassNotification": True,
    # Updates of the browser, its add-ons, search engines, plugins and system add-ons.
    "app.update.disabledForTesting": True,
    "app.update.auto": False,
    "app.update.checkInstallTime": False,
    "app.update.url": "",
    "extensions.update.enabled": False,
    "extensions.update.autoUpdateDefault": False,
    "extensions.getAddons.cache.enabled": False,
    "extensions.systemAddon.update.enabled": False,
    "extensions.systemAddon.update.url": "",
    "extensions.blocklist.enabled": False,
    "extensions.webservice.discoverURL": "",
    "extensions.pocket.enabled": False,
    "browser.search.update": False,
    "browser.search.geoSpecificDefaults": False,
    "media.gmp-manager.updateEnabled": False,
    "media.gmp-manager.url": "",
    "media.gmp-gmpopenh264.enabled": False,
    "media.gmp-widevinecdm.enabled": False,
    # Telemetry, health reports, crash reports, pings.
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.unified": False,
    "toolkit.telemetry.server": "",
    "toolkit.telemetry.archive.enabled": False,
    "toolkit.telemetry.newProfilePing.enabled": False,
    "toolkit.telemetry.shutdownPingSender.enabled": False,
    "toolkit.telemetry.firstShutdownPing.enabled": False,
    "toolkit.telemetry.updatePing.enabled": False,
    "toolkit.telemetry.bhrPing.enabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.usage.uploadEnabled": False,
    "browser.crashReports.unsubmittedCheck.enabled": False,
    "browser.tabs.crashReporting.sendReport": False,
    "browser.ping-centre.telemetry": False,
    # Safe browsing lists and download checks.
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.blockedURIs.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.safebrowsing.downloads.remote.enabled": False,
    "browser.safebrowsing.provider.google.updateURL": "",
    "browser.safebrowsing.provider.google4.updateURL": "",
    "browser.safebrowsing.provider.mozilla.updateURL": "",
    # Captive portal and connectivity checks, DNS over HTTPS, network geolocation and region.
    "network.captive-portal-service.enabled": False,
    "captivedetect.canonicalURL": "",
    "network.connectivity-service.enabled": False,
    "network.trr.mode": 5,
    "network.proxy.type": 0,
    "geo.enabled": False,
    "geo.provider.network.url": "",
    "browser.region.network.url": "",
    "browser.region.update.enabled": False,
    # Push, remote settings, Normandy and studies, Firefox accounts, sync.
    "dom.push.enabled": False,
    "dom.push.connection.enabled": False,
    "dom.push.serverURL": "",
    "services.settings.server": "data:,#remote-settings-off",
    "app.normandy.enabled": False,
    "app.normandy.api_url": "",
    "app.shield.optoutstudies.enabled": False,
    "messaging-system.rsexperimentloader.enabled": False,
    "nimbus.rollouts.enabled": False,
    "identity.fxaccounts.enabled": False,
    "services.sync.engine.addons": False,
    # Certificate revocation and security lists fetched in the background.
    "security.OCSP.enabled": 0,
    "security.remote_settings.crlite_filters.enabled": False,
    "security.remote_settings.intermediates.enabled": False,
    "security.certerrors.mitm.priming.enabled": False,
    # New tab page feeds, snippets, sponsored tiles, translations and local models.
    "browser.newtabpage.enabled": False,
    "browser.newtabpage.activity-stream.feeds.telemetry": False,
    "browser.newtabpage.activity-stream.telemetry": False,
    "browser.newtabpage.activity-stream.feeds.section.topstories": False,
    "browser.newtabpage.activity-stream.feeds.topsites": False,
    "browser.newtabpage.activity-stream.showSponsored": False,
    "browser.newtabpage.activity-stream.showSponsoredTopSites": False,
    "browser.topsites.contile.enabled": False,
    "browser.discovery.enabled": False,
    "browser.translations.enable": False,
    "browser.ml.enable": False,
    # Speculative connections and prefetching.
    "network.prefetch-next": False,
    "network.dns.disablePrefetch": True,
    "network.http.speculative-parallel-limit": 0,
    "browser.urlbar.speculativeConnect.enabled": False,
    "browser.places.speculativeConnect.enabled": False,
    "browser.urlbar.suggest.quicksuggest.sponsored": False,
    "browser.urlbar.suggest.quicksuggest.nonsponsored": False,
}


def make_profile(directory, origins=()):
    """Writes a fresh profile's user.js into directory (created if needed).
    Pages of the given origins (e.g. "http://127.0.0.1:8080") hold the
    camera and microphone permissions: without them (or a capture running)
    Firefox offers only the host address of its default route, which a
    loopback-only namespace does not have, and gathers no candidate."""
    path = pathlib.Path(directory)
    path.mkdir(parents=True, exist_ok=True)
    granted = "".join(f"origin\t{kind}\t1\t{origin}\n" for origin in origins for kind in ("camera", "microphone"))
    (path / "permissions.default").write_text(granted)
    prefs = dict(PREFS, **{"permissions.manager.defaultsUrl": (path / "permissions.default").as_uri()})
    lines = [f"user_pref({json.dumps(k)}, {json.dumps(v)});" for k, v in prefs.items()]
    (path / "user.js").write_text("\n".join(lines) + "\n")
    return path


def argv(profile, *extra):
    return [FIREFOX, "--headless", "--no-remote", "--profile", str(profile), *extra]


def environment(profile):
    """Firefox's environment: its home in the profile, no display, no desktop session."""
    drop = ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")
    env = {k: v for k, v in os.environ.items() if k not in drop}
    # MOZ_REMOTE_SETTINGS_DEVTOOLS: a release build honours services.settings.server only with it.
    env.update(HOME=str(profile), MOZ_HEADLESS="1", MOZ_CRASHREPORTER_DISABLE="1", MOZ_REMOTE_SETTINGS_DEVTOOLS="1")
    return env


# --- the page driver ----------------------------------------------------------------

DRIVER_PAGE = b"""<!doctype html><meta charset="utf-8"><title>driver</title><script>
// Runs each script the test hands out (as an expression, in the page's global
// scope) and posts its outcome back; several may run at once.
(async () => {
  for (;;) {
    let cmd;
    try { cmd = await (await fetch('/next', {cache: 'no-store'})).json(); }
    catch (e) { await new Promise(r => setTimeout(r, 200)); continue; }
    (async () => {
      let out;
      try { out = {id: cmd.id, value: await (0, eval)(cmd.expr)}; }
      catch (e) { out = {id: cmd.id, error: String(e && e.stack ? e + '\\n' + e.stack : e)}; }
      let body;
      try { body = JSON.stringify(out); } catch (e) { body = JSON.stringify({id: cmd.id, error: 'unserialisable: ' + e}); }
      for (let i = 0; i < 5; i++) {
        try { await fetch('/done', {method: 'POST', body}); break; } catch (e) { await new Promise(r => setTimeout(r, 200)); }
      }
    })();
  }
})();
</script>"""


class PageDriver:
    """Headless Firefox on a page of this driver's loopback HTTP server: js()
    hands the page an expression and returns what it resolved to. The
    browser runs in a process group of its own (see freeze)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vantral-firefox-")
        self.commands = asyncio.Queue()
        self.waiting = {}
        self.serving = set()
        self.n = 0
        self.proc = None

    async def connect(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        port = self.server.sockets[0].getsockname()[1]
        make_profile(self.dir, [f"http://127.0.0.1:{port}"])
        self.proc = subprocess.Popen(argv(self.dir, f"http://127.0.0.1:{port}/"), env=environment(self.dir),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        # The first answer tells that the page runs.
        if await self.js("1 + 1", START_WAIT) != 2:
            raise RuntimeError("the driver page did not answer")

    async def _serve(self, reader, writer):
        self.serving.add(asyncio.current_task())
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            request = head.split(b"\r\n")[0].decode()
            method, path = request.split()[:2]
            length = 0
            for line in head.split(b"\r\n")[1:]:
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            body = await reader.readexactly(length) if length else b""
            if method == "GET" and path == "/":
                await self._reply(writer, 200, DRIVER_PAGE, "text/html; charset=utf-8")
            elif method == "GET" and path == "/next":
                cmd = await self.commands.get()
                await self._reply(writer, 200, json.dumps(cmd).encode(), "application/json")
            elif method == "POST" and path == "/done":
                out = json.loads(body)
                fut = self.waiting.pop(out["id"], None)
                if fut and not fut.done():
                    fut.set_result(out)
                await self._reply(writer, 204, b"", "text/plain")
            else:
                await self._reply(writer, 404, b"", "text/plain")
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()
            self.serving.discard(asyncio.current_task())

    @staticmethod
    async def _reply(writer, status, body, kind):
        reason = {200: "OK", 204: "No Content", 404: "Not Found"}[status]
        writer.write(f"HTTP/1.1 {status} {reason}\r\nContent-Type: {kind}\r\nContent-Length: {len(body)}\r\n"
                     "Cache-Control: no-store\r\nConnection: close\r\n\r\n".encode() + body)
        await writer.drain()

    async def js(self, expression, timeout=20):
        self.n += 1
        fut = asyncio.get_running_loop().create_future()
        self.waiting[self.n] = fut
        await self.commands.put({"id": self.n, "expr": expression})
        try:
            out = await asyncio.wait_for(fut, timeout + 5)
        finally:
            self.waiting.pop(self.n, None)
        if "error" in out:
            raise RuntimeError(out["error"][:500])
        return out.get("value")

    def freeze(self):
        """Stops every process of the browser (SIGSTOP): a peer that vanished."""
        os.killpg(self.proc.pid, signal.SIGSTOP)

    async def close(self, frozen=False):
        if self.proc is not None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)  # the whole group, stopped or not
            except ProcessLookupError:
                pass
            self.proc.wait()
        if getattr(self, "server", None):
            self.server.close()
        for task in list(self.serving):  # a page's request still waiting for a script
            task.cancel()
        await asyncio.gather(*self.serving, return_exceptions=True)
        shutil.rmtree(self.dir, ignore_errors=True)


# --- WebDriver BiDi over a pipe -----------------------------------------------------

def bidi_pipe(profile, *extra):
    """Runs Firefox with its WebDriver BiDi server on a loopback port of its
    own choosing and carries the protocol's messages between that server and
    this process's stdin and stdout, one JSON message a line, so that a test
    outside the browser's network namespace can drive it. The end of stdin
    ends the browser."""
    import websockets

    # Ended from outside (the test's namespace teardown): the browser still goes with us.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    proc = subprocess.Popen(argv(profile, "--remote-debugging-port", "0", *extra, "about:blank"),
                            env=environment(profile), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)

    async def main():
        loop = asyncio.get_running_loop()
        info = pathlib.Path(profile) / "WebDriverBiDiServer.json"  # written once the server listens
        deadline = loop.time() + START_WAIT
        while True:
            try:
                port = json.loads(info.read_text())["ws_port"]
                break
            except (OSError, ValueError, KeyError):
                if proc.poll() is not None or loop.time() > deadline:
                    raise RuntimeError(f"Firefox gave no WebDriver BiDi port (exit {proc.poll()})") from None
                await asyncio.sleep(0.2)
        ws = await websockets.connect(f"ws://127.0.0.1:{port}/session", max_size=None, ping_interval=None)
        reader = asyncio.StreamReader(limit=1 << 26)
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

        async def to_test():
            async for message in ws:
                sys.stdout.write(json.dumps(json.loads(message)) + "\n")
                sys.stdout.flush()

        async def to_browser():
            while line := await reader.readline():
                await ws.send(line.decode().strip())

        out = asyncio.ensure_future(to_test())
        await to_browser()
        out.cancel()
        await ws.close()

    try:
        asyncio.run(main())
    finally:
        # The browser's whole process group: asked to end, then made to.
        for sig, wait in ((signal.SIGTERM, 10), (signal.SIGKILL, None)):
            try:
                os.killpg(proc.pid, sig)
                proc.wait(timeout=wait)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass


if __name__ == "__main__" and len(sys.argv) >= 3 and sys.argv[1] == "--bidi-pipe":
    bidi_pipe(*sys.argv[2:])
