import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Page } from 'playwright-core';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

type AxeColor = { toHexString(): string };
type AxeNode = { target: string[]; failureSummary?: string; any: { data?: { contrastRatio?: number; expectedContrastRatio?: string } }[] };
type AxeResult = { id: string; nodes: AxeNode[] };
type Axe = {
  run(ctx: Document, opts: object): Promise<{ violations: AxeResult[]; incomplete: AxeResult[] }>;
  commons: {
    color: {
      getContrast(a: AxeColor, b: AxeColor): number;
      Color: new () => AxeColor & { parseString(s: string): AxeColor };
    };
  };
};

type Colours = { color(css: string): AxeColor; backdrop(from: Element | null): AxeColor };

async function inject(page: Page) {
  // Evaluated through the debugging protocol, so the page's own policy, which
  // allows only its own script, does not stand in the way.
  if (await page.evaluate(() => 'axe' in window)) return;
  await page.evaluate(axeSource);
  await page.evaluate(() => {
    const { Color } = (window as unknown as { axe: Axe }).axe.commons.color;
    const color = (css: string) => {
      const c = new Color();
      c.parseString(css);
      return c;
    };
    // The first opaque background at or above an element: nothing here is
    // drawn over an image or a gradient.
    const backdrop = (from: Element | null) => {
      for (let e = from; e; e = e.parentElement) {
        const bg = getComputedStyle(e).backgroundColor;
        if (!/^rgba\(.*,\s*0\)$/.test(bg) && bg !== 'transparent') return color(bg);
      }
      return color('rgb(255, 255, 255)');
    };
    (window as unknown as { __colours: Colours }).__colours = { color, backdrop };
  });
}

/**
 * axe-core's WCAG 2.x A and AA rules on what the page shows now: one line per
 * offending element. Contrast that axe leaves undecided counts as a fault
 * unless axe measured it and the measure passes (a lone "·" is too short for
 * axe to call it text, but its colours are still measured).
 */
export async function audit(page: Page): Promise<string[]> {
  await inject(page);
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: Axe }).axe;
    const r = await axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'] },
      resultTypes: ['violations', 'incomplete'],
    });
    const line = (kind: string, id: string, n: AxeNode) =>
      `${kind} ${id} ${n.target.join(' ')}: ${(n.failureSummary ?? '').replace(/\s+/g, ' ')}`;
    const passes = (n: AxeNode) => {
      const d = n.any[0]?.data;
      const want = parseFloat(d?.expectedContrastRatio ?? '');
      return typeof d?.contrastRatio === 'number' && want > 0 && d.contrastRatio >= want;
    };
    // axe leaves placeholders alone; they are text all the same.
    const { getContrast } = axe.commons.color;
    const { color, backdrop } = (window as unknown as { __colours: Colours }).__colours;
    const placeholders = Array.from(document.querySelectorAll<HTMLInputElement | HTMLTextAreaElement>('input[placeholder], textarea[placeholder]'))
      .filter((el) => el.value === '' && el.getClientRects().length > 0 && !el.disabled)
      .flatMap((el) => {
        const ratio = getContrast(backdrop(el), color(getComputedStyle(el, '::placeholder').color));
        return ratio < 4.5 ? [`placeholder "${el.placeholder}": ${ratio.toFixed(2)}:1`] : [];
      });
    return [
      ...placeholders,
      ...r.violations.flatMap((v) => v.nodes.map((n) => line('violation', v.id, n))),
      ...r.incomplete
        .filter((v) => v.id === 'color-contrast')
        .flatMap((v) => v.nodes.filter((n) => !passes(n)).map((n) => line('undecided', v.id, n))),
    ];
  });
}

/**
 * Tabs through the page (or the open sheet) and measures each focused
 * control's ring (its outline, or for fields the accent border that stands in
 * for it) against the colours beside it: one line per ring under 3:1 and one
 * per control that shows none.
 */
export async function focusRings(page: Page, presses = 24): Promise<{ seen: number; faults: string[] }> {
  await inject(page);
  await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
  const faults = new Set<string>();
  const seen = new Set<string>();
  for (let i = 0; i < presses; i++) {
    await page.keyboard.press('Tab');
    const r = await page.evaluate(() => {
      const { getContrast } = (window as unknown as { axe: Axe }).axe.commons.color;
      const { color, backdrop } = (window as unknown as { __colours: Colours }).__colours;
      const el = document.activeElement as HTMLElement | null;
      if (!el || el === document.body) return null;
      const name = `${el.tagName.toLowerCase()} "${el.getAttribute('aria-label') ?? el.textContent?.trim().slice(0, 20) ?? ''}"`;
      const style = getComputedStyle(el);
      let ring: AxeColor;
      let beside: AxeColor[];
      if (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2) {
        ring = color(style.outlineColor);
        beside = [backdrop(el.parentElement)];
      } else {
        const framed = [el, el.parentElement].find(
          (e) => e && getComputedStyle(e).borderTopStyle === 'solid' && parseFloat(getComputedStyle(e).borderTopWidth) >= 1,
        );
        if (!framed) return { name, fault: 'no focus ring' };
        ring = color(getComputedStyle(framed).borderTopColor);
        beside = [backdrop(framed), backdrop(framed.parentElement)];
      }
      const worst = Math.min(...beside.map((b) => getContrast(b, ring)));
      return {
        name,
        fault: worst < 3 ? `ring ${ring.toHexString()} beside ${beside.map((b) => b.toHexString()).join('/')}: ${worst.toFixed(2)}:1` : null,
      };
    });
    if (!r) continue;
    seen.add(r.name);
    if (r.fault) faults.add(`${r.name}: ${r.fault}`);
  }
  return { seen: seen.size, faults: [...faults] };
}
