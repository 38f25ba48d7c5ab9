// Run by hand after `npm run build`: the size of the built script, and how long
// the home screen and the node picker take to render with 5,000 nodes in
// Debian's Chromium. Prints the numbers; asserts nothing.
import { createServer } from 'node:http';
import { readFile, readdir, stat } from 'node:fs/promises';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const dist = resolve(dirname(fileURLToPath(import.meta.url)), '../dist');
const RUNS = Number(process.env.RUNS ?? 7);

for (const f of await readdir(join(dist, 'assets'))) {
  const { size } = await stat(join(dist, 'assets', f));
  console.log(`${f}: ${size} bytes (${(size / 1024).toFixed(1)} KiB)`);
}

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const server = createServer(async (req, res) => {
  const path = new URL(req.url, 'http://x').pathname;
  try {
    const file = join(dist, path === '/' ? 'index.html' : path.replace(/\.\./g, ''));
    const body = await readFile(file);
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' }).end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const url = `http://127.0.0.1:${server.address().port}/`;

const regions = ['HK', 'JP', 'SG', 'US', 'TW', 'KR', 'GB', 'DE', null];
const nodes = Array.from({ length: 5000 }, (_, i) => ({
  id: `n${i}`, name: `Node ${i}`, group: 'g', region: regions[i % regions.length], protocol: 'vless',
  compatible: i % 17 !== 0, reason: null, latency: i % 3 ? 50 + (i % 700) : null, probe: i % 3 ? 'healthy' : 'untested',
}));
const view = {
  brand: 'Kestrune Network', version: '1.0.0', environment: 'production', demo: false, loggedIn: true,
  account: { email: 'ab***@example.com', planName: 'Plan', expiryKind: 'finite', expiresAt: '2030-01-01T00:00:00Z',
    quotaKind: 'finite', usedBytes: '1073741824', quotaBytes: '10737418240', observedAt: '2026-01-01T00:00:00Z', status: '套餐可用' },
  connection: 'Disconnected', selectedNode: 'n2500', actualNode: null, sync: 'Fresh', lastSync: 0, usableUntil: 0, error: null,
  nodes, preferences: { mode: 'rule', nodeId: 'n2500', autoConnect: false, launchAtLogin: false, closeBehavior: 'tray', theme: 'light' },
  storage: 'memory', helperReady: true, policy: '', announcement: null, update: '', manualUpdate: false, pendingRenewal: false,
  download: { status: 'idle', version: null, received: 0, total: 0, error: null }, rules: '', showTrafficSummary: true,
  links: { website: true, renew: true, help: true }, report: { status: 'idle', code: null }, reportAvailable: true, now: Date.parse('2026-01-01T00:00:00Z'),
};

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', headless: true });
const home = [];
const picker = [];
try {
  for (let run = 0; run < RUNS; run++) {
    const page = await browser.newPage({ viewport: { width: 420, height: 700 } });
    await page.addInitScript((v) => {
      const w = window;
      w.__timing = {};
      w.kestrune = {
        command: (cmd) => {
          if (cmd.type !== 'state') return Promise.resolve({ ok: true, state: v });
          return new Promise((ok) => {
            // Time from handing over the view to the first paint that shows the home screen.
            w.__timing.answer = performance.now();
            ok({ ok: true, state: v });
            const seen = () => {
              if (document.querySelector('.power-button')) {
                requestAnimationFrame(() => setTimeout(() => (w.__timing.home = performance.now())));
              } else requestAnimationFrame(seen);
            };
            requestAnimationFrame(seen);
          });
        },
        subscribe: () => () => {},
      };
    }, view);
    await page.goto(url);
    await page.waitForFunction(() => window.__timing.home);
    const t = await page.evaluate(() => window.__timing.home - window.__timing.answer);
    home.push(t);
    const p = await page.evaluate(
      () =>
        new Promise((ok) => {
          const start = performance.now();
          document.querySelector('.node-card').click();
          requestAnimationFrame(() => setTimeout(() => ok(performance.now() - start)));
        }),
    );
    const rows = await page.locator('.node-row').count();
    picker.push(p);
    if (run === 0) console.log(`picker rows drawn for 5000 nodes: ${rows}`);
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`home screen, first render (state answer to painted frame): median ${median(home).toFixed(1)} ms, runs ${home.map((x) => x.toFixed(1)).join(' ')}`);
console.log(`node picker with 5000 nodes, click to painted frame: median ${median(picker).toFixed(1)} ms, runs ${picker.map((x) => x.toFixed(1)).join(' ')}`);
