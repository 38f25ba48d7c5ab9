import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { errorMessages } from '../../src/errors';

const foundation = resolve(__dirname, '../../../core/foundation');

describe('errorMessages', () => {
  it('is the core error table: same codes, same messages, same order', () => {
    const header = readFileSync(resolve(foundation, 'errors.h'), 'utf8');
    const source = readFileSync(resolve(foundation, 'errors.cc'), 'utf8');
    const table = source.slice(source.indexOf('kTable'), source.indexOf('}};'));
    // Each row of the core, read line by line: {kName, "message"},
    const rows = table
      .split('\n')
      .map((line) => line.match(/^\s*\{(k\w+), "(.*)"\},\s*$/))
      .filter((m): m is RegExpMatchArray => m !== null)
      .map((m) => {
        const def = header.match(new RegExp(`\\b${m[1]} = "([A-Z_]+)";`));
        expect(def, m[1]).not.toBeNull();
        return [def![1], m[2]];
      });
    expect(rows.length).toBe(27);
    expect(Array.from(errorMessages)).toEqual(rows);
  });

  it('holds the codes the screens rely on', () => {
    expect(errorMessages.get('CONTROL_UNAVAILABLE')).toBe('暂时无法同步，请稍后重试');
    expect(errorMessages.get('INVALID_INPUT')).toBe('输入不符合要求');
    expect(errorMessages.has('invalid_input')).toBe(false);
  });
});
