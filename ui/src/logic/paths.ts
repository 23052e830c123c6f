// Vault path normalisation: the identity of a vault entry and every path comparison.

function splitPrefix(path: string): [string, string] {
  const drive = /^([A-Za-z]):/.exec(path);
  if (drive) {
    const rest = path.slice(2);
    if (rest.startsWith('/')) return [`${drive[1]}:/`, rest.slice(1)];
    return [`${drive[1]}:`, rest];
  }
  if (path.startsWith('//')) return ['//', path.slice(2)];
  if (path.startsWith('/')) return ['/', path.slice(1)];
  return ['', path];
}

export function normalizeVaultPath(input: string): string {
  const text = String(input ?? '')
    .trim()
    .normalize('NFC')
    .replace(/\\/g, '/');
  const [prefix, rest] = splitPrefix(text);
  const out: string[] = [];
  for (const segment of rest.split('/')) {
    if (segment === '' || segment === '.') continue;
    if (segment === '..') {
      if (out.length > 0 && out[out.length - 1] !== '..') {
        out.pop();
      } else if (prefix === '') {
        out.push('..');
      }
      continue;
    }
    out.push(segment);
  }
  const joined = out.join('/');
  if (joined === '') return prefix === '' ? '.' : prefix;
  return prefix + joined;
}

export function vaultPathKey(path: string): string {
  return normalizeVaultPath(path).toLowerCase();
}

export function samePath(a: string, b: string): boolean {
  return vaultPathKey(a) === vaultPathKey(b);
}

/** The last path segment, without a trailing ".enc". */
export function vaultFileStem(path: string): string {
  const normalized = normalizeVaultPath(path);
  const last =
    normalized
      .split('/')
      .filter((s) => s !== '')
      .pop() ?? '';
  return last.toLowerCase().endsWith('.enc') ? last.slice(0, -4) : last;
}

/** A vault name made safe as a file name, with ".enc" appended. */
export function safeVaultFileName(name: string): string {
  // eslint-disable-next-line no-control-regex -- control characters are among what it replaces
  let safe = name.replace(/[<>:"/\\|?*\u0000-\u001f\u007f]/g, '_').replace(/\.+$/, '');
  if (safe === '') safe = 'vault';
  return `${safe}.enc`;
}

export function withEncExtension(path: string): string {
  return path.toLowerCase().endsWith('.enc') ? path : `${path}.enc`;
}
