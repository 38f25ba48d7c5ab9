// Writes src/generated/errors.ts from the core's error table, so the page's
// messages are the core's and cannot drift from them.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const foundation = resolve(here, '../../core/foundation');

export function readCoreTable(dir = foundation) {
  const header = readFileSync(resolve(dir, 'errors.h'), 'utf8');
  const source = readFileSync(resolve(dir, 'errors.cc'), 'utf8');
  const codes = new Map();
  for (const m of header.matchAll(/constexpr\s+std::string_view\s+(k\w+)\s*=\s*"([A-Z_]+)"\s*;/g)) {
    codes.set(m[1], m[2]);
  }
  const body = source.match(/kTable\s*\{\{([\s\S]*?)\}\};/);
  if (!body) throw new Error('error table not found in errors.cc');
  const rows = [];
  for (const m of body[1].matchAll(/\{\s*(k\w+)\s*,\s*"((?:[^"\\]|\\.)*)"\s*\}/g)) {
    const code = codes.get(m[1]);
    if (!code) throw new Error(`unknown constant ${m[1]} in the error table`);
    rows.push([code, JSON.parse(`"${m[2]}"`)]);
  }
  if (rows.length === 0) throw new Error('the error table is empty');
  return rows;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const rows = readCoreTable();
  const lines = rows.map(([c, m]) => `  [${JSON.stringify(c)}, ${JSON.stringify(m)}],`);
  const text = `// Generated from core/foundation/errors.cc by scripts/gen-errors.mjs. Do not edit.
export const errorTable: ReadonlyArray<readonly [string, string]> = [
${lines.join('\n')}
];
`;
  const out = resolve(here, '../src/generated/errors.ts');
  mkdirSync(dirname(out), { recursive: true });
  writeFileSync(out, text);
}
