// Built-in values of the page. The four addresses are build settings (Vite env values at
// build time), with loopback defaults so nothing leaves the machine unless a build sets them;
// the store page is built from the id of the product's own browser extension, which the CMake
// build passes in from the same setting the core uses.
import { extensionStoreUrl } from './browserIntegration';

export const PRODUCT_NAME = 'Quillmar';
export const BRAND_TAGLINE = '本地加密 · 只属于你的保险箱';
export const PRODUCT_DESCRIPTION = '一个专门保存密码、密钥、私密信息的安全保险箱。';

const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};

export const REMOTE_UNLOCK_BASE_URL = env.VITE_QUILLMAR_REMOTE_UNLOCK_URL ?? 'https://127.0.0.1:8443/remote-unlock';
export const SERVER_SYNC_BASE_URL = env.VITE_QUILLMAR_SERVER_SYNC_URL ?? 'https://127.0.0.1:8443/sync';
/** The official download page; its host is the maker's web site that update links must lie on. */
export const DOWNLOAD_PAGE_URL = env.VITE_QUILLMAR_DOWNLOAD_PAGE_URL ?? 'https://127.0.0.1:8443/download';
export const EXTENSION_ID = env.VITE_QUILLMAR_EXTENSION_ID ?? '';
export const EXTENSION_STORE_URL = env.VITE_QUILLMAR_EXTENSION_STORE_URL ?? extensionStoreUrl(EXTENSION_ID);

export const DEFAULT_VAULT_NAME = '默认保险箱';
export const DEFAULT_VAULT_PATH = 'vault.enc';
export const VAULT_FILE_FILTER = { name: 'Quillmar encrypted vault', extensions: ['enc'] };
