// Debian's Chromium with the fixture web app served on 127.0.0.1 and the
// page script installed for every new document before the page's own code,
// as priming does. Shared by the Chromium tests and the page benchmark.

import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const fixtureDir = path.join(here, "..", "fixture");
const defaultPuppeteerDir = path.join(here, "..", "..", "..", "..", "..", "..", "tests", "frontend", "node_modules");
export const chromium = process.env.BC_CHROMIUM || "/usr/bin/chromium-headless-shell";

export function loadPuppeteer(dir = defaultPuppeteerDir) {
  try {
    return createRequire(path.join(dir, "noop.js"))("puppeteer-core");
  } catch (_) {
    return null;
  }
}

// The prologue as the catalogue writes it: the tab id, then a frozen bridge
// that posts the envelope's JSON text through the engine's entry.
export function installedSource(tabId, pageScript) {
  return `{
  const __CEF_IS_MAIN_FRAME__ = (() => { try { return window.top === window; } catch (_) { return false; } })();
  globalThis.__brindlecourtTabId = ${JSON.stringify(tabId)};
  if (!window.__cefPageBridge) {
    Object.defineProperty(window, "__cefPageBridge", {
      value: Object.freeze({ send(channel, payload) {
        try { window.__bcBridge(JSON.stringify({ channel, payload })); } catch (e) { console.error(\`__cefPageBridge.send failed: \${e}\`); }
      } }),
      configurable: false, enumerable: false, writable: false,
    });
  }
  if (__CEF_IS_MAIN_FRAME__) {
${pageScript}
  }
}
`;
}

export function serveFixture() {
  const server = http.createServer((req, res) => {
    const name = path.basename(new URL(req.url, "http://x").pathname) || "index.html";
    const file = path.join(fixtureDir, name);
    if (!fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    const type = name.endsWith(".html") ? "text/html; charset=utf-8" : "text/javascript; charset=utf-8";
    res.writeHead(200, { "content-type": type, "cache-control": "no-store" }).end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

export async function withBrowser(puppeteer, fn) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "bc-messenger-"));
  const args = ["--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--no-proxy-server"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath: chromium, pipe: true, headless: true, userDataDir: profile, args });
  const server = await serveFixture();
  try {
    return await fn(browser, `http://127.0.0.1:${server.address().port}`);
  } finally {
    await browser.close();
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}
