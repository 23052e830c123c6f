/// <reference types="vite/client" />
// The page's modules form no import cycle (type-only imports included): a cycle hides which
// module owns what, and the bundler's evaluation order then depends on who imports first.
import ts from 'typescript';
import { describe, expect, it } from 'vitest';

const SOURCES: Record<string, string> = import.meta.glob('../src/**/*.{ts,tsx}', {
  query: '?raw',
  import: 'default',
  eager: true,
});

/** `specifier` taken from the folder of `file`, both as slash-separated paths. */
function resolvePath(file: string, specifier: string): string {
  const parts = file.split('/').slice(0, -1);
  for (const part of specifier.split('/')) {
    if (part === '..') parts.pop();
    else if (part !== '.') parts.push(part);
  }
  return parts.join('/');
}

/** The source files `file` imports by a relative specifier; "?name" for one that resolves to none. */
function localImports(file: string): string[] {
  const { importedFiles } = ts.preProcessFile(SOURCES[file], true, true);
  return importedFiles
    .map((f) => f.fileName)
    .filter((name) => name.startsWith('.') && !name.endsWith('.css'))
    .map((name) => {
      const base = resolvePath(file, name);
      const candidates = [`${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`];
      return candidates.find((p) => p in SOURCES) ?? `?${name}`;
    });
}

/** The first cycle found, as the nodes along it, or null. */
function findCycle(graph: Map<string, string[]>): string[] | null {
  const state = new Map<string, 'open' | 'done'>();
  const path: string[] = [];
  const visit = (node: string): string[] | null => {
    if (state.get(node) === 'done') return null;
    if (state.get(node) === 'open') return [...path.slice(path.indexOf(node)), node];
    state.set(node, 'open');
    path.push(node);
    for (const next of graph.get(node) ?? []) {
      const cycle = visit(next);
      if (cycle) return cycle;
    }
    path.pop();
    state.set(node, 'done');
    return null;
  };
  for (const node of graph.keys()) {
    const cycle = visit(node);
    if (cycle) return cycle;
  }
  return null;
}

describe('module graph of the page', () => {
  it('finds a cycle when there is one, and none in a tree', () => {
    const cyclic = new Map([
      ['a', ['b']],
      ['b', ['c']],
      ['c', ['b']],
    ]);
    expect(findCycle(cyclic)).toEqual(['b', 'c', 'b']);
    const tree = new Map([
      ['a', ['b', 'c']],
      ['b', ['c']],
      ['c', []],
    ]);
    expect(findCycle(tree)).toBeNull();
  });

  it('has no import cycle in src/', () => {
    const files = Object.keys(SOURCES);
    expect(files).toContain('../src/views/App.tsx');
    const graph = new Map(files.map((f) => [f, localImports(f)]));
    // Every relative import resolved to a file, so an unresolved one cannot hide a cycle.
    for (const [file, imports] of graph)
      expect(
        imports.filter((i) => i.startsWith('?')),
        file,
      ).toEqual([]);
    expect(findCycle(graph)).toBeNull();
  });
});
