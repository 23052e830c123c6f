// What the entry screen asks of the page around it (`hooks/useEntryActions.ts`).
import type { CloudVault } from '../../logic/appleSync';
import type { RequestTarget } from '../../logic/deviceAuth';
import type { VaultEntry } from '../../logic/vaultEntries';

export interface RestoreArgs {
  name: string;
  vaultId: string;
  password: string;
  code: string;
  path: string;
}

export interface RemoteCreateArgs {
  name: string;
  path: string;
  password: string;
  secret: string;
  code: string;
}

export interface EntryActions {
  setTab(tab: 'create' | 'unlock' | 'restore'): void;
  selectEntry(entry: VaultEntry): Promise<void>;
  pickVaultFile(): Promise<void>;
  /** password null: remove a missing entry without a check. Resolves an error text or null. */
  removeEntry(entry: VaultEntry, password: string | null, totpCode?: string): Promise<string | null>;
  /** Resolves true once the vault file was created. */
  create(name: string, path: string, password: string): Promise<boolean>;
  /** Creates a remote-assisted vault and opens it; resolves the failure's text, or null. */
  createRemoteAssisted(args: RemoteCreateArgs): Promise<string | null>;
  unlock(password: string, totpCode: string): Promise<boolean>;
  lookupRemoteVaults(name: string, code: string): Promise<unknown>;
  restoreRemoteVault(args: RestoreArgs): Promise<void>;
  beginDeviceAuthorization(
    mode: 'unlock' | 'restore',
    accountId: string,
    vaultId: string,
    target: RequestTarget,
  ): Promise<void>;
  openCloudVault(vault: CloudVault): Promise<void>;
  deleteCloudVault(vault: CloudVault, name: string): Promise<void>;
}
