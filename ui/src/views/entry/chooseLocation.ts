import * as bridge from '../../bridge';
import { withEncExtension } from '../../logic/paths';

/** The save panel for a new vault file; a location that already holds a vault is refused. */
export async function chooseLocation(
  title: string,
  defaultPath: string,
  existsText: string,
  setStatus: (text: string) => void,
): Promise<string | null> {
  const path = await bridge
    .savePanel({ title, defaultPath, filters: [{ name: 'Quillmar encrypted vault', extensions: ['enc'] }] })
    .catch(() => null);
  if (!path) return null;
  const withExt = withEncExtension(path);
  if (await bridge.invoke<boolean>('vault_exists', { vaultPath: withExt }).catch(() => false)) {
    setStatus(existsText);
    return null;
  }
  return withExt;
}
