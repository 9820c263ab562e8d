// Browser flows: the page built with the in-memory back end, in headless Chromium.
// Screenshots go to test-results/ for a person to look at.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { flows as libraryFlows } from "./flows.mjs";
import { recordingFlows } from "./recording.mjs";
import { transcriptFlows } from "./transcript.mjs";
import { serve } from "./serve.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const results = resolve(here, "../test-results");
mkdirSync(results, { recursive: true });

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(":")) {
    for (const name of ["chromium", "chromium-browser"]) {
      const path = join(dir, name);
      if (existsSync(path)) return path;
    }
  }
  throw new Error("chromium not found on PATH (set CHROMIUM to its path)");
}

execFileSync("npx", ["vite", "build", "--mode", "fake", "--logLevel", "warn"], { cwd: resolve(here, ".."), stdio: "inherit" });
const site = await serve(resolve(here, "../dist-fake"));
const browser = await chromium.launch({
  executablePath: findChromium(),
  // The sandbox cannot start as root; everyone else keeps it.
  chromiumSandbox: process.getuid?.() !== 0,
  args: [`--host-resolver-rules=MAP asset.localhost 127.0.0.1:${site.port}`, "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});

const only = process.argv[2];
let passed = 0;
let failed = 0;
for (const flow of [...libraryFlows, ...transcriptFlows, ...recordingFlows].filter((f) => !only || f.name.includes(only))) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, locale: "ru-RU" });
  const problems = [];
  const allowed = [];
  // `before` runs in the page ahead of its scripts (to watch what the page does); the fake's
  // audio is served by the flows' own server, whatever `setup` seeds.
  const open = async ({ setup, arg, before, colorScheme = "light", reducedMotion = "no-preference", storage = {} } = {}) => {
    const page = await context.newPage();
    page.on("console", (m) => m.type() === "error" && problems.push(m.text()));
    page.on("pageerror", (e) => problems.push(String(e)));
    await page.emulateMedia({ colorScheme, reducedMotion });
    // Init scripts run before the page and outside its policy; the setup runs in the page.
    const storageScript = `for (const [k, v] of Object.entries(${JSON.stringify(storage)})) localStorage.setItem(k, v);`;
    const seed = setup ? `(${setup})(fake, ${JSON.stringify(arg ?? null)});` : "";
    const setupScript = `window.__fakeSetup = (fake) => { fake.assetOrigin = "http://asset.localhost/"; ${seed} };`;
    const watchScript = before ? `(${before})();` : "";
    await page.addInitScript({ content: storageScript + setupScript + watchScript });
    await page.goto(site.url);
    await page.evaluate(() => document.fonts.ready);
    return page;
  };
  const shot = (page, name) => page.screenshot({ path: join(results, `${name}.png`) });
  try {
    site.requests.length = 0;
    site.media.clear();
    // A flow names the console errors it causes on purpose.
    const allow = (pattern) => allowed.push(pattern);
    await flow.run({ open, shot, site, allow });
    const unexpected = problems.filter((p) => !allowed.some((a) => p.includes(a)));
    if (unexpected.length) throw new Error(`page reported: ${unexpected.join(" | ")}`);
    passed++;
    console.log(`  ok    ${flow.name}`);
  } catch (error) {
    failed++;
    console.log(`  FAIL  ${flow.name}\n        ${String(error?.stack ?? error).split("\n").slice(0, 30).join("\n        ")}`);
  }
  await context.close();
}
await browser.close();
site.close();
console.log(`flows: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
