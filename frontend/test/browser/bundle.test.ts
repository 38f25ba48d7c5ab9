import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { DIST } from './harness';

// The built page the shell embeds: one script module and one stylesheet, the
// script within its size budget (React included, before compression).
describe('built page', () => {
  it('is one script under 200 kB and one stylesheet', () => {
    const assets = readdirSync(join(DIST, 'assets')).sort();
    expect(assets).toEqual(['index.js', 'style.css']);
    expect(readFileSync(join(DIST, 'assets', 'index.js')).length).toBeLessThan(200_000);
    const html = readFileSync(join(DIST, 'index.html'), 'utf8');
    expect(html.match(/<script\b/g)).toHaveLength(1);
    expect(html).toContain('./assets/index.js');
    expect(html).toContain('./assets/style.css');
  });
});
